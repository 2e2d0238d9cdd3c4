#include "Tolvo_Companion/core/desk/phone_words.hpp"

#include <cmath>

#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"

namespace tolvo::companion {

namespace {
bool has_role(const CompanionPhone& p, std::string_view r) { return p.role && *p.role == r; }

std::string counted(long n, std::string_view unit) {
  return "ends in " + std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
}

// The time left until end, as the guest's role line says it.
std::string ends_words(PhoneWords::Time end, PhoneWords::Time now) {
  if (end <= now) return "ended";
  double secs = std::chrono::duration<double>(end - now).count();
  if (secs < 3600) {
    long n = long(std::ceil(secs / 60));
    return n > 59 ? "ends in 1 hour" : counted(n, "minute");
  }
  if (secs < 86400) {
    long n = long(std::ceil(secs / 3600));
    return n > 23 ? "ends in 1 day" : counted(n, "hour");
  }
  return counted(std::max(1L, std::lround(secs / 86400)), "day");
}
}  // namespace

namespace PhoneWords {

const std::string_view promote_message =
    "Make only your own devices owners. An owner sees this Mac's screen, uses its terminal, files and accounts, and "
    "invites and removes members. This Mac's other owners stay owners.";
const std::string_view demote_message =
    "It stays approved, but loses this Mac's screen, terminal, files and accounts, and can no longer invite or remove "
    "anyone. Any of those open on it now closes.";
const std::string_view owner_help =
    "Owners see this Mac's screen and approve and remove members. A Mac can have several owners: make only your own "
    "devices owners.";
const std::string_view member_help = "Takes this device's owner role away. It stays approved, as a member.";
const std::string_view last_owner_help = "This Mac's only owner. Make another of your devices an owner first.";

std::string shown(const CompanionPhone& p) { return p.name && !p.name->empty() ? *p.name : "iPhone"; }
bool is_guest(const CompanionPhone& p) { return has_role(p, "guest"); }
bool is_browser(const CompanionPhone& p) { return p.name && p.name->starts_with("Browser \u2013 "); }

std::string role(const CompanionPhone& p, Time now) {
  if (has_role(p, "owner")) return "Owner";
  if (!is_guest(p)) return "Member";
  if (p.guest && p.guest->ends)
    if (auto end = timefmt::parse_rfc3339(*p.guest->ends)) return "Guest, " + ends_words(*end, now);
  return "Guest";
}

bool can_make_owner(const CompanionPhone& p) { return !has_role(p, "owner") && !is_guest(p) && !is_browser(p); }
bool can_make_member(const CompanionPhone& p) { return has_role(p, "owner"); }

bool last_owner(const CompanionPhone& p, const std::vector<CompanionPhone>& phones) {
  if (!has_role(p, "owner")) return false;
  for (const auto& o : phones)
    if (o.id != p.id && has_role(o, "owner")) return false;
  return true;
}

std::string promote_title(const CompanionPhone& p) { return "Make \u201c" + shown(p) + "\u201d an owner?"; }
std::string demote_title(const CompanionPhone& p) { return "Make \u201c" + shown(p) + "\u201d a member?"; }

nlohmann::json role_body(std::string_view id, bool owner) {
  return {{"id", std::string(id)}, {"role", owner ? "owner" : "member"}};
}

std::string role_unchanged(std::optional<int> status, std::optional<std::string_view> data) {
  std::string error, message;
  if (data) {
    auto j = nlohmann::json::parse(*data, nullptr, false);
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end() && e->is_string()) error = e->get<std::string>();
      if (auto m = j.find("message"); m != j.end() && m->is_string()) message = m->get<std::string>();
    }
  }
  if (error == "last_owner") return "That's this Mac's only owner. Make another of your devices an owner first.";
  if (error == "screen_shared") return "Stop sharing this Mac's screen first, then change the role here.";
  if (error == "not_found") return "The role did not change. That device is no longer on this Mac.";
  if (status == 503) return "The role did not change. Try again in a moment.";
  if (status == 404 && error.empty())
    return "The Tolvo on this Mac is older and can't add an owner. Update Tolvo Companion.";
  if (!message.empty()) return "The role did not change. " + message;
  return "The role did not change.";
}

std::string remove_title(const CompanionPhone& p) { return is_guest(p) ? "Remove this guest?" : "Remove this iPhone?"; }

std::string remove_message(const CompanionPhone& p, const std::vector<CompanionPhone>& phones) {
  if (is_guest(p)) return "Their access ends now. A new invite can bring them back.";
  if (has_role(p, "owner"))
    return last_owner(p, phones)
               ? "Its approval ends now, and this Mac has no owner until you show the owner setup code here."
               : "Its approval ends now. This Mac's other owners stay owners.";
  return "Its approval ends now. A new invite can bring it back.";
}

std::string not_removed(std::optional<int> status) {
  return status == 503 ? "That iPhone is still approved. Try again in a moment." : "That iPhone is still approved.";
}

}  // namespace PhoneWords

namespace GuestExtend {

std::string label(int days) { return days == 1 ? "1 more day" : std::to_string(days) + " more days"; }

Time ends(std::optional<Time> current, int days, Time now) {
  Time from = current && *current > now ? *current : now;
  return from + std::chrono::seconds(int64_t(days) * 86400);
}

nlohmann::json body(std::string_view id, Time end) {
  return {{"id", std::string(id)},
          {"ends", timefmt::rfc3339_seconds(std::chrono::time_point_cast<std::chrono::seconds>(end))}};
}

}  // namespace GuestExtend

}  // namespace tolvo::companion
