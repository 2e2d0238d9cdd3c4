#include "Tolvo_Companion/core/link/local.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Tolvo_Companion/core/wire/wire.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

int bridge_port() {
#if TOLVO_TEST_HOOKS
  if (const char* p = std::getenv("TOLVO_TEST_PORT")) {
    int port = 0;
    std::string_view s(p);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec == std::errc() && end == s.data() + s.size() && port > 0 && port < 65536) return port;
  }
#endif
  return 8787;
}

std::string base_url() { return "http://127.0.0.1:" + std::to_string(bridge_port()); }
std::string bridge_addr() { return ":" + std::to_string(bridge_port()); }

std::string data_folder() {
  std::string d = confdir::getenv("TOLVO_DIR");
  if (!d.empty()) return d;
  return confdir::default_dir().value_or("");
}

std::string LocalKey::value() {
  std::string folder = data_folder();
  if (folder.empty()) return "";
  std::ifstream f(confdir::join({folder, "local.key"}), std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (!str::valid_utf8(text)) return "";
  return std::string(str::trim(text));
}

net::ClientRequest LocalRequest::make(std::string_view path, const std::optional<nlohmann::json>& body,
                                      double timeout_seconds) {
  net::ClientRequest r;
  r.url = base_url() + std::string(path);
  r.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  r.headers.set("X-Pelk-Local", LocalKey::value());
  if (body) {
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return r;
}

bool LocalRequest::ok(std::optional<int> status) { return status && *status >= 200 && *status <= 299; }
bool LocalRequest::ok(const Result<net::ClientResponse>& res) {
  return ok(res ? std::optional<int>(res->status) : std::nullopt);
}

std::optional<std::string> LocalRequest::message(std::string_view body) { return ErrorAnswer::message(body); }

}  // namespace tolvo::companion
