#include "Tolvo_Companion/core/people/invites.hpp"

#include "Tolvo_Companion/core/text/reading.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace tolvo::companion {

using namespace std::chrono;
using json = nlohmann::json;

std::string_view wire(InviteRole r) { return r == InviteRole::guest ? "guest" : "member"; }
std::string_view wire(InviteKind k) { return k == InviteKind::link ? "link" : "qr"; }
std::string_view wire(GuestMode m) { return m == GuestMode::reply ? "reply" : "watch"; }
std::string_view label(InviteRole r) { return r == InviteRole::guest ? "Guest" : "Member"; }
std::string_view label(GuestMode m) { return m == GuestMode::reply ? "Can reply" : "Watch"; }

std::optional<InviteRole> invite_role(std::string_view w) {
  if (w == "member") return InviteRole::member;
  if (w == "guest") return InviteRole::guest;
  return std::nullopt;
}
std::optional<InviteKind> invite_kind(std::string_view w) {
  if (w == "qr") return InviteKind::qr;
  if (w == "link") return InviteKind::link;
  return std::nullopt;
}
std::optional<GuestMode> guest_mode(std::string_view w) {
  if (w == "watch") return GuestMode::watch;
  if (w == "reply") return GuestMode::reply;
  return std::nullopt;
}

const std::vector<GuestEnd>& GuestEnd::choices() {
  static const std::vector<GuestEnd> c{days(1), days(7), days(30)};
  return c;
}

std::string GuestEnd::label() const {
  if (kind == Kind::date) return "A date";
  if (n == 1) return "1 day";
  return std::to_string(n) + " days";
}

Time GuestEnd::date(Time now, const Calendar& calendar) const {
  if (kind == Kind::days) return now + seconds{n * 86400};
  // A calendar day lasts 23 to 25 hours, so 36 hours after its start lie in the next one.
  auto start = calendar.start_of_day(day);
  auto next = calendar.start_of_day(start + hours{36});
  return next > start ? next : start;
}

std::string PhoneInvite::png(std::string_view id) { return "/local/invite.png?id=" + PathPart::escape(id); }
std::string PhoneInvite::cancel(std::string_view id) { return "/local/invites/" + PathPart::escape(id) + "/cancel"; }
bool PhoneInvite::is_png(std::string_view data) { return data.starts_with("\x89PNG"); }

std::optional<std::string> InviteDraft::problem(Time now, const Calendar& calendar) const {
  if (role == InviteRole::member) return std::nullopt;
  if (projects.empty() && sessions.empty()) return "Pick at least one project or session.";
  if (projects.size() > most_scope || sessions.size() > most_scope) {
    auto n = std::to_string(most_scope);
    return "Pick at most " + n + " projects and " + n + " sessions.";
  }
  if (end.date(now, calendar) <= now) return "Pick an end date after today.";
  return std::nullopt;
}

json InviteDraft::body(InviteKind kind, Time now, const Calendar& calendar, bool replies) const {
  json b = {{"name", std::string(grapheme_prefix(trim_space(name), PhoneInvite::most))},
            {"role", wire(role)},
            {"kind", wire(kind)}};
  if (role == InviteRole::member) return b;
  // std::set keeps the ids in plain byte order already.
  b["guest"] = {{"projects", json(std::vector<std::string>(projects.begin(), projects.end()))},
                {"sessions", json(std::vector<std::string>(sessions.begin(), sessions.end()))},
                {"mode", wire(sent_mode(replies))},
                {"ends", RFC3339::string(end.date(now, calendar))}};
  return b;
}

Result<MadeInvite> MadeInvite::read(std::string_view data) {
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return fail("people: the invite answer is no JSON object");
  MadeInvite m{text(j, "id"), text(j, "link"), text(j, "kind"), date(j, "expires")};
  if (m.id.empty()) return fail("an invite with no id");
  return m;
}

std::optional<std::string> InviteLink::shareable(std::string_view link) {
  auto s = trim_space(link);
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon) != "https") return std::nullopt;
  auto rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  // No blank or control character may sit inside a link that parses.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  auto host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  if (host.starts_with('[')) {
    if (host.find(']') == std::string_view::npos) return std::nullopt;
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  auto hash = s.find('#');
  if (hash == std::string_view::npos || !s.substr(hash + 1).starts_with("v1.")) return std::nullopt;
  return std::string(s);
}

Result<LiveInvite> LiveInvite::read(const json& j) {
  if (!j.is_object()) return fail("people: an invite that is no object");
  LiveInvite i{text(j, "id"), text(j, "name"), text(j, "role"), text(j, "kind"), date(j, "expires"), {}};
  if (i.id.empty()) return fail("an invite with no id");
  if (auto it = j.find("guest"); it != j.end()) i.guest = GuestScope::read(*it);
  return i;
}

std::optional<std::vector<LiveInvite>> LiveInvite::list(std::string_view data) {
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<LiveInvite> out;
  auto it = j.find("invites");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& e : *it) {
    auto i = LiveInvite::read(e);
    if (!i) return std::nullopt;
    out.push_back(std::move(*i));
  }
  return out;
}

namespace {

// One array of rows read strictly: nothing when it is no array of objects or a row has no id.
template <class Make>
bool rows(const json& j, const char* key, std::vector<ScopeItem>& out, Make make) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& r : *it) {
    if (!r.is_object()) return false;
    auto id = text(r, "id");
    if (id.empty()) return false;
    out.push_back(make(id, r));
  }
  return true;
}

}  // namespace

std::optional<ScopeList> ScopeList::read(std::string_view data) {
  auto j = json::parse(data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ScopeList l;
  bool ok = rows(j, "projects", l.projects, [](std::string id, const json& r) {
    std::string title(trim_space(text(r, "name")));
    return ScopeItem{std::move(id), title.empty() ? "Unnamed project" : title, ""};
  });
  ok = ok && rows(j, "sessions", l.sessions, [](std::string id, const json& r) {
    std::string title(trim_space(text(r, "name")));
    if (title.empty()) {
      // The goal is split once at the first line feed that ends a non-empty piece.
      auto goal = text(r, "goal");
      size_t b = goal.find_first_not_of('\n');
      if (b != std::string::npos) title = std::string(grapheme_prefix(trim_space(std::string_view(goal).substr(b, goal.find('\n', b) - b)), 60));
    }
    if (title.empty()) title = "Untitled session";
    return ScopeItem{std::move(id), title, std::string(trim_space(text(r, "projectName")))};
  });
  if (!ok) return std::nullopt;
  return l;
}

ScopeNames ScopeList::names() const {
  ScopeNames n;
  for (const auto& p : projects) n.projects.emplace(p.id, p.title);
  for (const auto& s : sessions) n.sessions.emplace(s.id, s.title);
  return n;
}

const std::string_view InviteWords::member =
    "A member works with the agents on this Mac, but cannot see its screen, use its accounts, or approve and "
    "remove phones.";
const std::string_view InviteWords::guest =
    "A guest sees only the projects or sessions you pick, until the end date, and never answers permission "
    "prompts.";
const std::string_view InviteWords::reply_warning =
    "A guest who can reply directs the agent, and the agent can read this project's files, secrets such as .env "
    "included, without asking. It asks someone at this Mac before it edits a file or runs a command.";
const std::string_view InviteWords::watches = "Watches: cannot send messages or start sessions.";
const std::string_view InviteWords::can_reply = "Can reply: sends messages, and starts sessions in its projects.";
const std::string_view InviteWords::qr =
    "Show QR: for someone beside you. It works for 10 minutes, with no approval.";
const std::string_view InviteWords::link =
    "Share a link: send it any way you like. It works for 24 hours, and you approve the join here.";
const std::string_view InviteWords::shown_qr =
    "On the other phone, open the Camera and point it at this code, then tap the link. The code works once, for 10 "
    "minutes.";
const std::string_view InviteWords::made_link =
    "Send this link. When they open it, this Mac asks you to approve them after they read you a 4-digit code. It "
    "works once, for 24 hours.";

std::string_view InviteWords::does(const InviteDraft& d, bool replies) {
  return replies && d.mode == GuestMode::reply ? can_reply : watches;
}

std::string_view InviteWords::scope_help(bool replies) {
  return replies ? "A project gives them its sessions, and lets Can reply start new ones there. A session gives "
                   "them that one."
                 : "A project gives them its sessions, and new ones as they start. A session gives them that one.";
}

std::string InviteWords::name(const LiveInvite& i) {
  auto n = trim_space(i.name);
  return n.empty() ? "No name" : std::string(n);
}

std::string InviteWords::live(const LiveInvite& i, Time now, const Calendar& calendar, std::string_view locale) {
  std::string role = i.role == "guest" ? "Guest" : "Member";
  if (i.role == "guest" && i.guest) role += i.guest->mode == "reply" ? ", can reply" : ", watches";
  std::string kind = i.kind == "link" ? "Link" : "QR code";
  if (i.expires) kind += ", works until " + AccountWords::time(*i.expires, now, calendar, locale);
  return role + ". " + kind;
}

}  // namespace tolvo::companion
