#pragma once
// The reach paths: how a phone can reach this Mac (GET /api/reach, GET /api/paths), and the
// tunnel settings of the person at the Mac (GET, POST and DELETE /local/tunnel).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::paths {
class Manager;  // internal/paths/paths.hpp
}

namespace tolvo::httpapi {

class Guards;

class Paths {
 public:
  static constexpr std::string_view kName = "paths";
  struct Deps {
    std::string lan;                     // the LAN origin, "" when none
    std::function<std::string()> tunnel;  // the tunnel's origin, "" while it is down
    std::shared_ptr<paths::Manager> manager;  // empty on a host: no paths, no tunnel settings
    const Guards* guards = nullptr;  // the setup guard of the tunnel settings; unset: refused
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Paths(Deps deps) : deps_(std::move(deps)) {}

  void reach(net::ResponseWriter& w, net::Request& r);
  void api_paths(net::ResponseWriter& w, net::Request& r);
  void local_tunnel(net::ResponseWriter& w, net::Request& r);

 private:
  const Deps deps_;
};

// A failure of the paths manager as an answer for people.
void write_tunnel_err(net::ResponseWriter& w, const net::Request& r, const Error& err);

}  // namespace tolvo::httpapi
