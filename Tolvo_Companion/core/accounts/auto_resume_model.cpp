#include "Tolvo_Companion/core/accounts/auto_resume_model.hpp"

#include "Tolvo_Companion/core/accounts/auto_resume.hpp"
#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {

namespace {
constexpr std::string_view kNoAnswer = "The bridge did not answer.";
}  // namespace

AutoResumeView AutoResumeModel::view() const {
  AutoResumeView v;
  v.checked = s_.on.value_or(false);
  v.enabled = s_.on.has_value() && !s_.busy;
  v.accent = !s_.note.empty();
  v.note = v.accent ? s_.note : std::string(AutoResume::kNote);
  return v;
}

Task<void> AutoResumeModel::read(bool bridge_ready) {
  if (!bridge_ready) co_return;
  Task<Answer> sending = requests_.send(LocalRequest::make(AutoResume::kPath, std::nullopt, 8));
  Answer a = co_await sending;
  if (!a) {
    s_.note = kNoAnswer;
  } else if (a->status == 503 || a->status == 404) {
    s_.on.reset();
    s_.note = AutoResume::kUnsupported;
  } else if (auto on = LocalRequest::ok(a) ? AutoResume::read(a->body) : std::nullopt) {
    s_.on = *on;
    s_.note.clear();
  } else {
    s_.note = LocalRequest::message(a->body).value_or("The switch could not be read.");
  }
  changed();
}

Task<void> AutoResumeModel::save(bool value) {
  if (!s_.on) co_return;
  const bool previous = *s_.on;
  s_.on = value;
  s_.busy = true;
  changed();
  Task<Answer> sending = requests_.send(LocalRequest::make(AutoResume::kPath, AutoResume::body(value), 8));
  Answer a = co_await sending;
  if (a && LocalRequest::ok(a)) {
    if (auto on = AutoResume::read(a->body)) {
      s_.on = *on;
      s_.note.clear();
    } else {
      // The bridge took the request but did not say what it holds: ask it, rather than
      // guess either way.
      s_.on = previous;
      Task<void> reading = read(true);
      co_await reading;
    }
  } else {
    s_.on = previous;
    std::optional<std::string> message = a ? LocalRequest::message(a->body) : std::nullopt;
    s_.note = "Not saved. " + message.value_or(std::string(kNoAnswer));
  }
  s_.busy = false;
  changed();
}

}  // namespace tolvo::companion
