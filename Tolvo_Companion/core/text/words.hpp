#pragma once
// Date-time texts of the bridge read one way, and local time texts written one way: CLDR
// skeletons turned into the locale's pattern, one cached formatter per locale, skeleton and zone in each thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/time.hpp"

namespace tolvo::companion {

using Time = timefmt::Time;

// The Gregorian calendar in one time zone (an IANA id such as "America/New_York").
struct Calendar {
  std::string zone = "UTC";

  // The zone this computer shows its times in.
  static Calendar current();
  // a and b fall on the same calendar day in the zone.
  bool same_day(Time a, Time b) const;
  // Days from a's calendar day to b's (negative when b's day is earlier).
  int days_between(Time a, Time b) const;
  // Midnight that starts t's calendar day in the zone.
  Time start_of_day(Time t) const;
  // The wall-clock time year-month-day hour:00 in the zone.
  Time local(int year, int month, int day, int hour) const;

  bool operator==(const Calendar&) const = default;
};

// The locale this computer's texts follow ("en_US").
std::string current_locale();

// t formatted with the locale's own pattern for a CLDR skeleton ("jmm", "EEEjmm", "MMMdjmm",
// "MMMd", "EEEMMMd"), in the calendar's zone. Every U+202F (which ICU puts before AM and PM)
// becomes a plain space.
std::string skeleton_text(Time t, std::string_view skeleton, const Calendar& calendar, std::string_view locale);

// n in decimal with en_US digit grouping, whatever the locale: 1234567 gives "1,234,567".
std::string grouped(std::int64_t n);

// path with the home folder shown as "~" ("~" alone for home itself); other paths as they are.
std::string home_tilde(std::string_view path, std::string_view home);

namespace AccountWords {

// The weekday window of `time`: six days.
inline constexpr std::int64_t kWeekdaySeconds = 518'400;

// The bridge's RFC 3339 date-time texts, with or without fractional seconds; nothing for any
// other text.
std::optional<Time> date(std::string_view text);

// A short local time: hours and minutes on now's day, the weekday too when t lies ahead by less
// than six days, else month and day with the time.
std::string time(Time t, Time now, const Calendar& calendar, std::string_view locale);

}  // namespace AccountWords

}  // namespace tolvo::companion
