#include "Tolvo_Companion/core/people/words.hpp"

#include <cmath>

#include "Tolvo_Companion/core/text/reading.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace tolvo::companion {

using json = nlohmann::json;

std::string JoinWords::who(const std::string& name) {
  auto n = trim_space(name);
  return n.empty() ? "Someone" : std::string(n);
}

namespace JoinWords {

std::string who(const JoinRequest& r) { return who(r.name); }

std::string title(const JoinRequest& r, std::string_view mac) {
  return who(r) + " wants to join " + std::string(mac) + " as a " + (r.role == "guest" ? "Guest" : "Member") +
         ". Code " + r.code + ".";
}

std::string check(const JoinRequest& r) { return "Approve only if " + who(r) + " reads you this code."; }

std::string platform(const JoinRequest& r) {
  if (r.platform == "ios") return "On an iPhone";
  if (r.platform == "web") return "In a browser";
  return "";
}

std::string seen(const GuestScope& scope, const ScopeNames& names) {
  std::vector<std::string> items;
  int projects = 0, sessions = 0;
  for (const auto& id : scope.projects) {
    if (auto it = names.projects.find(id); it != names.projects.end())
      items.push_back(it->second);
    else
      ++projects;
  }
  for (const auto& id : scope.sessions) {
    if (auto it = names.sessions.find(id); it != names.sessions.end())
      items.push_back(it->second);
    else
      ++sessions;
  }
  bool named = !items.empty();
  auto count = [&](int n, const char* word) {
    return std::to_string(n) + (named ? " more " : " ") + word + (n == 1 ? "" : "s");
  };
  if (projects > 0) items.push_back(count(projects, "project"));
  if (sessions > 0) items.push_back(count(sessions, "session"));
  if (items.empty()) return "Sees no project or session.";
  std::string s = "Sees only ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += i + 1 == items.size() ? " and " : ", ";
    s += items[i];
  }
  return s + ".";
}

std::vector<std::string> sees(const JoinRequest& r, const ScopeNames& names, Time now, const Calendar& calendar,
                              std::string_view locale) {
  if (r.role != "guest") return {std::string(InviteWords::member)};
  GuestScope scope = r.guest.value_or(GuestScope{});
  std::vector<std::string> lines{seen(scope, names)};
  if (scope.mode == "reply") {
    lines.emplace_back(InviteWords::can_reply);
    lines.emplace_back(InviteWords::reply_warning);
  } else {
    lines.emplace_back(InviteWords::watches);
  }
  lines.emplace_back("Never answers permission prompts.");
  if (scope.ends) {
    auto left = GuestWords::ends(*scope.ends, now);
    if (left == GuestWords::ended) {
      lines.emplace_back("Its end date has passed.");
    } else {
      left[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(left[0])));
      lines.push_back(left + ", " + AccountWords::time(*scope.ends, now, calendar, locale) + ".");
    }
  }
  return lines;
}

}  // namespace JoinWords

namespace GuestWords {

std::string ends(Time end, Time now) {
  using namespace std::chrono;
  double left = duration<double>(end - now).count();
  if (left <= 0) return std::string(ended);
  auto unit = [](int64_t n, const char* word) {
    return "ends in " + std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  };
  if (left < 3600) {
    auto m = static_cast<int64_t>(std::ceil(left / 60));
    return m > 59 ? "ends in 1 hour" : unit(m, "minute");
  }
  if (left < 86400) {
    auto h = static_cast<int64_t>(std::ceil(left / 3600));
    return h > 23 ? "ends in 1 day" : unit(h, "hour");
  }
  auto d = static_cast<int64_t>(std::round(left / 86400));
  return unit(std::max<int64_t>(d, 1), "day");
}

}  // namespace GuestWords

namespace PhoneWords {

const std::string_view promote_message =
    "Make only your own devices owners. An owner sees this Mac's screen, uses its terminal, files and accounts, and "
    "invites and removes members. This Mac's other owners stay owners.";
const std::string_view demote_message =
    "It stays approved, but loses this Mac's screen, terminal, files and accounts, and can no longer invite or "
    "remove anyone. Any of those open on it now closes.";
const std::string_view owner_help =
    "Owners see this Mac's screen and approve and remove members. A Mac can have several owners: make only your own "
    "devices owners.";
const std::string_view member_help = "Takes this device's owner role away. It stays approved, as a member.";
const std::string_view last_owner_help = "This Mac's only owner. Make another of your devices an owner first.";

std::string shown(const CompanionPhone& p) { return p.name && !p.name->empty() ? *p.name : "iPhone"; }
bool is_guest(const CompanionPhone& p) { return p.role == "guest"; }
bool is_browser(const CompanionPhone& p) { return p.name && p.name->starts_with("Browser \u2013 "); }

std::string role(const CompanionPhone& p, Time now) {
  if (p.role == "owner") return "Owner";
  if (p.role == "guest") {
    if (p.guest && p.guest->ends) return "Guest, " + GuestWords::ends(*p.guest->ends, now);
    return "Guest";
  }
  return "Member";
}

bool can_make_owner(const CompanionPhone& p) { return p.role != "owner" && p.role != "guest" && !is_browser(p); }
bool can_make_member(const CompanionPhone& p) { return p.role == "owner"; }

bool last_owner(const CompanionPhone& p, const std::vector<CompanionPhone>& phones) {
  if (p.role != "owner") return false;
  for (const auto& o : phones)
    if (o.id != p.id && o.role == "owner") return false;
  return true;
}

std::string promote_title(const CompanionPhone& p) { return "Make \u201c" + shown(p) + "\u201d an owner?"; }
std::string demote_title(const CompanionPhone& p) { return "Make \u201c" + shown(p) + "\u201d a member?"; }
json role_body(std::string_view id, bool owner) { return {{"id", id}, {"role", owner ? "owner" : "member"}}; }

std::string role_unchanged(std::optional<int> status, std::optional<std::string_view> data) {
  struct Said {
    std::optional<std::string> error, message;
  };
  std::optional<Said> said;
  if (data) {
    auto j = json::parse(*data, nullptr, false);
    bool ok = j.is_object();
    for (const char* k : {"error", "message"})
      if (ok)
        if (auto it = j.find(k); it != j.end() && !it->is_null() && !it->is_string()) ok = false;
    if (ok) said = Said{loose<std::string>(j, "error"), loose<std::string>(j, "message")};
  }
  if (said && said->error) {
    if (*said->error == "last_owner") return "That's this Mac's only owner. Make another of your devices an owner first.";
    if (*said->error == "screen_shared") return "Stop sharing this Mac's screen first, then change the role here.";
    if (*said->error == "not_found") return "The role did not change. That device is no longer on this Mac.";
  }
  if (status == 503) return "The role did not change. Try again in a moment.";
  if (status == 404 && !(said && said->error))
    return "The Tolvo on this Mac is older and can't add an owner. Update Tolvo Companion.";
  if (said && said->message && !said->message->empty()) return "The role did not change. " + *said->message;
  return "The role did not change.";
}

std::string remove_title(const CompanionPhone& p) { return is_guest(p) ? "Remove this guest?" : "Remove this iPhone?"; }

std::string remove_message(const CompanionPhone& p, const std::vector<CompanionPhone>& phones) {
  if (is_guest(p)) return "Their access ends now. A new invite can bring them back.";
  if (p.role == "owner") {
    if (last_owner(p, phones))
      return "Its approval ends now, and this Mac has no owner until you show the owner setup code here.";
    return "Its approval ends now. This Mac's other owners stay owners.";
  }
  return "Its approval ends now. A new invite can bring it back.";
}

std::string not_removed(std::optional<int> status) {
  return status == 503 ? "That iPhone is still approved. Try again in a moment." : "That iPhone is still approved.";
}

bool needs_devices(const std::vector<CompanionPhone>& phones) {
  for (const auto& p : phones)
    if (is_guest(p) && (!p.guest || !p.guest->ends)) return true;
  return false;
}

std::optional<std::vector<CompanionPhone>> devices(std::string_view data) {
  return lossy_answer<CompanionPhone>(data, "devices", CompanionPhone::read);
}

std::vector<CompanionPhone> merge(const std::vector<CompanionPhone>& phones, const std::vector<CompanionPhone>& devices) {
  std::map<std::string, const CompanionPhone*> by_id;
  for (const auto& d : devices) by_id.emplace(d.id, &d);
  std::vector<CompanionPhone> out = phones;
  for (auto& p : out) {
    if (p.guest) continue;
    if (auto it = by_id.find(p.id); it != by_id.end() && it->second->guest) p.guest = it->second->guest;
  }
  return out;
}

}  // namespace PhoneWords

namespace GuestExtend {

std::string label(int days) { return days == 1 ? "1 more day" : std::to_string(days) + " more days"; }

Time ends(std::optional<Time> current, int days, Time now) {
  Time base = current.value_or(now);
  if (now >= base) base = now;
  return base + std::chrono::seconds{int64_t{days} * 86400};
}

nlohmann::json body(std::string_view id, Time end) { return {{"id", id}, {"ends", RFC3339::string(end)}}; }

}  // namespace GuestExtend

}  // namespace tolvo::companion
