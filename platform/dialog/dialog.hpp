#pragma once
// A yes-or-no question in a desktop dialog, on Linux through zenity.
#include <chrono>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::dialog {

enum class Answer { Approved, Rejected, GaveUp };

// No display, no tool, or the tool failed: nobody was asked.
inline const Error ErrUnavailable = Error::sentinel("dialog: unavailable");

struct Settings {
  std::string tool = "zenity";  // a name looked up on PATH, or a path
  // The session's DISPLAY and WAYLAND_DISPLAY; with both empty nobody is asked.
  std::string display;
  std::string wayland_display;
};

struct Question {
  std::string title;
  std::string text;  // shown as plain text, never as markup
  std::string ok_label;
  std::string cancel_label;  // the default button: Return answers no
  std::chrono::seconds timeout{120};  // the dialog closes itself after this
};

// Shows the question and waits for the answer. Fails with ErrUnavailable when it cannot be
// shown, and with the context's error when the context ends first (the dialog is killed then).
Result<Answer> ask(const Context& ctx, const Settings& settings, const Question& q);

}  // namespace tolvo::dialog
