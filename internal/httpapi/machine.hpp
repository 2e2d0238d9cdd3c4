#pragma once
// What the bridge says about this computer and the desktop app on it: the state word of the
// desktop app (asked live, or cached for 5 s), the machine object of the live stream, the
// API's clock and display name.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "lib/base/context.hpp"

namespace tolvo::httpapi {

class Machine {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kPelkTtl{5};
  static constexpr std::chrono::seconds kStateWait{5};

  struct Deps {
    std::shared_ptr<::tolvo::daemon::Caller> daemon{};  // unset: no daemon link
    bool host_mode = false;
    std::function<bool()> pelk_installed{};  // unset: counts as installed
    std::function<Time()> clock{};           // unset: the system clock
    std::string version{};
    std::function<std::string()> computer_name{};
    std::function<std::string()> remote_state{};  // the relay link's word
    bool screen = false;                          // the Mac's shared screen desktop exists
    std::function<bool()> screen_on{};
  };

  explicit Machine(Deps deps) : deps_(std::move(deps)) {}

  Time now() const;
  std::string display_name() const;
  // The state word asked now: "up", "signed-out", "closed", "absent", or "" when unknown.
  std::string pelk_state(const Context& ctx) const;
  // The same, reused for 5 s and never empty.
  std::string pelk_now(const Context& ctx);
  nlohmann::json machine_object(const std::string& pelk) const;

 private:
  const Deps deps_;
  std::mutex mu_;
  std::string seen_;
  Time seen_at_{};
};

}  // namespace tolvo::httpapi
