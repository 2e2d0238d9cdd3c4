#include "Tolvo_Companion/core/people/invite_sheet.hpp"

#include <charconv>

#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {

using namespace std::chrono_literals;

const std::string_view InviteSheet::not_made = "The bridge did not make an invite.";
const std::string_view InviteSheet::older_bridge =
    "This Mac's bridge is older and cannot make this invite. Update Tolvo Companion.";
const std::string_view InviteSheet::link_unread = "The invite was made, but its link could not be read.";
const std::string_view InviteSheet::code_unread = "The invite was made, but its code could not be read.";
const std::string_view InviteSheet::not_cancelled = "That invite was not cancelled.";
const std::string_view InviteSheet::scope_unread =
    "This Mac's projects and sessions could not be read, so a guest cannot be invited yet.";

InviteSheet::InviteSheet(People& people, PictureCheck decodes, WallClock wall, Calendar calendar)
    : people_(people),
      bridge_(people.bridge()),
      decodes_(std::move(decodes)),
      wall_(std::move(wall)),
      calendar_(std::move(calendar)),
      tasks_(bridge_.executor()) {
  s_.day = wall_() + 604800s;
}

void InviteSheet::changed() {
  if (on_change_) on_change_();
}

void InviteSheet::appear() {
  poll_ = std::make_unique<Scope>(bridge_.executor());
  poll_->spawn(poll());
  role_ = std::make_unique<Scope>(bridge_.executor());
  role_->spawn(role_task(s_.draft.role));
}

void InviteSheet::disappear() {
  poll_.reset();
  role_.reset();
}

Task<void> InviteSheet::poll() {
  for (;;) {
    co_await load_live();
    co_await sleep_for(bridge_.executor(), poll_every);
  }
}

Task<void> InviteSheet::load_live() {
  auto a = co_await bridge_.requests().send(LocalRequest::make(PhoneInvite::live, std::nullopt, 4));
  if (!LocalRequest::ok(a)) co_return;
  auto l = LiveInvite::list(a->body);
  if (!l || *l == s_.live) co_return;
  s_.live = std::move(*l);
  changed();
}

Task<void> InviteSheet::load_scope() {
  s_.scope_note.clear();
  changed();
  auto l = co_await people_.scope();
  if (l)
    s_.scope = std::move(*l);
  else
    s_.scope_note = scope_unread;
  changed();
}

Task<void> InviteSheet::role_task(InviteRole role) {
  if (role == InviteRole::guest && !s_.scope) co_await load_scope();
}

void InviteSheet::set_name(std::string name) {
  s_.draft.name = std::move(name);
  changed();
}

void InviteSheet::set_role(InviteRole role) {
  if (s_.draft.role == role) return;
  s_.draft.role = role;
  changed();
  // The run still going is ended first; whatever it read is kept only if it finished.
  if (role_) {
    role_ = std::make_unique<Scope>(bridge_.executor());
    role_->spawn(role_task(role));
  }
}

void InviteSheet::pick(bool project, const std::string& id, bool on) {
  auto& set = project ? s_.draft.projects : s_.draft.sessions;
  if (on)
    set.insert(id);
  else
    set.erase(id);
  changed();
}

std::string InviteSheet::end_tag() const {
  const auto& e = s_.draft.end;
  return e.kind == GuestEnd::Kind::date ? "date" : std::to_string(e.n);
}

void InviteSheet::choose_end(std::string_view tag) {
  if (tag == "date") {
    s_.draft.end = GuestEnd::date(s_.day);
  } else {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), n);
    s_.draft.end = GuestEnd::days(ec == std::errc() && end == tag.data() + tag.size() ? n : 7);
  }
  changed();
}

void InviteSheet::set_day(Time day) {
  s_.day = day;
  if (s_.draft.end.kind == GuestEnd::Kind::date) s_.draft.end = GuestEnd::date(day);
  changed();
}

std::optional<std::string> InviteSheet::problem() const { return s_.draft.problem(wall_(), calendar_); }

bool InviteSheet::can_make() const { return !s_.busy && bridge_.state().ready && !problem(); }

void InviteSheet::make(InviteKind kind) {
  if (!can_make()) return;
  tasks_.spawn(run_make(kind));
}

Task<void> InviteSheet::run_make(InviteKind kind) {
  s_.busy = true;
  s_.note.clear();
  changed();
  std::set<std::string> before;
  for (const auto& p : people_.state().phones) before.insert(p.id);
  auto body = s_.draft.body(kind, wall_(), calendar_, InviteOffer::guest_replies);
  auto a = co_await bridge_.requests().send(LocalRequest::make(PhoneInvite::make, body, 8));
  bool reached = false;
  if (!a) {
    s_.note = not_made;
  } else if (!LocalRequest::ok(a)) {
    s_.note = LocalRequest::message(a->body).value_or(std::string(not_made));
  } else if (auto m = MadeInvite::read(a->body); !m) {
    // An answer without an invite id cannot say which invite a picture would show: the
    // newest live one may be another with other rights, so nothing is shown.
    s_.note = older_bridge;
  } else {
    reached = true;
    bool record = false;
    std::optional<std::string> code;
    if (kind == InviteKind::qr) {
      auto p = co_await bridge_.requests().send(LocalRequest::make(PhoneInvite::png(m->id), std::nullopt, 8));
      if (LocalRequest::ok(p) && PhoneInvite::is_png(p->body) && decodes_(p->body)) {
        code = std::move(p->body);
        record = true;
      } else {
        s_.note = code_unread;
      }
    } else if (!InviteLink::shareable(m->link)) {
      s_.note = link_unread;
    } else {
      record = true;
    }
    if (record) {
      if (code) s_.code = std::move(code);
      s_.before = std::move(before);
      s_.made_kind = kind;
      s_.made = std::move(*m);
      s_.copied = false;
    }
  }
  changed();
  if (reached) co_await load_live();
  s_.busy = false;
  changed();
}

void InviteSheet::cancel(const LiveInvite& invite) {
  if (s_.live_busy) return;
  tasks_.spawn(run_cancel(invite));
}

Task<void> InviteSheet::run_cancel(LiveInvite invite) {
  s_.live_busy = true;
  s_.note.clear();
  changed();
  auto a = co_await bridge_.requests().send(
      LocalRequest::make(PhoneInvite::cancel(invite.id), nlohmann::json::object(), 8));
  if (!a)
    s_.note = not_cancelled;
  else if (!LocalRequest::ok(a))
    s_.note = LocalRequest::message(a->body).value_or(std::string(not_cancelled));
  changed();
  co_await load_live();
  s_.live_busy = false;
  changed();
}

void InviteSheet::invite_someone_else() {
  s_.made.reset();
  s_.code.reset();
  s_.note.clear();
  s_.copied = false;
  s_.draft = InviteDraft{};
  changed();
}

void InviteSheet::mark_copied() {
  s_.copied = true;
  changed();
}

std::optional<std::string> InviteSheet::shareable_link() const {
  if (!s_.made || s_.made_kind != InviteKind::link) return std::nullopt;
  return InviteLink::shareable(s_.made->link);
}

std::optional<std::string> InviteSheet::joined_line() const {
  if (!s_.made || s_.made_kind != InviteKind::qr || !s_.code) return std::nullopt;
  auto p = PhoneInvite::joined(people_.state().phones, s_.before);
  if (!p) return std::nullopt;
  std::string name = p->name.value_or("");
  return (name.empty() ? std::string("The phone") : name) + " joined this Mac.";
}

int InviteSheet::picker_height(const ScopeList& scope) {
  int rows = static_cast<int>(scope.projects.size() + scope.sessions.size());
  int groups = !scope.projects.empty() + !scope.sessions.empty();
  return std::min(200, 24 * std::max(1, rows) + 26 * groups);
}

}  // namespace tolvo::companion
