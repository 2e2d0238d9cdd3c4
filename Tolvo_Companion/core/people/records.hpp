#pragma once
// The people records the link reads from the bridge: the approved phones with a guest's
// limits, pending and completed joins, owner notices and the store of those already reported.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/people/invites.hpp"
#include "Tolvo_Companion/core/people/joins.hpp"
#include "lib/base/error.hpp"

namespace tolvo::companion {

// A device that became an owner.
struct OwnerNotice {
  std::string id;
  std::string name;   // "iPhone" when the phone has none
  std::string since;  // the phone's ownerSince exactly as sent
  Time at;
  bool operator==(const OwnerNotice&) const = default;
  // "<name> became an owner of this Mac at <time>."
  std::string line(Time now, const Calendar& calendar, std::string_view locale) const;
};

// Owner notices already reported: seenThrough in seconds since 2001-01-01 (the stored form).
struct OwnerNotices {
  std::optional<double> seen_through;
  std::map<std::string, std::string> seen;
  bool operator==(const OwnerNotices&) const = default;
  // The empty store when the bytes do not decode.
  static OwnerNotices decode(std::string_view bytes);
  std::string encode() const;

  struct Look;
  // The notices due and the next store. Without a phone list (a status that has none) nothing
  // is due and the store stays as it is: pruning it then would bring dismissed notices back.
  Look look(const std::optional<std::vector<CompanionPhone>>& phones, Time now) const;
  // The promotion of that device marked as handled, so it is never reported.
  OwnerNotices made_here(std::string_view id, const std::vector<CompanionPhone>& phones) const;
  OwnerNotices dismiss(const std::vector<OwnerNotice>& notices) const;
  // What the link does after each status read: promotions made here whose phone shows its
  // ownerSince are marked (and leave promoted_here), then look. The caller saves `next` when
  // it differs from this store. A status without "phones" passes no list: nothing changes.
  Look note(std::set<std::string>& promoted_here, const std::optional<std::vector<CompanionPhone>>& phones,
            Time now) const;

  static double seconds(Time t);  // since 2001-01-01T00:00:00Z
};

struct OwnerNotices::Look {
  std::vector<OwnerNotice> notices;
  OwnerNotices next;
};

}  // namespace tolvo::companion
