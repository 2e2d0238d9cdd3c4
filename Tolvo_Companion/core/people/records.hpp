#pragma once
// The people records the link reads from the bridge: a guest's limits, pending and completed
// joins, owner notices and the store of those already seen.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::companion {

// A guest's limits; every key read loosely (missing or badly typed gives the default).
struct GuestScope {
  std::vector<std::string> projects;
  std::vector<std::string> sessions;
  std::string mode;                 // "watch" or "reply"
  std::optional<std::string> ends;  // as the bridge sent it
  bool operator==(const GuestScope&) const = default;
  // Absent when j is not an object.
  static std::optional<GuestScope> read(const nlohmann::json& j);
};

struct JoinRequest {
  std::string id, name, platform, role, code, fp, created;
  std::optional<GuestScope> guest;
  bool operator==(const JoinRequest&) const = default;
};

struct JoinedNotice {
  std::string name, platform, role;
  std::optional<std::string> at;
  bool operator==(const JoinedNotice&) const = default;
};

struct OwnerNotice {
  std::string id, name, since;
  std::string at;
  bool operator==(const OwnerNotice&) const = default;
};

// Owner notices already seen: seenThrough in seconds since 2001-01-01 (the stored form).
struct OwnerNotices {
  std::optional<double> seen_through;
  std::map<std::string, std::string> seen;
  bool operator==(const OwnerNotices&) const = default;
  // The empty store when the bytes do not decode.
  static OwnerNotices decode(std::string_view bytes);
  std::string encode() const;
};

}  // namespace tolvo::companion
