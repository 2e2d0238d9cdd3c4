#pragma once
// GET /healthz: the bridge is up, with its edition, version and the desktop app's daemon.
#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/daemon.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Health {
 public:
  static constexpr std::string_view kName = "health";
  struct Deps {
    std::shared_ptr<::tolvo::daemon::Caller> daemon;  // empty: the daemon counts as down
    std::string edition;
    std::string version;
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Health(Deps deps) : deps_(std::move(deps)) {}

  // Answered on both doors, to anyone: the companion and the phone ask it before they know
  // whether they may call anything else.
  void health(net::ResponseWriter& w, net::Request& r);

 private:
  const Deps deps_;
};

}  // namespace tolvo::httpapi
