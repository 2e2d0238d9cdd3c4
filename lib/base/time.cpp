#include "lib/base/time.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>
#include <limits>

namespace tolvo::timefmt {

namespace {

using namespace std::chrono;

WideTime split(Time t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return WideTime{secs, int32_t(rem)};
}

// The date and time of day, with no fraction and no zone.
void append_whole(std::string& out, int64_t secs) {
  auto days = floor<std::chrono::days>(sys_seconds{seconds{secs}});
  year_month_day ymd{days};
  hh_mm_ss hms{seconds{secs} - days.time_since_epoch()};
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                 unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count());
}

std::string format(WideTime t, bool frac) {
  std::string out;
  append_whole(out, t.secs);
  if (frac && t.nanos != 0) {
    std::string digits = fmt::format("{:09d}", t.nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

bool num(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (size_t i = pos; i < pos + len; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

std::string rfc3339(Time t) { return format(split(t), true); }
std::string rfc3339_local(Time t) {
  WideTime w = split(t);
  std::time_t tt = std::time_t(w.secs);
  std::tm tm{};
  long off = 0;
  if (::localtime_r(&tt, &tm) != nullptr) off = tm.tm_gmtoff;
  if (off == 0) return format(w, true);
  std::string out = format(WideTime{w.secs + off, w.nanos}, true);
  out.pop_back();  // the 'Z'
  long a = off < 0 ? -off : off;
  out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out;
}
std::string rfc3339_seconds(Time t) { return format(split(t), false); }
void append_rfc3339_seconds_bare(std::string& out, Time t) { append_whole(out, split(t).secs); }
std::string rfc3339(WideTime t) { return format(t, true); }

WideTime wide(Time t) { return split(t); }

Result<Time> narrow(WideTime t) {
  // Time counts nanoseconds in 64 bits (about 1678 to 2262); past that the sum would overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<system_clock::duration::rep>::max() /
                                   system_clock::duration::period::den -
                               1;
  if (t.secs <= -kMaxSecs || t.secs >= kMaxSecs)
    return failf("time: {} is outside the range of times this program keeps", format(t, true));
  return Time{duration_cast<system_clock::duration>(seconds{t.secs} + nanoseconds{t.nanos})};
}

namespace {
Result<Time> narrow_parsed(WideTime t, std::string_view s) {
  auto narrowed = narrow(t);
  if (!narrowed) return failf("time: {:?} is outside the range of times this program keeps", std::string(s));
  return narrowed;
}
}  // namespace

Result<Time> parse_rfc3339(std::string_view s) {
  auto t = TRY(parse_rfc3339_wide(s));
  return narrow_parsed(t, s);
}

std::string rfc3339_or_unset(Time t) { return t == Time{} ? rfc3339(WideTime{}) : rfc3339(t); }
std::string rfc3339_local_or_unset(Time t) { return t == Time{} ? rfc3339(WideTime{}) : rfc3339_local(t); }
Result<Time> parse_rfc3339_or_unset(std::string_view s) {
  auto t = TRY(parse_rfc3339_wide(s));
  if (t.unset()) return Time{};
  return narrow_parsed(t, s);
}

Result<WideTime> parse_rfc3339_wide(std::string_view s) {
  int Y, M, D, h, m, sec;
  auto bad = [&] { return failf("time: cannot parse {:?} as RFC 3339", std::string(s)); };
  if (!num(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(s, 5, 2, M) || s[7] != '-' ||
      !num(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(s, 11, 2, h) || s[13] != ':' ||
      !num(s, 14, 2, m) || s[16] != ':' || !num(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 59) return bad();
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  if (!ymd.ok()) return bad();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - minutes{offset_min};
  return WideTime{tp.time_since_epoch().count(), int32_t(frac_ns)};
}

// Rounded down, so a time just before the epoch is -1, not 0.
int64_t unix_millis(Time t) { return floor<milliseconds>(t.time_since_epoch()).count(); }
Time from_unix_millis(int64_t ms) {
  // Outside input may hold any number; clamp to what Time holds instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<system_clock::duration::rep>::max() / 1'000'000;
  ms = std::clamp<int64_t>(ms, -kMax, kMax);
  return Time{duration_cast<system_clock::duration>(milliseconds{ms})};
}

}  // namespace tolvo::timefmt
