#pragma once
// Permission questions an agent asks before some tool calls.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/entry.hpp"

namespace tolvo::acp {

inline constexpr size_t kQuestionChars = 400;

struct Option {
  std::string id;
  std::string label;
  std::string kind;  // "yes", "no" or "other"
  bool operator==(const Option&) const = default;
};

struct Permission {
  std::string id;  // 16 hex digits made from the request
  std::string question;
  std::vector<Option> options;
  bool operator==(const Permission&) const = default;
};
nlohmann::ordered_json permission_json(const Permission& p);

std::string option_kind(std::string_view agent_kind);
std::string question(const ToolInfo& t);

// The replies an agent gets.
nlohmann::json permission_result(const std::string& option_id);
nlohmann::json cancelled_result();

}  // namespace tolvo::acp
