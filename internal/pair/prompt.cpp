#include "internal/pair/prompt.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/pair/invite.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::pair {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr auto kGiveUpAfter = std::chrono::seconds(120);

bool ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls fn with each character of text; a byte that is not UTF-8 is U+FFFD. fn returns false
// to stop.
template <class Fn>
void each_char(std::string_view text, Fn&& fn) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = str::decode_utf8(text, i, cp);
    if (n == 0) {
      cp = kReplacement;
      n = 1;
    }
    i += n;
    if (!fn(cp)) return;
  }
}


std::string message(const Ask& ask) {
  const std::string q = quoted_name(ask.name);
  const std::string c = apple_text(ask.code);
  if (ask.join) {
    return q + " wants to join this computer as a " + (ask.role == "guest" ? "guest" : "member") +
           ". Approve only if they read you this code: " + c;
  }
  std::string head = ask.again
                         ? "This is the owner's phone again. Approving keeps it the owner, in place of its old pairing."
                         : "A new device wants to control this computer.";
  return head + " Approve only if " + q + " shows this code: " + c;
}

Result<bool> ask_desktop(const Context& ctx, [[maybe_unused]] const dialog::Settings& settings, const Ask& ask) {
  if (!(ask.join ? join_code_shape(ask.code) : code_shape(ask.code))) return fail(ErrNoDialog);
#ifdef __APPLE__
  proc::Spec spec;
  spec.argv = {"osascript", "-"};
  auto out = proc::run(ctx, spec, dialog_script(ask));
  if (auto e = ctx.err()) return fail(*e);
  if (!out) return fail(ErrNoDialog);
  return script_answer(out->out);
#else
  auto answer = dialog::ask(ctx, settings, {"Tolvo", message(ask), "Approve", "Reject", kGiveUpAfter});
  if (!answer) {
    if (auto e = ctx.err()) return fail(*e);
    return fail(ErrNoDialog);
  }
  switch (*answer) {
    case dialog::Answer::Approved:
      return true;
    case dialog::Answer::Rejected:
      return false;
    case dialog::Answer::GaveUp:
      break;
  }
  return fail(ErrGaveUp);
#endif
}

}  // namespace

bool code_shape(std::string_view code) {
  return code.size() == 9 && code[4] == '-' && ascii_digits(code.substr(0, 4)) && ascii_digits(code.substr(5));
}

Prompter desktop_prompt(dialog::Settings settings) {
  return [settings = std::move(settings)](const Context& ctx, const Ask& ask) {
    return ask_desktop(ctx, settings, ask);
  };
}

std::string dialog_script(const Ask& ask) {
  return "display dialog \"" + message(ask) +
         "\" buttons {\"Reject\", \"Approve\"} default button \"Reject\" with title \"Tolvo\" giving up after " +
         std::to_string(kGiveUpAfter.count()) + "\n";
}

std::string quoted_name(std::string_view name) { return "\u201C" + apple_text(detail::clean_device_name(name)) + "\u201D"; }

std::string apple_text(std::string_view text) {
  std::string out;
  each_char(text, [&](char32_t c) {
    if (c >= 0x20 && c != U'"' && c != U'\\' && c != U'$' && c != U'`') str::append_utf8(out, c);
    return true;
  });
  return out;
}

Result<bool> script_answer(std::string_view output) {
  if (output.find("gave up:true") != std::string_view::npos) return fail(ErrGaveUp);
  if (output.find("button returned:Approve") != std::string_view::npos) return true;
  if (output.find("button returned:Reject") != std::string_view::npos) return false;
  return fail(ErrNoDialog);
}

}  // namespace tolvo::pair
