#pragma once
// What the cards say on this system where the macOS wording would lead to something only macOS
// has (a System Settings pane, tccutil, a permission prompt): one place for these texts. The
// cards keep every other text as it is.
#include <optional>
#include <string>
#include <string_view>

#include "Tolvo_Companion/core/link/access.hpp"

namespace tolvo::companion::xdg {

// What `tolvo-screen info` found on this computer's X display.
struct ScreenFound {
  bool ran = false;      // the helper answered with its report
  bool display = false;  // it listed at least one monitor
  std::optional<bool> screen, input;
  bool operator==(const ScreenFound&) const = default;
  // The helper's output ({"screen": bool, "input": bool, "displays": [...]}); a report that does
  // not read counts as not run.
  static ScreenFound read(std::string_view out);
};

namespace ScreenWords {
// The grants are properties of the X server, not answers of the owner.
std::string_view name(AccessKind k);
std::string_view help(AccessKind k);
// The row's end while the grant is missing, in place of "Allow".
inline constexpr std::string_view missing_verdict = "Not available";
// Why the grant is missing on this display, and what to install or set.
std::string missing(AccessKind k, const ScreenFound& found);
// A bridge the companion did not start shares the screen: its own display decides.
std::string elsewhere(AccessKind k);
// A changed bundle identifier or signature of this copy asks for nothing again here.
std::string mark_note(const MarkChange& change, std::string_view bundle);
// The card's status while sharing is on.
inline constexpr std::string_view on =
    "Your iPhone can see this screen, and use the mouse and keyboard after you take control on it.";
}  // namespace ScreenWords

namespace FilesWords {
// No per-app grant exists for folders here: what the account may open, the bridge and its
// agents may open.
inline constexpr std::string_view why =
    "Your iPhone sends files to this computer's folders and fetches its newest ones. This system has no grant to give "
    "for Downloads, Desktop and Documents: Tolvo Companion and the agents it starts open them as your account can.";
inline constexpr std::string_view allowed =
    "Your account can open these folders, so files from your iPhone go in without a question.";
inline constexpr std::string_view refused =
    "Your account cannot open a folder shown as Not allowed: its owner or mode keeps you out, and there is no grant "
    "to give here. Change that folder's owner or mode (chmod u+rwx) to let files in.";
inline constexpr std::string_view reading = "Reading Downloads, Desktop and Documents\u2026";
// A row's state before the first read, in place of "Not asked yet".
inline constexpr std::string_view not_read = "Not read yet";
inline constexpr std::string_view full_disk =
    "There is no Full Disk Access on this system: the agents Tolvo starts can read every file your account can read.";
}  // namespace FilesWords

namespace LoginWords {
// Opening at login is an autostart entry here, not a login item: when it cannot be written.
std::string refused(std::string_view autostart_dir);
}  // namespace LoginWords

}  // namespace tolvo::companion::xdg
