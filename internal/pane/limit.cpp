#include "internal/pane/limit.hpp"

#include <date/tz.h>

#include <array>
#include <charconv>
#include <vector>

#include "internal/pane/patterns.hpp"
#include "internal/pane/prompt.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::pane {

namespace {

using namespace std::chrono;

constexpr size_t kLimitLines = 12;
constexpr std::array<std::string_view, 12> kLimitMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};

// Far enough for any real reset, near enough that the nanosecond clock cannot overflow.
constexpr int64_t kMaxHours = 24 * 366 * 100;

template <class Int>
std::optional<Int> number(std::string_view digits) {
  if (digits.empty()) return Int{0};
  Int v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// A zone the arithmetic below can use; null stands for UTC where no database is installed.
const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* local_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return find_zone("UTC");
  }
}

date::local_time<nanoseconds> to_local(const date::time_zone* z, Time t) {
  if (z == nullptr) return date::local_time<nanoseconds>(t.time_since_epoch());
  return z->to_local(time_point_cast<nanoseconds>(t));
}

Time to_sys(const date::time_zone* z, date::local_seconds t) {
  if (z == nullptr) return Time(t.time_since_epoch());
  return z->to_sys(t, date::choose::earliest);
}

std::optional<Time> relative(Time now, std::string_view hours, std::string_view minutes) {
  auto h = number<int64_t>(hours), m = number<int64_t>(minutes);
  if (!h || !m || *h > kMaxHours || *m > kMaxHours * 60) return std::nullopt;
  return now + std::chrono::hours(*h) + std::chrono::minutes(*m);
}

std::optional<Time> on_date(const date::time_zone* z, Time now, const std::string& mon, std::string_view day,
                            const std::string& hour, const std::string& min, const std::string& ampm) {
  auto month = std::find(kLimitMonths.begin(), kLimitMonths.end(), str::lower(mon.substr(0, 3)));
  auto d = number<unsigned>(day);
  auto c = clock(hour, min, ampm);
  if (month == kLimitMonths.end() || !c || !d || *d == 0) return std::nullopt;
  unsigned m = static_cast<unsigned>(month - kLimitMonths.begin()) + 1;
  auto today = date::year_month_day(floor<date::days>(to_local(z, now)));
  auto at = [&](date::year y) -> std::optional<Time> {
    date::year_month_day ymd(y, date::month(m), date::day(*d));
    // 30 February or day 45: the calendar would move the date.
    if (!ymd.ok()) return std::nullopt;
    return to_sys(z, date::local_days(ymd) + std::chrono::hours(c->first) + std::chrono::minutes(c->second));
  };
  auto cand = at(today.year());
  if (cand && *cand < now - 24h) return at(today.year() + date::years(1));
  return cand;
}

std::optional<Time> at_clock(const date::time_zone* z, Time now, const std::string& hour, const std::string& min,
                             const std::string& ampm) {
  auto c = clock(hour, min, ampm);
  if (!c) return std::nullopt;
  auto today = floor<date::days>(to_local(z, now));
  Time cand = to_sys(z, date::local_seconds(today) + std::chrono::hours(c->first) + std::chrono::minutes(c->second));
  return cand > now ? cand : cand + 24h;
}

}  // namespace

std::optional<std::pair<int, int>> clock(std::string_view hour, std::string_view minutes, std::string_view ampm) {
  auto h = number<int>(hour), m = number<int>(minutes);
  if (!h || !m) return std::nullopt;
  std::string half;
  for (char ch : ampm)
    if (ch != '.') half += ch;
  half = str::lower(half);
  if (half == "pm" && *h < 12) *h += 12;
  if (half == "am" && *h == 12) *h = 0;
  if (*h > 23 || *m > 59) return std::nullopt;
  return std::pair{*h, *m};
}

std::optional<Time> reset_time(std::string_view s, Time now, const date::time_zone* zone) {
  const Patterns& p = patterns();
  const date::time_zone* z = zone ? zone : local_zone();
  std::string name;
  if (RE2::PartialMatch(s, p.limit_zone_re, &name)) {
    if (auto named = find_zone(name)) z = named;  // an unknown name keeps the given zone
  }
  std::string g1, g2, g3, g4, g5;
  if (RE2::PartialMatch(s, p.limit_in_re, &g1, &g2) && (!g1.empty() || !g2.empty())) return relative(now, g1, g2);
  if (RE2::PartialMatch(s, p.limit_date_re, &g1, &g2, &g3, &g4, &g5)) return on_date(z, now, g1, g2, g3, g4, g5);
  if (RE2::PartialMatch(s, p.limit_clock_re, &g1, &g2, &g3)) return at_clock(z, now, g1, g2, g3);
  return std::nullopt;
}

std::optional<Limit> read_limit(std::string_view text, Time now, const date::time_zone* zone) {
  const Patterns& p = patterns();
  std::string plain = strip_escapes(text);
  auto raw = split_lines(trim_newlines(plain));
  size_t from = raw.size() > kLimitLines ? raw.size() - kLimitLines : 0;
  std::vector<std::string_view> lines;
  for (size_t i = from; i < raw.size(); ++i) lines.push_back(clean(raw[i]));
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view line = lines[i];
    if (!RE2::PartialMatch(line, p.limit_line_re)) continue;
    Limit limit{std::nullopt, std::string(clip_chars(line, kLimitTextCap))};
    std::string epoch;
    if (RE2::PartialMatch(line, p.limit_epoch_re, &epoch)) {
      auto secs = number<int64_t>(epoch);
      // Eleven digits can pass what the clock holds: such a reset is none.
      if (secs && *secs <= duration_cast<seconds>(Time::duration::max()).count())
        limit.until = Time(seconds(*secs));
      limit.text = "Usage limit reached";
      return limit;
    }
    std::string joined(line);
    if (i + 1 < lines.size()) {
      joined += ' ';
      joined += lines[i + 1];
    }
    limit.until = reset_time(joined, now, zone);
    return limit;
  }
  return std::nullopt;
}

}  // namespace tolvo::pane
