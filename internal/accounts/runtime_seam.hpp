#pragma once
// What the accounts package needs of the agent runtime, filled by its caller (the serve wiring
// or a command) from the runtime's own tables, so this package keeps no copy of them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::accounts {

// One transcript entry of a direct thread as the hand-over prompt reads it, filled from the
// runtime's entry (its role, text and the tool details' title).
struct TranscriptEntry {
  std::string role{};  // "user", "assistant", "tool", "note", ...
  std::string text{};
  std::optional<std::string> tool_title{};  // set when the entry has tool details
};

struct Runtime {
  // The bridge's own secret variables, which no agent child may inherit (acp::bridge_secrets()).
  std::vector<std::string> bridge_secrets{};
  // The launch command of an agent by its name (acp::find(name)->command), or nullopt for a name
  // the runtime does not know. Unset: no agent is known, so no tool counts as installed.
  std::function<std::optional<std::vector<std::string>>(std::string_view agent)> find{};
};

}  // namespace tolvo::accounts
