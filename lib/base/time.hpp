#pragma once
// RFC 3339 times as the data files and answers write them.
#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::timefmt {

using Time = std::chrono::system_clock::time_point;

// "2026-01-02T03:04:05.123456789Z": UTC, fractional seconds with trailing zeros dropped
// (none when the time is on a whole second).
std::string rfc3339(Time t);
// Whole seconds only: "2026-01-02T03:04:05Z".
std::string rfc3339_seconds(Time t);
// Accepts "Z" or a numeric offset and any number of fractional digits. Times that Time cannot
// hold (outside about 1678 to 2262, "0001-01-01T00:00:00Z" among them) are errors.
Result<Time> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch, rounded down.
int64_t unix_millis(Time t);
Time from_unix_millis(int64_t ms);

}  // namespace tolvo::timefmt
