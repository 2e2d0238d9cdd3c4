#pragma once
// The companion group: the loopback routes the companion app and the Mac's browser use to
// read the bridge's state (status and the small remote-control page), to manage the paired
// phones, to change the sidebar side, the remote switch and the computer name, to probe the
// user's folders, and to carry crash-report consent, companion reports and feedback.
//
// Every route starts with a local guard of the API object; a refused caller meets the plain
// 404 of an unknown path. Each hook is optional: an unset one gives its default answer.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/pair/pair.hpp"
#include "internal/relay/feedback.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;
class Phones;

// A remembered sidebar side is trusted this long before the daemon is asked again.
inline constexpr auto kSidebarTTL = std::chrono::seconds(8);
inline constexpr auto kSidebarCall = std::chrono::seconds(3);
inline constexpr size_t kCompanionPhoneBody = 256;
inline constexpr size_t kCompanionSmallBody = 64;
inline constexpr size_t kCompanionReportMost = 49152;

// The sentence the companion shows for a relay state and the remote switch.
std::string companion_line(std::string_view state, bool on);
// The daemon's answer about the sidebar side, among its other messages.
daemon::Verdict minimap_reply(const nlohmann::json& m);

class Companion {
 public:
  static constexpr std::string_view kName = "companion";
  struct Deps {
    const Guards* guards = nullptr;  // the local guards
    std::shared_ptr<::tolvo::pair::Keeper> keeper;
    std::shared_ptr<Phones> phones;  // note_roles, forget_hash
    std::shared_ptr<::tolvo::daemon::Caller> daemon;  // the desktop app's daemon; empty: none
    std::shared_ptr<::tolvo::log::Logger> log;
    bool guest_replies = false;
    bool host_mode = false;
    std::string home;  // the user's home folder
    // The Mac's name as phones see it.
    Required<std::function<std::string()>, "computer_name"> computer_name;
    // The relay link: the saved remote switch and the link's state word.
    Required<std::function<bool()>, "remote_on"> remote_on;
    Required<std::function<std::string()>, "remote_state"> remote_state;
    Required<std::function<Status(bool)>, "set_remote"> set_remote;
    Required<std::function<Status(const std::string&)>, "set_computer"> set_computer;
    // The desktop app's state word ("up", "signed-out", "closed", "absent",
    // "daemon_unreachable"); unset: "absent".
    Required<std::function<std::string(const Context&)>, "pelk_now"> pelk_now;
    // The Mac screen-sharing object; unset: nothing shared, no screen desktop.
    Required<std::function<nlohmann::json(const Context&)>, "screen_status"> screen_status;
    // Whether someone watches the Mac screen desktop now.
    Required<std::function<bool()>, "screen_watched"> screen_watched;
    // Runs fn holding the owner-setup lock, with the count of screen views opened through the
    // owner-setup gate; unset: fn runs under this group's own lock with no such views.
    Required<std::function<void(const std::function<void(int viewers)>&)>, "owner_setup"> owner_setup;
    // Pushes a notice to the owners about devices that became owners.
    Required<std::function<void()>, "notice_owners"> notice_owners;
    // The diagnostics recorder: consent, whether it was answered, and a companion report.
    std::function<bool()> diagnostics_on;
    std::function<bool()> diagnostics_answered;
    std::function<Status(bool)> set_diagnostics;
    std::function<Status(std::string_view)> queue_report;
    // Feedback to the relay service; unset on a host.
    std::function<Result<::tolvo::relay::FeedbackAnswer>(const Context&, std::string_view)> send_feedback;
    std::function<std::chrono::steady_clock::time_point()> clock;  // unset: the steady clock (tests set it)
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Companion(Deps deps);

  // ---- status and the page ----
  void companion_page(net::ResponseWriter& w, net::Request& r);
  void companion_status(net::ResponseWriter& w, net::Request& r);
  // ---- phones ----
  void companion_phone(net::ResponseWriter& w, net::Request& r);
  void companion_owner(net::ResponseWriter& w, net::Request& r);
  void companion_role(net::ResponseWriter& w, net::Request& r);
  // ---- settings ----
  void companion_sidebar(net::ResponseWriter& w, net::Request& r);
  void companion_remote(net::ResponseWriter& w, net::Request& r);
  void companion_name(net::ResponseWriter& w, net::Request& r);
  void companion_folders(net::ResponseWriter& w, net::Request& r);
  // ---- problem reports ----
  void companion_diagnostics(net::ResponseWriter& w, net::Request& r);
  void companion_report(net::ResponseWriter& w, net::Request& r);
  void companion_feedback(net::ResponseWriter& w, net::Request& r);

  // The desktop app's sidebar side: a remembered one while fresh, else the daemon's.
  std::string sidebar(const Context& ctx);

 private:
  bool local(net::ResponseWriter& w, const net::Request& r) const;
  nlohmann::json phone_rows() const;
  void remember_side(const std::string& side);
  void note_roles(const std::vector<::tolvo::pair::Device>& changed);
  std::chrono::steady_clock::time_point now() const;

  const Deps deps_;
  std::mutex mu_;  // the remembered side
  std::string side_;
  std::chrono::steady_clock::time_point side_at_{};
  std::mutex owner_setup_mu_;  // stands in for the owner-setup lock when none is given
};

}  // namespace tolvo::httpapi
