// The embedded browser client's files behind the static wrapper.
#include <map>

#include "internal/httpapi/server.hpp"

namespace tolvo::httpapi {

namespace {

// The browser client's files by name. The client is not embedded in this build yet.
const std::map<std::string, std::string>& web_files() {
  static const std::map<std::string, std::string> files;
  return files;
}

std::string content_type(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".webmanifest")) return "application/manifest+json";
  return "application/octet-stream";
}

}  // namespace

net::Handler Server::static_files(net::Handler files) const {
  return [files = std::move(files)](net::ResponseWriter& w, net::Request& r) {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Cache-Control", "no-cache");
    files(w, r);
  };
}

net::Handler Server::file_server() const {
  return [](net::ResponseWriter& w, net::Request& r) {
    const auto& files = web_files();
    std::string name = r.path == "/" ? "index.html" : r.path.substr(1);
    auto it = files.find(name);
    if (it == files.end()) {
      if (r.path == "/" && files.empty()) {
        write_err(w, r, 501, "not_built", "This is not built yet.");
        return;
      }
      not_found(w);
      return;
    }
    w.header().set("Content-Type", content_type(name));
    w.header().set("Content-Length", std::to_string(it->second.size()));
    w.write_header(200);
    if (r.method != "HEAD") w.write(it->second);
  };
}

}  // namespace tolvo::httpapi
