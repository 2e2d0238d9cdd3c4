#pragma once
// Screen sharing as the companion shows it: the screen part of each status the link applies,
// the verdict on each of the two grants and the note on a changed identity of this copy, and
// the sharing actions. The grants' record is read as the link starts; the verdicts are judged
// again after every status, on each return of the app to the front and after each ask. Lives
// on the executor's thread; every change of its state is told to each follower.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tolvo_Companion/core/link/access.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/changes.hpp"

namespace tolvo::companion {

struct ScreenAccessState {
  CompanionScreen screen;
  // The verdict on each grant; a kind missing from it shows as ask.
  AccessMap access;
  std::string access_note;

  // Someone watches the screen.
  bool watched() const { return screen.watching && !screen.watching->empty(); }
  bool operator==(const ScreenAccessState&) const = default;
};

class ScreenAccess {
 public:
  // Takes the link's screen step and follows its polls for as long as it lives.
  explicit ScreenAccess(Bridge& bridge);
  ~ScreenAccess();
  ScreenAccess(const ScreenAccess&) = delete;
  ScreenAccess& operator=(const ScreenAccess&) = delete;

  const ScreenAccessState& state() const { return state_; }
  [[nodiscard]] Changes::Follow follow(std::function<void()> f) { return changes_.follow(std::move(f)); }
  Bridge& bridge() const { return bridge_; }
  // Runs an action's task on the executor, owned by this model (views start them this way).
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }

  // Actions.
  Task<void> set_screen(bool on);
  Task<void> stop_screen();
  void open_screen_log();

  // The grants' record is read once, at the link's start (or here first).
  void load_access();
  void judge_access();
  // Records the ask in this launch and puts the system's question; there is none here.
  void ask(AccessKind k);
  void dismiss_access_note();
  // The app lost, or came back to, the front.
  void app_resigned();
  void app_activated();

  // This process's own grant of a kind (the app's check; tests set it).
  std::function<bool(AccessKind)> screen_allows = [](AccessKind) { return false; };
  // The note on a changed identity of this copy, in the words of the system the grants belong to.
  std::function<std::string(const MarkChange&, std::string_view bundle)> mark_note = AccessWords::note;
  // The sharing bar's two lines after each status (the screen card shows them).
  std::function<void(std::optional<std::string> bar, std::optional<std::string> first)> sharing_bar =
      [](auto, auto) {};

  // The identity of this copy: its bundle, with no signing team or requirement until the
  // companion is signed.
  CompanionMark mark() const { return CompanionMark{bridge_.bundle(), std::nullopt, std::nullopt}; }
  const std::string& bundle() const { return bridge_.bundle(); }
  const AccessTrail& trail() const { return trail_; }
  const AccessRecord& kept() const { return kept_; }

 private:
  template <class T>
  void publish(T ScreenAccessState::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    changes_.tell();
  }
  void show_screen(const CompanionScreen& screen);
  Task<void> post(std::string path, std::optional<nlohmann::json> body);
  std::string access_file() const;

  Bridge& bridge_;
  ScreenAccessState state_;
  Changes changes_;
  AccessTrail trail_{new_launch_id()};
  AccessRecord kept_;
  std::optional<CompanionMark> mark_pending_;
  bool access_loaded_ = false;
  Scope scope_;
  Changes::Follow polls_;  // last: ends before the rest goes
};

}  // namespace tolvo::companion
