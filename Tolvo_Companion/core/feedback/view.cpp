#include "Tolvo_Companion/core/feedback/view.hpp"

#include <fmt/format.h>

namespace tolvo::companion::feedback {

using K = Phase::Kind;

bool Form::finished() const { return phase.kind == K::sent || phase.kind == K::copied || phase.kind == K::mailed; }

std::optional<Went> Form::went() const {
  switch (phase.kind) {
    case K::sent: return Went::relay;
    case K::mailed: return Went::mail;
    case K::copied: return Went::clipboard;
    default: return std::nullopt;
  }
}

std::optional<std::string> Form::sent_diagnostics() const {
  if (!include_diagnostics) return std::nullopt;
  return diagnostics;
}

void Form::reset() {
  auto kept = std::move(diagnostics);
  *this = Form{};
  diagnostics = std::move(kept);
}

Status status(const Form& f, bool can_mail) {
  switch (f.phase.kind) {
    case K::writing: {
      // An empty form shows no complaint.
      auto p = problem(f.text, f.images);
      if (p && !clean(f.text).empty()) return {Status::Tone::accent, *p, ""};
      return {};
    }
    case K::sending: return {Status::Tone::dim, kSending, ""};
    case K::sent: return {Status::Tone::good, kSentToLinear, ""};
    case K::copied: return {Status::Tone::good, kCopied, ""};
    case K::mailed: return {Status::Tone::good, kMailed, ""};
    case K::failed: return {Status::Tone::accent, f.phase.message, can_mail ? kMailInstead : kCopyInstead};
  }
  return {};
}

std::string close_label(const Form& f) { return f.finished() ? "Done" : "Cancel"; }

std::string send_label(bool consent_allows, bool can_mail) {
  return consent_allows ? kSendToLinear : can_mail ? kMailButton : kCopyButton;
}

bool send_enabled(const Form& f) { return !f.finished() && !f.busy() && !problem(f.text, f.images); }

std::string text_title(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::bug: return "What happened";
    case FeedbackKind::feature: return "What you would like";
    case FeedbackKind::other: return "Your note";
  }
  return "";
}

std::string sharing_off_text(bool can_mail) {
  return std::string("Sharing is off under Privacy in Tolvo Companion, so Tolvo sends nothing itself. ") +
         (can_mail ? "Mail sends this report from your own account instead."
                   : "Copy puts this report on the clipboard to send yourself.");
}

std::string picture_label(size_t index) { return fmt::format("Picture {}", index + 1); }
std::string remove_label(size_t index) { return fmt::format("Remove picture {}", index + 1); }

bool can_add_pictures(const Form& f) { return f.images.size() < kMaxImages; }

Phase after(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::sent: return {K::sent, ""};
    case Outcome::Kind::off: return {K::failed, kNotSetUp};
    case Outcome::Kind::refused: return {K::failed, o.message};
  }
  return {K::failed, kNotSent};
}

}  // namespace tolvo::companion::feedback
