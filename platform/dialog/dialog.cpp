#include "platform/dialog/dialog.hpp"

#include "lib/proc/proc.hpp"

namespace tolvo::dialog {
namespace {

// zenity's exit statuses.
constexpr int kOk = 0;
constexpr int kCancel = 1;
constexpr int kTimeout = 5;

bool has_display(const Settings& s) { return !s.display.empty() || !s.wayland_display.empty(); }

}  // namespace

Result<Answer> ask(const Context& ctx, const Settings& settings, const Question& q) {
  if (auto e = ctx.err()) return fail(*e);
  // The child would look for the same display; without one it cannot show anything.
  if (!has_display(settings) || !proc::look_path(settings.tool)) return fail(ErrUnavailable);
  proc::Spec spec;
  spec.argv = {settings.tool,
               "--question",
               "--no-markup",
               "--title=" + q.title,
               "--text=" + q.text,
               "--ok-label=" + q.ok_label,
               "--cancel-label=" + q.cancel_label,
               "--default-cancel",
               "--timeout=" + std::to_string(q.timeout.count())};
  spec.own_group = true;
  auto out = proc::run(ctx, spec);
  if (auto e = ctx.err()) return fail(*e);
  if (!out) return fail(ErrUnavailable);
  switch (out->exit.code) {
    case kOk:
      return Answer::Approved;
    case kCancel:
      // GTK ends with the same status when it cannot reach the display; that is no answer.
      if (out->err.find("cannot open display") != std::string::npos) return fail(ErrUnavailable);
      return Answer::Rejected;
    case kTimeout:
      return Answer::GaveUp;
    default:
      return fail(ErrUnavailable);
  }
}

}  // namespace tolvo::dialog
