#pragma once
// What the sandboxes card, its setup panel and the runtime setup sheet show, as records the
// views draw and tests read without a display; the card's desktop-mode action; and the reader
// that re-reads the model while the card is shown and the bridge is ready.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/link/executor.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/sandboxes/model.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

namespace SandboxTexts {
inline constexpr std::string_view header = "Desktop mode for agents";
inline constexpr std::string_view checking = "Checking the agents on this Mac\u2026";
inline constexpr std::string_view no_agents =
    "A sandbox Linux desktop for each session's agent: a whole computer, apart from this Mac. Claude Code and Codex "
    "are not installed here, so no agent gets it yet.";
inline constexpr std::string_view agents_tail =
    " get a sandbox Linux desktop for each session: a whole Debian computer with a desktop, a terminal, developer "
    "tools, Google Chrome and sudo, on this Mac but apart from it. Not the same as Remote desktop, which shares this "
    "Mac's own screen. You watch the agent from the session's Desktop tab and take over with a touch.";
inline constexpr std::string_view switch_loading =
    "Asking Claude Code and Codex whether they have the tool. This takes a few seconds.";
inline constexpr std::string_view switch_busy = "Changing Claude Code's and Codex's settings\u2026";
inline constexpr std::string_view switch_none = "Neither Claude Code nor Codex is installed on this Mac.";
inline constexpr std::string_view switch_help =
    "Gives Claude Code and Codex the tolvo-desktop tool for your user, or takes it out: each session's own sandbox "
    "Linux desktop, with its shell, files, apps and Google Chrome. Agents that are already running pick it up when "
    "they next start.";
inline constexpr std::string_view stop_saved_help =
    "Stops this sandbox. It is saved: its disk stays, and it starts again as it was.";
inline constexpr std::string_view stop_help =
    "Stops this sandbox and throws it away. The agent's next call starts a fresh one.";
inline constexpr std::string_view discard_help =
    "Throws this saved sandbox away: its disk, with the browser's logins and any files in it.";
inline constexpr std::string_view discard_title = "Discard this sandbox?";
inline constexpr std::string_view discard_message = "Its disk goes too: the browser's logins and any files in it.";

inline constexpr std::string_view set_up = "Set up sandboxes\u2026";
inline constexpr std::string_view set_up_help =
    "Installs Apple's container tool or Docker Desktop for you: pick one, and the companion downloads it from its "
    "maker, checks its signature and installs it. macOS asks for your password once.";
inline constexpr std::string_view change = "Change how sandboxes run\u2026";
inline constexpr std::string_view change_help = "Apple's container tool or Docker Desktop, with what each is good at.";
inline constexpr std::string_view open_docker = "Open Docker Desktop";
inline constexpr std::string_view try_again = "Try again\u2026";
inline constexpr std::string_view remove_image = "Remove the sandbox desktop";
inline constexpr std::string_view remove_image_help =
    "Gives its disk space back. Saved sandboxes keep their own disks; the next new sandbox gets it again.";

inline constexpr std::string_view sheet_title = "How sandboxes run on this Mac";
inline constexpr int sheet_width = 720;
inline constexpr std::string_view sheet_about =
    "Each session's sandbox desktop is a Linux computer in a container. Pick what runs it; the companion downloads it "
    "from its maker, checks it is signed and notarized, and installs it. macOS asks for your password once.";
inline constexpr std::string_view recommended = "Recommended";
inline constexpr std::string_view runs_here = "Sandboxes run here";
inline constexpr std::string_view not_here = "Not for this Mac.";
inline constexpr std::string_view done = "Done";
}  // namespace SandboxTexts

// The runtime's service, Docker or the image is being brought up.
bool busy_setup(const SandboxesState& s);
// On when there are agents and every one has the tool.
bool desktop_mode(const SandboxesState& s);
// "Claude Code and Codex": the agents by name, keys in ascending order.
std::string agent_names(const std::map<std::string, bool>& agents);

struct SandboxRowView {
  std::string session;  // the row's identity
  std::string title;    // "Session " and the first 8 characters
  std::string status;   // "Running · saved · watched by …"
  bool stop = false, discard = false;
  bool stop_enabled = false, discard_enabled = false;
  std::string stop_help;
  std::optional<std::string> reason;
};

struct SetupPanelView {
  bool spinner = false;
  std::string status;
  Role status_role = Role::dim;
  std::string status_help;  // empty: none
  // The install row stands in place of the action row while an install has a step but "done".
  bool install_row = false;
  bool install_spinner = false;
  std::string install_line;
  Role install_role = Role::ink;
  std::optional<double> install_bar;  // while downloading
  bool install_try_again = false;
  // The action row.
  enum class First { none, open_docker, set_up };
  First first = First::none;
  bool first_enabled = true;
  std::string first_help;
  bool change = false;
  // The image bar: a fraction, indeterminate, or none.
  enum class Bar { none, measured, working };
  Bar bar = Bar::none;
  double progress = 0;
  // The image row and the remove button.
  bool image_row = false;
  std::string image_button, image_help, sources;
  bool image_enabled = false;
  bool remove_image = false, remove_enabled = false;
};

struct SandboxCardView {
  bool switch_on = false, switch_enabled = false;
  std::string switch_help;
  std::string agents_line;
  std::optional<SetupPanelView> panel;  // once the model has loaded
  std::string note;                     // empty: none
  std::vector<SandboxRowView> rows;
};

SandboxCardView sandbox_card(const SandboxesState& s);
SetupPanelView setup_panel(const SandboxesState& s);
// The install row's line: "Downloading Docker Desktop… 25%", "Apple's container tool was not set up. …".
std::string install_line(const RuntimeInstall& install);

struct RuntimeCardView {
  std::string id, name;
  bool recommended = false;
  bool chosen = false;  // drawn with the accent outline
  std::vector<std::string_view> pros, cons;
  enum class Action { why, progress, install, runs_here, open_docker, use, use_and_start };
  Action action = Action::install;
  std::string text;  // the why, or the progress line
  std::optional<std::string> state_line;
  bool state_spinner = false;
  std::string state_help;
  std::string button;       // empty: none
  std::string button_word;  // the action sent: "install", "open" or "use"
  bool button_enabled = false;
  std::string button_help;
};

struct RuntimeSheetView {
  std::vector<RuntimeCardView> cards;  // Apple's container tool, then Docker Desktop
  std::string note;
};
RuntimeSheetView runtime_sheet(const SandboxesState& s);

// The card's desktop-mode switch: asks the bridge, then, turning it on with no runtime in
// use, opens the runtime setup sheet (open_setup, unless the card has gone).
void set_desktop_mode(Sandboxes& model, bool on, std::weak_ptr<bool> card_alive, std::function<void()> open_setup);

// Re-reads the model while the card is shown and the bridge ready: at once, then after each
// read the pause it calls for. The executor is the clock and the timer.
class SandboxesReader {
 public:
  struct Pauses {
    Executor::Clock::duration setting_up = std::chrono::seconds(1);
    Executor::Clock::duration idle = std::chrono::seconds(5);
  };
  SandboxesReader(Sandboxes& model, Executor& ex) : model_(model), ex_(ex) {}
  SandboxesReader(Sandboxes& model, Executor& ex, Pauses pauses) : model_(model), ex_(ex), pauses_(pauses) {}

  void set_pauses(Pauses pauses) { pauses_ = pauses; }
  void set_shown(bool shown);
  void set_ready(bool ready);
  bool running() const { return scope_ != nullptr; }
  // Reads the loop has started.
  size_t reads() const { return reads_; }
  // 1 s while an install runs or the setup is busy, else 5 s.
  Executor::Clock::duration pause() const;

 private:
  void update();
  Task<void> loop();
  Sandboxes& model_;
  Executor& ex_;
  Pauses pauses_{};
  bool shown_ = false, ready_ = false;
  size_t reads_ = 0;
  std::unique_ptr<Scope> scope_;  // the loop's; ending it ends the loop and drops its read
};

}  // namespace tolvo::companion
