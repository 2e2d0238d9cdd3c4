#include "Tolvo_Companion/core/people/owner_setup.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/reading.hpp"

namespace tolvo::companion {

using json = nlohmann::json;
using Phase = OwnerSetupPhase::Kind;
using Step = OwnerSetupStep::Kind;

std::optional<OwnerSetupStatus> OwnerSetupStatus::read(std::string_view data) {
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto a = j.find("available");
  if (a == j.end() || !a->is_boolean()) return std::nullopt;
  OwnerSetupStatus s{a->get<bool>(), false};
  if (auto l = j.find("live"); l != j.end() && !l->is_null()) {
    if (!l->is_boolean()) return std::nullopt;
    s.live = l->get<bool>();
  }
  return s;
}

OwnerSetupAnswer OwnerSetupAnswer::read(int status, std::string_view data) {
  OwnerSetupAnswer a;
  a.status = status;
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return a;
  // A key of another type makes the body unreadable as a whole.
  for (const char* k : {"error", "message", "expires"})
    if (auto it = j.find(k); it != j.end() && !it->is_null() && !it->is_string()) return a;
  a.error = text(j, "error");
  a.message = text(j, "message");
  a.expires = date(j, "expires");
  return a;
}

OwnerSetupProblem OwnerSetupProblem::from(const OwnerSetupAnswer& a, std::string_view otherwise) {
  using K = Kind;
  if (a.status == 503 && a.error == "busy") return {K::busy, ""};
  if (a.status == 429) return {K::too_many, ""};
  if (a.status == 409) {
    if (a.error == "owner_exists") return {K::owner_exists, ""};
    if (a.error == "screen_shared") return {K::screen_shared, ""};
    if (a.error == "host") return {K::host, ""};
  }
  return {K::failed, a.message.empty() ? std::string(otherwise) : a.message};
}

bool OwnerSetupPhase::operator==(const OwnerSetupPhase& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::reading:
    case Kind::showing:
      return expires == o.expires;
    case Kind::problem:
      return problem == o.problem;
    case Kind::ending:
      return tries == o.tries;
    default:
      return true;
  }
}

namespace {
constexpr OwnerSetupStep nothing{Step::nothing, 0};
OwnerSetupStep step(Step k, double after = 0) { return {k, after}; }
}  // namespace

std::pair<OwnerSetupFlow, OwnerSetupStep> OwnerSetupFlow::start() {
  OwnerSetupFlow f;
  f.making = true;
  return {f, step(Step::make)};
}

OwnerSetupStep OwnerSetupFlow::made(const OwnerSetupAnswer& a, Time now) {
  if (!making) return nothing;
  making = false;
  bool ok = a.ok();
  if (ok || a.status == 0) {
    // A call that failed without an answer may still have made a code.
    may_be_live = true;
    code_ends = a.expires ? *a.expires
                          : now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double>(code_life));
  }
  if (phase.kind == Phase::making) {
    if (ok && a.expires) {
      phase = OwnerSetupPhase::reading_until(*a.expires);
      return step(Step::read_code);
    }
    if (ok) {
      phase = OwnerSetupPhase::failed({OwnerSetupProblem::Kind::failed, std::string(OwnerSetupWords::not_made)});
      return nothing;
    }
    phase = OwnerSetupPhase::failed(OwnerSetupProblem::from(a, OwnerSetupWords::not_made));
    return nothing;
  }
  if (phase.kind == Phase::ending) {
    if (may_be_live) return step(Step::end, 0);
    phase = OwnerSetupPhase::of(Phase::closed);
    return step(Step::close, 0);
  }
  return nothing;
}

OwnerSetupStep OwnerSetupFlow::code_read(const OwnerSetupAnswer& a, bool picture) {
  if (phase.kind != Phase::reading) return nothing;
  if (a.status == 404) {
    phase = OwnerSetupPhase::of(Phase::over);
    may_be_live = false;
    return nothing;
  }
  if (a.status == 200 && picture) {
    phase = OwnerSetupPhase::showing_until(phase.expires);
    return step(Step::check, check_every);
  }
  phase = OwnerSetupPhase::failed(OwnerSetupProblem::from(a, OwnerSetupWords::not_read));
  return nothing;
}

OwnerSetupStep OwnerSetupFlow::checked(const std::optional<OwnerSetupStatus>& s, Time now) {
  if (phase.kind != Phase::showing) return nothing;
  if (!s || s->live) {
    if (now >= phase.expires) {
      phase = OwnerSetupPhase::of(Phase::over);
      may_be_live = false;
      return nothing;
    }
    return step(Step::check, check_every);
  }
  may_be_live = false;
  if (s->available) {
    phase = OwnerSetupPhase::of(Phase::over);
    return nothing;
  }
  phase = OwnerSetupPhase::of(Phase::added);
  return step(Step::close, added_for);
}

OwnerSetupStep OwnerSetupFlow::again() {
  bool may = phase.kind == Phase::over || (phase.kind == Phase::problem && phase.problem.retries());
  if (!may) return nothing;
  phase = OwnerSetupPhase::of(Phase::making);
  making = true;
  return step(Step::make);
}

OwnerSetupStep OwnerSetupFlow::close() {
  if (phase.kind == Phase::ending || phase.kind == Phase::closed) return nothing;
  if (making) {
    phase = OwnerSetupPhase::ending_after(0);
    return nothing;
  }
  if (may_be_live) {
    phase = OwnerSetupPhase::ending_after(0);
    return step(Step::end, 0);
  }
  phase = OwnerSetupPhase::of(Phase::closed);
  return step(Step::close, 0);
}

OwnerSetupStep OwnerSetupFlow::ended(const OwnerSetupAnswer& a, Time now) {
  if (phase.kind != Phase::ending || making) return nothing;
  if (a.ok() || (code_ends && now >= *code_ends)) {
    phase = OwnerSetupPhase::of(Phase::closed);
    may_be_live = false;
    return step(Step::close, 0);
  }
  int tries = phase.tries;
  phase = OwnerSetupPhase::ending_after(tries + 1);
  return step(Step::end, std::min(std::pow(2.0, tries), 8.0));
}

const std::string_view OwnerSetupWords::button = "Set up this Mac's owner…";
const std::string_view OwnerSetupWords::button_help =
    "Shows a code the iPhone or iPad that will own this Mac scans. Only while this Mac has no owner.";
const std::string_view OwnerSetupWords::title = "Set up this Mac's owner";
const std::string_view OwnerSetupWords::scan =
    "On the iPhone or iPad that will own this Mac, open the Camera and point it at this code, then tap the link.";
const std::string_view OwnerSetupWords::once =
    "It works once. Whoever uses it first becomes this Mac's owner, so show it only to that phone.";
const std::string_view OwnerSetupWords::making = "Making a code…";
const std::string_view OwnerSetupWords::over = "This code is over. Make a new one when the phone is ready.";
const std::string_view OwnerSetupWords::added = "Owner added.";
const std::string_view OwnerSetupWords::ending = "Ending the code…";
const std::string_view OwnerSetupWords::still_live = "The code still works. Trying again to end it…";
const std::string_view OwnerSetupWords::not_made = "This Mac did not make a code.";
const std::string_view OwnerSetupWords::not_read = "The code was made, but its picture could not be read.";
const std::string_view OwnerSetupWords::new_code = "Make a new code";
const std::string_view OwnerSetupWords::try_again = "Try again";
const std::string_view OwnerSetupWords::close = "Close";

std::string OwnerSetupWords::problem(const OwnerSetupProblem& p) {
  using K = OwnerSetupProblem::Kind;
  switch (p.kind) {
    case K::owner_exists:
      return "This Mac already has an owner.";
    case K::screen_shared:
      return "Someone is watching a desktop through Tolvo. Stop that first.";
    case K::busy:
      return "This Mac could not end its earlier code yet. Try again in a moment.";
    case K::too_many:
      return "Too many invites are waiting. Cancel one, then try again.";
    case K::host:
      return "Set this computer up from the Mac that added it.";
    case K::failed:
      break;
  }
  return p.text;
}

std::string OwnerSetupWords::until(std::chrono::system_clock::time_point t, std::string_view locale,
                                   const Calendar& calendar) {
  // The locale's hours and minutes, never the date.
  return "Works until " + skeleton_text(t, "jmm", calendar, locale) + ".";
}

}  // namespace tolvo::companion
