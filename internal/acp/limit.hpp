#pragma once
// A direct thread's usage-limit notice, read from a failed prompt or the agent's last answer.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

using Time = std::chrono::system_clock::time_point;

// A notice without a reset time counts as in force this long after it was seen.
inline constexpr auto kLimitHold = std::chrono::hours(5);
// The JSON-RPC code some agents answer a prompt with when a limit is hit.
inline constexpr int kCodeRateLimited = -32003;

struct Limit {
  std::string text;           // one line, at most 200 characters
  std::optional<Time> until;  // when the limit resets; none when unknown
  Time seen{};                // the turn end that produced it
  std::string source;         // "error" or "message"
  bool operator==(const Limit&) const = default;
};

// {"text", "until" (left out when unknown), "seen", "source"}, times in RFC 3339 and an unset
// one as "0001-01-01T00:00:00Z".
void to_json(nlohmann::ordered_json& j, const Limit& l);
void to_json(nlohmann::json& j, const Limit& l);
void from_json(const nlohmann::json& j, Limit& l);

// The notice in a failed prompt request; none for no error, for a closed connection, and for
// an error that says nothing of a limit. Clock times are read in the local zone.
std::optional<Limit> limit_from_error(const std::optional<Error>& err, Time now);
// The notice in a turn's last answer; only short answers (300 characters, 3 non-blank lines)
// count.
std::optional<Limit> limit_from_message(std::string_view text, Time now);
// The first line of s, trimmed, cut to 199 characters and "…" when longer than 200.
std::string one_line(std::string_view s);

}  // namespace tolvo::acp
