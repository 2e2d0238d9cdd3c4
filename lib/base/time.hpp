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
// As rfc3339 in the local zone: "2026-01-02T04:04:05.5+01:00", "Z" when the offset is zero.
std::string rfc3339_local(Time t);
// Whole seconds only: "2026-01-02T03:04:05Z".
std::string rfc3339_seconds(Time t);
// rfc3339_seconds appended to out without the "Z", so a caller that keeps out allocates nothing.
void append_rfc3339_seconds_bare(std::string& out, Time t);
// Accepts "Z" or a numeric offset and any number of fractional digits. Times that Time cannot
// hold (outside about 1678 to 2262, "0001-01-01T00:00:00Z" among them) are errors: read such
// times with parse_rfc3339_wide.
Result<Time> parse_rfc3339(std::string_view text);

// Any time of years 1 to 9999 to the nanosecond. Stored files and peers write an unset time as
// "0001-01-01T00:00:00Z", which Time cannot hold; a WideTime can, and its default value is it.
struct WideTime {
  int64_t secs = kUnsetSecs;  // seconds since the Unix epoch
  int32_t nanos = 0;          // 0 to 999999999

  // 0001-01-01T00:00:00Z
  static constexpr int64_t kUnsetSecs = -62135596800;
  bool unset() const { return secs == kUnsetSecs && nanos == 0; }
  auto operator<=>(const WideTime&) const = default;
};

WideTime wide(Time t);
// The same instant as a Time; an error when it lies outside Time's range (the unset time too).
Result<Time> narrow(WideTime t);
// As for Time: fractional digits only when there are any.
std::string rfc3339(WideTime t);
// As parse_rfc3339, for any year that four digits write.
Result<WideTime> parse_rfc3339_wide(std::string_view text);

// Stores keep the unset time as Time{}. These read "0001-01-01T00:00:00Z" as Time{} and write
// Time{} as that text; every other time as rfc3339, rfc3339_local and parse_rfc3339 do.
std::string rfc3339_or_unset(Time t);
std::string rfc3339_local_or_unset(Time t);
Result<Time> parse_rfc3339_or_unset(std::string_view text);

// Milliseconds since the Unix epoch, rounded down.
int64_t unix_millis(Time t);
Time from_unix_millis(int64_t ms);

}  // namespace tolvo::timefmt
