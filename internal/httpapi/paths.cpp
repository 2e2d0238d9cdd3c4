// How a phone can reach this Mac, and whether a request arrived over TLS.
#include "internal/httpapi/paths.hpp"

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

void Paths::reach(net::ResponseWriter& w, net::Request&) {
  nlohmann::json body;
  body["lan"] = deps_.lan;
  body["prefer"] = "lan";
  body["tunnel"] = nullptr;
  if (deps_.tunnel) {
    if (std::string t = deps_.tunnel(); !t.empty()) body["tunnel"] = t;
  }
  write_json(w, 200, body);
}

bool request_is_tls(const net::Request& r) {
  // The doors serve plain HTTP; TLS is only ever ended in front of them.
  if (str::lower(str::trim(r.headers.value("X-Forwarded-Proto"))) == "https") return true;
  return str::lower(r.headers.value("Cf-Visitor")).find("\"scheme\":\"https\"") != std::string::npos;
}

}  // namespace tolvo::httpapi
