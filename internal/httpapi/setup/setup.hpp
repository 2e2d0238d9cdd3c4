#pragma once
// The setup group: the Mac's own door. Setup tickets and launcher files that let the Mac's
// browser trade a one-use ticket for the local key, the setup page and its state poll, local
// approvals and removals, and the owner's setup codes with the screen gate and the owner watch.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/desk.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/prompt.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/timers.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;
class Joins;  // joins/joins.hpp
class Phones;  // phones/phones.hpp

using Time = std::chrono::system_clock::time_point;  // as in guards.hpp

inline constexpr auto kTicketTtl = std::chrono::seconds(60);
inline constexpr auto kLauncherLife = std::chrono::seconds(60);
inline constexpr auto kSetupWatched = std::chrono::seconds(6);
inline constexpr auto kSetupReopen = std::chrono::seconds(20);
inline constexpr auto kLatestTtl = std::chrono::hours(1);
inline constexpr auto kLatestWait = std::chrono::seconds(8);
inline constexpr size_t kTicketsMost = 32;
inline constexpr size_t kTicketLongest = 64;
inline constexpr size_t kRedeemBody = 256;

inline const Error ErrOwnerCodeLive = Error::sentinel("a setup code could not be ended");

// Lowercase hexadecimal SHA-256 of a ticket's text: all the book keeps of a ticket.
std::string ticket_hash(std::string_view ticket);
// The launcher folder "launch" inside dir, made 0700 and checked to be a real folder.
Result<std::string> launch_dir(const std::string& dir);
// Removes the launcher files of folder that are older than a minute, or all of them.
void sweep_launchers(const std::string& folder, std::chrono::system_clock::time_point now, bool all);
// The six lines of a launcher file that sends the browser to url.
std::string launcher_text(std::string_view url);
// The running program as a user types it in a terminal, with home as "~" or "$HOME"; "" inside
// the companion's bundle.
std::string self_command(const std::string& home);
// exe resolved, then as typed in a terminal with home as "~" or "$HOME"; "" inside a bundle.
std::string self_command_of(const std::string& exe, const std::string& home);
std::string terminal_path(const std::string& path, const std::string& home);
// The command lines the setup page shows.
nlohmann::ordered_json setup_commands(const std::string& self);
// Whether a text is one to four dot-separated decimal numbers.
bool version_shape(std::string_view v);
// Whether a file name is that of a launcher file: "setup-", 32 lower-case hex digits, ".html".
bool launcher_shape(std::string_view name);
// The page's "waiting" object for a connect request, or null; keeper may be null.
inline constexpr const char* kOwnerAgain =
    "This is the owner's phone again. Approving keeps it the owner, in place of its old pairing.";
nlohmann::ordered_json waiting_of(const std::optional<::tolvo::pair::Desk::Waiting>& request, const std::string& from,
                                  ::tolvo::pair::Keeper* keeper);

// The tickets, the launcher files and the latest-version cache, in memory only.
class SetupBook {
 public:
  using Fetch = std::function<Result<std::string>(const Context&)>;
  // wrap runs the background fetches (the bridge's diagnostics guard); empty: plainly.
  explicit SetupBook(TaskGroup::Wrap wrap = {}) : fetches_(std::move(wrap)) {}
  Result<std::string> ticket(Time now);
  bool redeem(std::string_view ticket, Time now);
  void drop_launcher(const std::string& hash);
  void keep_launcher(const std::string& hash, const std::string& path);
  void seen(Time now);
  // Whether the page should open now: not watched and not just opened; notes the opening.
  bool open_now(Time now);
  // The cached newest version; starts one background fetch when the cache is old.
  std::string latest(Time now, const Context& base, const Fetch& fetch);
  // Joins a fetch that is still running; none starts afterwards.
  void stop();
  ~SetupBook() { stop(); }

 private:
  std::mutex mu_;
  Time seen_{};
  Time opened_{};
  std::string latest_;
  Time latest_at_{};
  bool checking_ = false;
  bool stopped_ = false;  // no fetch starts any more
  std::map<std::string, Time> tickets_;
  std::map<std::string, std::string> launchers_;
  TaskGroup fetches_;  // the latest-version fetch, one at a time; last, so it ends first
};

class Setup {
 public:
  static constexpr std::string_view kName = "setup";
  struct Deps {
    const Guards* guards = nullptr;  // the local key and the guards
    std::shared_ptr<::tolvo::pair::Keeper> keeper;
    std::shared_ptr<Phones> phones;  // the desk, approvals and removals
    std::shared_ptr<Joins> joins;    // ending codes, the Mac's name
    std::shared_ptr<::tolvo::log::Logger> log;
    std::string setup_dir;  // the data folder; launchers go in its "launch"
    std::string setup_port;
    std::function<void(const std::string&)> open_setup;  // standalone only
    bool standalone = false;
    bool host_mode = false;
    std::string version;
    std::string lan;
    std::string e2e_public;     // 32 bytes, or empty
    std::string invite_origin;  // the origin of invite links
    bool has_screen = false;
    // Whether a device watches the Mac screen; unset: nobody.
    Required<std::function<bool()>, "screen_watching"> screen_watching;
    Required<std::function<void()>, "on_invites"> on_invites;
    std::function<Result<notify::Push>(const notify::Phone&, std::string_view title, std::string_view text,
                                     std::string_view collapse)>
        notice_push;
    std::function<bool(const notify::Push&)> send_push;
    SetupBook::Fetch fetch_latest;  // unset: the download origin's release record
    // Runs the background fetch (the bridge's diagnostics guard); unset: plainly.
    Required<TaskGroup::Wrap, "guard"> guard;
    std::string self;               // the bridge's command as typed; unset: self_command(home)
    std::string home;               // the user's home folder
    Context base = Context::background();
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Setup(Deps deps);
  ~Setup();

  // ---- tickets and launchers ----
  Result<Reply> setup_ticket(net::Request& r);
  Result<Reply> setup_launcher_route(net::Request& r);
  Result<Reply> setup_redeem(net::Request& r);
  void sweep_setup_launchers();
  Result<std::string> setup_launcher(const std::string& port);
  Result<bool> page_prompt(const Context& ctx, const ::tolvo::pair::Ask& ask);
  // ---- the page ----
  Result<Reply> setup_page(net::Request& r);
  Result<Reply> local_redirect(net::Request& r);
  Result<Reply> setup_state(net::Request& r);
  // ---- approvals and removals ----
  Result<Reply> local_decide(net::Request& r);
  Result<Reply> local_revoke(net::Request& r);
  // ---- owner setup ----
  Result<Reply> local_owner_setup_get(net::Request& r);
  Result<Reply> local_owner_setup(net::Request& r);
  Result<Reply> local_owner_setup_png(net::Request& r);
  Result<Reply> local_owner_setup_cancel(net::Request& r);
  Status end_orphan_setup_codes();
  void watch_owners(const Context& ctx, std::chrono::nanoseconds period);
  void notice_owners();
  struct Gated {
    bool refused = false;
    std::function<void()> release;
    std::optional<Error> err;
  };
  // Starts a screen watch only while no owner code is live.
  Gated watch_gated(const std::function<Status()>& start);
  // Runs fn holding the owner-setup lock, with the count of screen views opened through the
  // gate above: none can open while fn runs.
  void owner_setup(const std::function<void(int viewers)>& fn);

  SetupBook& book() { return book_; }
  void stop();

 private:
  std::vector<std::string> live_owner_codes();
  Status end_owner_codes_locked(const std::function<bool(const std::string&)>& keep);
  bool screen_in_use();
  // The setup guard and the owner-setup guard; a refused call gets the plain 404.
  Status guard(const net::Request& r) const;
  Status owner_guard(const net::Request& r) const;
  ::tolvo::log::Logger& log() const;
  Time now() const;

  const Deps deps_;
  SetupBook book_;
  Timers timers_;
  struct OwnerCode {
    std::mutex mu;  // taken before the keeper's lock, never after
    int viewers = 0;
  };
  std::shared_ptr<OwnerCode> owner_code_ = std::make_shared<OwnerCode>();
};

}  // namespace tolvo::httpapi
