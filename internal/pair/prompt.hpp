#pragma once
// Asking the person at this computer to approve a device, in a desktop dialog.
#include <string>
#include <string_view>

#include "internal/pair/pair.hpp"
#include "platform/dialog/dialog.hpp"

namespace tolvo::pair {

// One question for the person at the computer.
struct Ask {
  std::string name;  // the asking device's name, shown in the dialog
  // A join: 4 ASCII digits; otherwise 4 digits, "-" and 4 digits.
  std::string code;
  bool again = false;  // not a join: the owner's phone coming back after a reinstall
  bool join = false;   // a join by invite
  std::string role;    // a join: the invite's role
};

inline const Error ErrGaveUp = Error::sentinel("approval timed out");
inline const Error ErrNoDialog = Error::sentinel("approval dialog unavailable");

// Exactly 9 bytes: 4 ASCII digits, "-", 4 ASCII digits.
bool code_shape(std::string_view code);

// The computer's own asker: a dialog with "Reject" (the default) and "Approve" that closes
// itself after 120 s (ErrGaveUp). A code of the wrong shape, or no way to show the dialog, is
// ErrNoDialog; a context that ends first is its error, and the dialog goes with it.
Prompter desktop_prompt(dialog::Settings settings = {});

// The macOS dialog as one line of AppleScript.
std::string dialog_script(const Ask& ask);
// The cleaned device name in typographic double quotes, safe inside an AppleScript string.
std::string quoted_name(std::string_view name);
// The text without the characters that could end an AppleScript string or be interpreted:
// '"', '\', '$', '`' and every control character below U+0020.
std::string apple_text(std::string_view text);
// What osascript printed, as an answer: gave up, approved, rejected, or no dialog.
Result<bool> script_answer(std::string_view output);

}  // namespace tolvo::pair
