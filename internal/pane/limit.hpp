#pragma once
// Usage limits stated in an agent's screen or message, and when they reset.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace date {
class time_zone;
}

namespace tolvo::pane {

using Time = std::chrono::system_clock::time_point;

constexpr size_t kLimitTextCap = 160;

struct Limit {
  std::optional<Time> until;  // none when the text names no readable reset
  std::string text;           // the limit line, at most kLimitTextCap code points
};

// The lowest of the last 12 lines that states a limit, with the reset it or the line below it
// names. Clock times and dates are read in zone (the machine's zone when null), unless the
// text names a zone the database knows.
std::optional<Limit> read_limit(std::string_view text, Time now, const date::time_zone* zone = nullptr);

// The moment s names: "in 2h 5m", "Mar 3 at 9am", "3pm"; none when it names none, or a date or
// clock time that does not exist.
std::optional<Time> reset_time(std::string_view s, Time now, const date::time_zone* zone = nullptr);

// Hour and minute from decimal texts (empty counts as 0) and "am"/"pm" (full stops allowed);
// none past 23:59.
std::optional<std::pair<int, int>> clock(std::string_view hour, std::string_view minutes, std::string_view ampm);

}  // namespace tolvo::pane
