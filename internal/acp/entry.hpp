#pragma once
// Transcript entries of a direct thread and the text helpers that build them from agent updates.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

using Time = std::chrono::system_clock::time_point;

// Bounds kept per tool call.
inline constexpr size_t kSummaryChars = 300;
inline constexpr size_t kOutputBytes = 8192;
inline constexpr size_t kMaxDiffs = 200;
inline constexpr size_t kMaxDiffPath = 4096;

struct Diff {
  std::string path;
  bool is_new = false;  // JSON "new": the file did not exist before the call
  bool operator==(const Diff&) const = default;
};

struct ToolInfo {
  std::string id;
  std::string name, title, kind, status;
  std::vector<std::string> paths;
  std::string input;   // one-line summary of the call's input
  std::string output;  // the call's output as text
  std::vector<Diff> diffs;
  bool operator==(const ToolInfo&) const = default;
};

struct Entry {
  int64_t seq = 0;
  std::string role;
  std::string text;
  // Shared between copies of the transcript; replaced, never changed in place.
  std::shared_ptr<const ToolInfo> tool;
  Time at{};
  std::string origin;
  bool operator==(const Entry& o) const {
    return seq == o.seq && role == o.role && text == o.text && at == o.at && origin == o.origin &&
           (tool == o.tool || (tool && o.tool && *tool == *o.tool));
  }
};

inline Entry make_entry(std::string role, std::string text, std::string origin = {},
                        std::shared_ptr<const ToolInfo> tool = nullptr) {
  Entry e;
  e.role = std::move(role);
  e.text = std::move(text);
  e.origin = std::move(origin);
  e.tool = std::move(tool);
  return e;
}
inline ToolInfo make_tool(std::string id, std::string status = {}) {
  ToolInfo t;
  t.id = std::move(id);
  t.status = std::move(status);
  return t;
}

// Keys in their fixed order; times in the local zone, an unset one as "0001-01-01T00:00:00Z".
nlohmann::ordered_json entry_json(const Entry& e);
// Missing keys give empty fields; a wrong type or a bad time is a failure.
Result<Entry> entry_from(const nlohmann::json& j);

// A tool call update as the agent sends it (in a session update or a permission request).
struct ToolUpdate {
  std::string tool_call_id;
  std::optional<std::string> title, kind;
  std::string status, name;
  nlohmann::json content;    // null when absent
  nlohmann::json locations;  // null when absent
  nlohmann::json raw_input;  // null when absent
};
Result<ToolUpdate> tool_update_from(const nlohmann::json& j);

ToolInfo merge_tool(ToolInfo t, const ToolUpdate& u);
std::vector<Diff> add_diffs(std::vector<Diff> diffs, const nlohmann::json& content);

// True when v holds a value: not absent (discarded), not null.
bool present(const nlohmann::json& v);
std::string content_text(const nlohmann::json& block);
std::string tool_output(const nlohmann::json& list);
std::string input_summary(const nlohmann::json& v);
std::string kind_label(std::string_view kind);
// More than n code points: the first n-1 and "…".
std::string cap_chars(std::string_view s, size_t n);
// More than n bytes: the first n-3 bytes without a broken character at the end, and "…".
std::string cap_bytes(std::string_view s, size_t n);
// An agent error's message alone, else the failure's text.
std::string err_text(const Error& e);

}  // namespace tolvo::acp
