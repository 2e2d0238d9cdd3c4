#pragma once
// The model behind one owner-setup window: it carries out the flow's steps on the bridge and
// feeds each outcome back into the flow. Lives on the executor's thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/people/owner_setup.hpp"

namespace tolvo::companion {

// Whether PNG bytes decode as a picture; the app passes its image decoder.
using PictureCheck = std::function<bool(std::string_view png)>;
// The wall clock the flow compares code ends with.
using WallClock = std::function<Time()>;
Time wall_now();

class OwnerSetupModel {
 public:
  OwnerSetupModel(Requests& requests, PictureCheck decodes, WallClock wall = wall_now);
  OwnerSetupModel(const OwnerSetupModel&) = delete;
  OwnerSetupModel& operator=(const OwnerSetupModel&) = delete;

  const OwnerSetupFlow& flow() const { return flow_; }
  // The code's PNG bytes, present only while the flow shows the code.
  const std::optional<std::string>& picture() const { return picture_; }
  // What closes the window; called on the executor.
  void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }
  // Called after each change of flow or picture.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

  void begin();
  void close();
  void again();

 private:
  void perform(OwnerSetupStep s);
  Task<void> run(OwnerSetupStep s);
  Task<OwnerSetupAnswer> post(std::string_view path);
  void changed();

  Requests& requests_;
  PictureCheck decodes_;
  WallClock wall_;
  OwnerSetupFlow flow_;
  OwnerSetupStep first_;
  std::optional<std::string> picture_;
  std::function<void()> on_close_ = [] {};
  std::function<void()> on_change_;
  Scope scope_;
};

// The last cancel when the app quits while a code may be live: sent at once with a 1 s
// time-out; `done` turns true when its answer (or failure) is back on the executor. The app
// waits for it at most 1 s and then quits whatever happened.
struct OwnerSetupQuit {
  static constexpr std::chrono::milliseconds wait{1000};
  static std::shared_ptr<bool> send(Requests& requests);
};

// One availability check: GET the setup status; true only for 200 with "available" set.
Task<bool> owner_setup_may_show(Requests& requests);

// The owner-setup button's check: every 5 s while the bridge is ready, started again at once
// whenever readiness changes.
class OwnerSetupCheck {
 public:
  static constexpr std::chrono::seconds every{5};
  explicit OwnerSetupCheck(Requests& requests) : requests_(requests) {}
  // The bridge's ready flag now; a change restarts the loop.
  void set_ready(bool ready);
  bool available() const { return available_; }
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

 private:
  Task<void> loop(bool ready);
  void set(bool v);
  Requests& requests_;
  std::optional<bool> ready_;
  bool available_ = false;
  std::function<void()> on_change_;
  std::unique_ptr<Scope> scope_;
};

// The window's content as texts, colours and buttons.
struct OwnerSetupView {
  enum class Ink { ink, dim, accent };
  enum class Key { none, default_action, cancel_action };
  enum class Action { again, close };
  struct Line {
    std::string text;
    Ink ink;
    bool operator==(const Line&) const = default;
  };
  struct Button {
    std::string title;
    Key key;
    Action action;
    bool operator==(const Button&) const = default;
  };
  static constexpr int width = 420;
  static constexpr int picture_size = 256;

  std::string title;
  std::vector<Line> before;  // lines above the picture
  bool picture = false;      // the picture shows between `before` and `after`
  std::vector<Line> after;
  std::vector<Button> buttons;

  static OwnerSetupView of(const OwnerSetupFlow& flow, bool has_picture, std::string_view locale,
                           const Calendar& calendar);
};

}  // namespace tolvo::companion
