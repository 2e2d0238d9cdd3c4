// How a phone can reach this Mac, the tunnel settings, and whether a request arrived over TLS.
#include "internal/httpapi/paths.hpp"

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/paths/paths.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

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

void Paths::api_paths(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.manager) {
    write_json(w, 200, nlohmann::ordered_json::object());
    return;
  }
  write_json(w, 200, deps_.manager->paths(r.ctx).json());
}

void Paths::local_tunnel(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.manager) {
    not_found(w);
    return;
  }
  if (!deps_.guards || !deps_.guards->setup_guard(w, r)) {
    if (!deps_.guards) not_found(w);
    return;
  }
  paths::Manager& m = *deps_.manager;
  if (r.method == "POST") {
    constexpr size_t kTunnelBody = 8192;
    auto body = read_object(r, {.max = kTunnelBody, .first = true, .null = true});
    std::string hostname, token;
    bool quick = false;
    if (!body || !json::text_member(*body, "hostname", hostname) || !json::text_member(*body, "token", token) ||
        !json::bool_member(*body, "quick", quick)) {
      write_err(w, r, 400, "bad_request", "bad body");
      return;
    }
    auto given = [&](const char* key) { return body->contains(key) && !(*body)[key].is_null(); };
    hostname = std::string(str::trim(hostname));
    token = std::string(str::trim(token));
    Status changed;
    if (given("hostname")) {
      changed = hostname.empty() && token.empty() ? m.remove_own() : m.set_own(hostname, token);
    } else if (!token.empty()) {
      changed = m.set_own(m.status(r.ctx).hostname, token);
    }
    if (!changed) {
      write_tunnel_err(w, r, changed.error());
      return;
    }
    if (given("quick")) {
      if (Status s = m.set_quick(quick); !s) {
        write_tunnel_err(w, r, s.error());
        return;
      }
    }
  } else if (r.method == "DELETE") {
    if (Status s = m.remove_own(); !s) {
      write_tunnel_err(w, r, s.error());
      return;
    }
  }
  write_json(w, 200, m.status(r.ctx).json());
}

void write_tunnel_err(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  if (err.is(paths::ErrHostname)) {
    write_err(w, r, 400, "bad_hostname", "Enter the tunnel's public hostname, such as tunnel.example.com.");
  } else if (err.is(paths::ErrToken)) {
    write_err(w, r, 400, "bad_token", "Paste the tunnel's token from the Cloudflare dashboard.");
  } else if (err.is(paths::ErrKeychain)) {
    write_err(w, r, 500, "keychain", "The Keychain did not keep the token. Try again.");
  } else {
    write_err(w, r, 500, "daemon", "The tunnel settings were not saved.");
  }
}

}  // namespace tolvo::httpapi
