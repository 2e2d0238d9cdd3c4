#pragma once
// The reach paths: how a phone can reach this Mac (GET /api/reach). The LAN discovery, tunnel
// and path routes join this group when they are built.
#include <functional>
#include <string>

#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Paths {
 public:
  struct Deps {
    std::string lan;                     // the LAN origin, "" when none
    std::function<std::string()> tunnel;  // the tunnel's origin, "" while it is down
  };

  explicit Paths(Deps deps) : deps_(std::move(deps)) {}

  void reach(net::ResponseWriter& w, net::Request& r);

 private:
  const Deps deps_;
};

}  // namespace tolvo::httpapi
