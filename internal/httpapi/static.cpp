// The embedded browser client's files behind the static wrapper.
#include <map>

#include "internal/httpapi/server.hpp"
#include "lib/crypto/crypto.hpp"
#include "web/web.hpp"

namespace tolvo::httpapi {

namespace {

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

// Each file's tag, from its bytes: a browser that holds the file revalidates for a 304.
const std::map<std::string, std::string, std::less<>>& etags() {
  static const auto tags = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [name, bytes] : web::files()) out[name] = "\"" + crypto::sha256_hex(bytes).substr(0, 32) + "\"";
    return out;
  }();
  return tags;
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
    const auto& files = web::files();
    std::string name = r.path == "/" ? "index.html" : r.path.substr(1);
    auto it = files.find(name);
    if (it == files.end()) {
      not_found(w);
      return;
    }
    const std::string& tag = etags().at(name);
    w.header().set("ETag", tag);
    if (r.headers.value("If-None-Match") == tag) {
      w.write_header(304);
      return;
    }
    w.header().set("Content-Type", content_type(name));
    w.header().set("Content-Length", std::to_string(it->second.size()));
    w.write_header(200);
    if (r.method != "HEAD") w.write(it->second);
  };
}

}  // namespace tolvo::httpapi
