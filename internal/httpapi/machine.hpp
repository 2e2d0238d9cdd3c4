#pragma once
// What the bridge says about this computer and the desktop app on it: the state word of the
// desktop app (asked live, or cached for 5 s), the machine object of the live stream, the
// API's clock and display name; and the machine, open and diagnostics routes over them.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Machine {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kPelkTtl{5};
  static constexpr std::chrono::seconds kStateWait{5};
  static constexpr std::chrono::seconds kOpenEvery{10};
  static constexpr std::chrono::seconds kOpenWait{15};
  static constexpr std::chrono::seconds kPingWait{10};

  struct Deps {
    std::shared_ptr<::tolvo::daemon::Caller> daemon{};  // unset: no daemon link
    bool host_mode = false;
    std::function<bool()> pelk_installed{};  // unset: counts as installed
    std::function<Time()> clock{};           // unset: the system clock
    std::string version{};
    Required<std::function<std::string()>, "computer_name"> computer_name{};
    Required<std::function<std::string()>, "remote_state"> remote_state{};  // the relay link's word
    bool screen = false;                          // the Mac's shared screen desktop exists
    Required<std::function<bool()>, "screen_on"> screen_on{};
    // Opens the desktop app; unset: the platform's way.
    std::function<Status(const Context&)> open_pelk{};
    std::string edition{};
    Required<std::function<std::string()>, "tunnel"> tunnel{};  // the tunnel's address, or ""
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Machine(Deps deps) : deps_(std::move(deps)) {}

  Time now() const;
  std::string display_name() const;
  // The state word asked now: "up", "signed-out", "closed", "absent", or "" when unknown.
  std::string pelk_state(const Context& ctx) const;
  // The same, reused for 5 s and never empty.
  std::string pelk_now(const Context& ctx);
  nlohmann::json machine_object(const std::string& pelk) const;

  // GET /api/machine: the object with a live word; a guest's copy has no "screen".
  void machine_get(net::ResponseWriter& w, net::Request& r, bool guest) const;
  // POST /api/machine/open: at most one ask in 10 s, whatever the outcome of the last.
  void machine_open(net::ResponseWriter& w, net::Request& r);
  // GET /api/diagnostics: the link's snapshot, then a fresh ping.
  void diagnostics(net::ResponseWriter& w, net::Request& r) const;

 private:
  const Deps deps_;
  std::mutex mu_;
  std::string seen_;
  Time seen_at_{};
  std::optional<Time> opened_at_;
};

}  // namespace tolvo::httpapi
