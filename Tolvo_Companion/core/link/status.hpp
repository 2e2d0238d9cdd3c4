#pragma once
// The bridge's status answer as the companion reads it: strict about types, except inside a
// phone, where only the id is required. The phone records are the people area's too.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/words.hpp"
#include "lib/base/error.hpp"

namespace tolvo::companion {

// A guest's limits, as a phone of the status and an invite carry them.
struct GuestScope {
  std::vector<std::string> projects;
  std::vector<std::string> sessions;
  std::string mode;
  std::optional<Time> ends;

  // Nothing when j is no object; any object reads.
  static std::optional<GuestScope> read(const nlohmann::json& j);
  bool operator==(const GuestScope&) const = default;
};

// One approved device of the bridge status; only the id is required.
struct CompanionPhone {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> role;  // "owner", "member" or "guest"
  std::optional<GuestScope> guest;
  std::optional<std::string> owner_since;
  bool operator==(const CompanionPhone&) const = default;
  static Result<CompanionPhone> read(const nlohmann::json& j);
};

struct HelperPermissions {
  std::optional<bool> screen;
  std::optional<bool> input;
  bool operator==(const HelperPermissions&) const = default;
};

struct CompanionScreen {
  std::optional<bool> available;
  std::optional<bool> on;
  std::optional<std::vector<std::string>> watching;
  std::optional<std::string> control;
  std::optional<bool> phone_first;
  std::optional<HelperPermissions> permissions;
  bool operator==(const CompanionScreen&) const = default;
  static Result<CompanionScreen> read(const nlohmann::json& j);
};

struct CompanionStatus {
  std::optional<std::string> name;
  std::optional<bool> on;
  std::optional<std::string> line;
  std::optional<std::vector<CompanionPhone>> phones;
  std::optional<std::string> sidebar;
  std::optional<std::string> pelk;
  std::optional<CompanionScreen> screen;
  std::optional<bool> diagnostics;
  std::optional<bool> diagnostics_answered;
  bool operator==(const CompanionStatus&) const = default;
  static Result<CompanionStatus> read(const nlohmann::json& j);
  // The whole body of an answer.
  static Result<CompanionStatus> parse(std::string_view body);
};

}  // namespace tolvo::companion
