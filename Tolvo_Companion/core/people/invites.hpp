#pragma once
// Invites as the companion makes and lists them: the form's draft and the exact body it sends,
// the paths of the local invite routes, the made invite and its link, the live invites and this computer's projects and sessions a guest can be given.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/status.hpp"
#include "Tolvo_Companion/core/text/words.hpp"
#include "lib/base/error.hpp"

namespace tolvo::companion {

enum class InviteRole { member, guest };
enum class InviteKind { qr, link };
enum class GuestMode { watch, reply };

std::string_view wire(InviteRole r);
std::string_view wire(InviteKind k);
std::string_view wire(GuestMode m);
std::string_view label(InviteRole r);  // "Member", "Guest"
std::string_view label(GuestMode m);   // "Watch", "Can reply"
std::optional<InviteRole> invite_role(std::string_view wire);
std::optional<InviteKind> invite_kind(std::string_view wire);
std::optional<GuestMode> guest_mode(std::string_view wire);
inline constexpr InviteRole kInviteRoles[] = {InviteRole::member, InviteRole::guest};
inline constexpr GuestMode kGuestModes[] = {GuestMode::watch, GuestMode::reply};

// When a guest's access ends: a number of days from the moment the invite is made, or through
// the whole of a picked calendar day (any moment of that day in the zone).
struct GuestEnd {
  enum class Kind { days, date };
  Kind kind = Kind::days;
  int64_t n = 7;
  Time day{};

  static GuestEnd days(int64_t n) { return {Kind::days, n, {}}; }
  static GuestEnd date(Time d) { return {Kind::date, 0, d}; }
  // days(1), days(7), days(30).
  static const std::vector<GuestEnd>& choices();

  std::string label() const;
  // days(n): now plus n × 86,400 s; date: midnight at the end of the picked day.
  Time date(Time now, const Calendar& calendar) const;
  bool operator==(const GuestEnd& o) const {
    return kind == o.kind && (kind == Kind::days ? n == o.n : day == o.day);
  }
};

// The form offers guests no reply rights yet; every body is built with replies off.
struct InviteOffer {
  static constexpr bool guest_replies = false;
};

struct PhoneInvite {
  static constexpr size_t most = 40;  // characters of a name that are sent
  static constexpr std::string_view make = "/local/invite";
  static constexpr std::string_view code = "/local/invite.png";
  static constexpr std::string_view live = "/local/invites";
  static std::string png(std::string_view id);
  static std::string cancel(std::string_view id);
  // The start of the PNG signature.
  static bool is_png(std::string_view data);
  // The first phone whose id is not in before: the one that joined through a shown code.
  static std::optional<CompanionPhone> joined(const std::vector<CompanionPhone>& phones,
                                              const std::set<std::string>& before);
};

struct InviteDraft {
  static constexpr size_t most_scope = 64;

  std::string name;
  InviteRole role = InviteRole::member;
  std::set<std::string> projects;
  std::set<std::string> sessions;
  GuestMode mode = GuestMode::watch;
  GuestEnd end = GuestEnd::days(7);

  // The sentence that keeps the form from making the invite, or nothing.
  std::optional<std::string> problem(Time now, const Calendar& calendar) const;
  GuestMode sent_mode(bool replies) const { return replies ? mode : GuestMode::watch; }
  // The body of the make call.
  nlohmann::json body(InviteKind kind, Time now, const Calendar& calendar, bool replies) const;
  bool operator==(const InviteDraft&) const = default;
};

struct MadeInvite {
  std::string id;
  std::string link;
  std::string kind;
  std::optional<Time> expires;

  // A 2xx answer of the make call; fails with "an invite with no id".
  static Result<MadeInvite> read(std::string_view data);
  bool operator==(const MadeInvite&) const = default;
};

struct InviteLink {
  // The trimmed link when it is https with a host and a "v1." fragment, else nothing.
  static std::optional<std::string> shareable(std::string_view link);
};

// A guest's limits as the bridge sends them; never refuses itself.
struct LiveInvite {
  std::string id;
  std::string name;
  std::string role;  // "member", "guest", or "owner" for an owner-setup code
  std::string kind;
  std::optional<Time> expires;
  std::optional<GuestScope> guest;

  // One element; fails with "an invite with no id".
  static Result<LiveInvite> read(const nlohmann::json& j);
  // The answer of the live list, read strictly; nothing when it cannot be read.
  static std::optional<std::vector<LiveInvite>> list(std::string_view data);
  bool operator==(const LiveInvite&) const = default;
};

struct ScopeItem {
  std::string id;
  std::string title;
  std::string detail;
  bool operator==(const ScopeItem&) const = default;
};

struct ScopeNames {
  std::map<std::string, std::string> projects;
  std::map<std::string, std::string> sessions;
  bool operator==(const ScopeNames&) const = default;
};

struct ScopeList {
  static constexpr std::string_view path = "/local/scope";
  std::vector<ScopeItem> projects;
  std::vector<ScopeItem> sessions;

  static std::optional<ScopeList> read(std::string_view data);
  ScopeNames names() const;
  bool operator==(const ScopeList&) const = default;
};

struct InviteWords {
  static const std::string_view member, guest, reply_warning, watches, can_reply, qr, link, shown_qr,
      made_link;
  static std::string_view does(const InviteDraft& d, bool replies = false);
  static std::string_view scope_help(bool replies);
  static std::string name(const LiveInvite& i);
  static std::string live(const LiveInvite& i, Time now, const Calendar& calendar, std::string_view locale);
};

}  // namespace tolvo::companion
