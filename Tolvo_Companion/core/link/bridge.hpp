#pragma once
// The companion's one link to the bridge: it finds, starts and watches the bridge program,
// polls its status and publishes the link's part of what the views show; the people model
// (core/people) takes the phones and joins of each status, the screen access model
// (core/access) its screen, and this Mac's switches (core/machine) follow its polls. Lives on
// the executor's thread; every change of a published field is told to each follower.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/changes.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/status.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// Restart pacing: the first restart at once, then no sooner than 2, 4, 8 ... s after the one
// before, at most 60 s apart.
struct RestartBackoff {
  using Clock = Executor::Clock;
  static constexpr std::chrono::seconds first{2};
  static constexpr std::chrono::seconds most{60};
  Clock::time_point next = Clock::time_point::min();
  Clock::duration delay = first;
  void reset() { *this = RestartBackoff(); }
  // False while now is before next; else moves next on and doubles the delay.
  bool take(Clock::time_point now);
};

// PATH for the bridge program: the given one (a default when absent), empty pieces dropped,
// /usr/local/bin and then /opt/homebrew/bin put first when missing.
std::string command_path(const std::optional<std::string>& path);

// The link's part of what the views show, published by the Bridge.
struct Published {
  std::string name = "This Mac";
  std::string name_note;
  std::string line = "Starting remote control.";
  bool on = false;
  bool ready = false;
  std::string sidebar;
  std::optional<std::string> pelk;
  std::string sidebar_note;
  bool sidebar_busy = false;

  bool operator==(const Published&) const = default;
};

// What the link and the models on it ask of the system, and where they keep their files.
struct Host {
  Launcher& launcher;
  LidWake& lid;
  LoginItem& login;
  Defaults& defaults;
  Opener& opener;
  std::string bundle = "com.plennivox.tolvo.companion";
  // The folder of permissions.json, lid.json and update.json (never TOLVO_DIR).
  std::string support_dir;
  // The folder of this program: the bridge program is expected beside it.
  std::string self_dir;
};

class Bridge {
 public:
  Bridge(Requests& requests, Host host);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const Published& state() const { return state_; }
  // f is called on the executor after each change of a published field, while the handle lives.
  [[nodiscard]] Changes::Follow follow(std::function<void()> f) { return changes_.follow(std::move(f)); }
  Requests& requests() const { return requests_; }
  Executor& executor() const { return requests_.executor(); }
  // Runs an action's task on the executor, owned by the bridge (views start them this way).
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }

  // Once per run: the poll followers are told of the start, then the status poll begins.
  void start();
  Task<void> ensure();
  Task<void> refresh();
  Task<bool> healthy();
  Task<void> recover();
  std::optional<std::string> bridge_binary() const;

  // Actions.
  Task<void> toggle();
  Task<bool> rename(std::string name);
  Task<void> set_sidebar(std::string side);
  void stop_if_owned();
  // The owner changed the crash-report consent: the next status passes it at once.
  void consent_changed() { diagnostics_said_ = Executor::Clock::time_point::min(); }
  // After a status answer, when crash sharing is allowed here and the bridge's switch is on:
  // queued crash reports are handed over.
  std::function<void()> hand_over_reports = [] {};

  // The process id of the bridge program this app started, while it runs.
  std::optional<int> own_child() const {
    if (!started_by_us_ || !child_ || !child_->running()) return std::nullopt;
    return child_->pid();
  }
  // The people part of each status, given its phones (none: the status had no list) and
  // `current`, false once a later status is applied; the link awaits it before it shows the
  // status's screen. Empty: the phones are not read.
  using PeopleStep =
      std::function<Task<void>(std::optional<std::vector<CompanionPhone>> phones, std::function<bool()> current)>;
  void set_people_step(PeopleStep step) { people_step_ = std::move(step); }
  // The screen part of each status, after its people part (none: no screen model).
  using ScreenStep = std::function<void(const CompanionScreen&)>;
  void set_screen_step(ScreenStep step) { screen_step_ = std::move(step); }
  const std::string& bundle() const { return host_.bundle; }
  const Host& host() const { return host_; }
  // f is called once as the link starts and after each status poll, while the handle lives.
  [[nodiscard]] Changes::Follow follow_polls(std::function<void()> f) { return polls_.follow(std::move(f)); }

  // For tests: what the link holds.
  bool started_by_us() const { return started_by_us_; }
  bool has_child() const { return child_ != nullptr; }
  int child_pid() const { return child_ ? child_->pid() : -1; }
  bool stopped() const { return stopped_; }

  static constexpr const char* kIncomplete = "This copy of the companion is incomplete. Copy the whole app again.";
  static constexpr const char* kDidNotStart = "Remote control did not start. The companion keeps trying.";
  static constexpr const char* kNotAnswering = "Remote control is not answering yet.";
  static constexpr const char* kReaching = "Reaching this Mac.";
  static constexpr const char* kRestarting = "Remote control stopped. Starting it again.";

 private:
  template <class T>
  void publish(T Published::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    changes_.tell();
  }
  Task<void> poll();
  Task<void> apply_status(CompanionStatus s, uint64_t seq);
  void pass_diagnostics(std::optional<bool> bridge, std::optional<bool> answered);
  Task<void> post(std::string path, nlohmann::json body);

  Requests& requests_;
  Host host_;
  Published state_;
  Changes changes_;
  Changes polls_;
  PeopleStep people_step_;
  ScreenStep screen_step_;
  std::unique_ptr<Process> child_;
  bool started_by_us_ = false;
  RestartBackoff backoff_;
  bool stopped_ = false;
  bool polling_ = false;
  Executor::Clock::time_point diagnostics_said_ = Executor::Clock::time_point::min();
  // Status requests are numbered; an answer older than the last one applied is dropped.
  uint64_t status_sent_ = 0;
  uint64_t status_applied_ = 0;
  Scope scope_;  // last: its tasks end before the fields they use
};

// The consent to pass to the bridge, if any.
std::optional<bool> consent_to_say(std::optional<bool> bridge, bool owner, bool refused,
                                   std::optional<bool> bridge_answered);
// The owner's crash-report consent in the defaults.
bool consent_allowed(const Defaults& d, const std::string& domain);
bool consent_refused(const Defaults& d, const std::string& domain);

}  // namespace tolvo::companion
