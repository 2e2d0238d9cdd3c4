#include "Tolvo_Companion/core/text/words.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace tolvo::companion {
namespace {

UDate udate(Time t) { return UDate(timefmt::unix_millis(t)); }

icu::UnicodeString ustr(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

// Making an ICU formatter costs far more than using one, and one may not be used by two
// threads at once: each thread keeps its own, made on first use.
struct Formatters {
  std::string key;  // reused, so that a lookup allocates nothing
  std::unordered_map<std::string, std::unique_ptr<icu::DateTimePatternGenerator>> generators;
  std::unordered_map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  std::unordered_map<std::string, std::unique_ptr<icu::Calendar>> calendars;
  std::unordered_map<std::string, std::unique_ptr<icu::TimeZone>> zones;

  const icu::TimeZone& zone(const std::string& id) {
    auto& z = zones[id];
    if (!z) z.reset(icu::TimeZone::createTimeZone(ustr(id)));
    return *z;
  }

  icu::Calendar& calendar(const std::string& zone) {
    auto& c = calendars[zone];
    if (!c) {
      UErrorCode st = U_ZERO_ERROR;
      c = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone(ustr(zone)), st);
    }
    return *c;
  }

  icu::SimpleDateFormat* format(std::string_view locale, std::string_view skeleton, const std::string& zone) {
    // A card uses a handful of formatters over and over: a short list searched in order
    // beats hashing a key on every call.
    for (const auto& c : recent)
      if (c.skeleton == skeleton && c.zone == zone && c.locale == locale) return c.format;
    key.clear();
    key.append(locale).append(1, '\x1f').append(skeleton).append(1, '\x1f').append(zone);
    auto& f = formats[key];
    if (f) return remember(locale, skeleton, zone, f.get());
    icu::Locale loc(std::string(locale).c_str());
    UErrorCode st = U_ZERO_ERROR;
    auto& gen = generators[std::string(locale)];
    if (!gen) gen.reset(icu::DateTimePatternGenerator::createInstance(loc, st));
    if (!gen || U_FAILURE(st)) return nullptr;
    icu::UnicodeString pattern = gen->getBestPattern(ustr(skeleton), st);
    if (U_FAILURE(st)) return nullptr;
    auto made = std::make_unique<icu::SimpleDateFormat>(pattern, loc, st);
    if (U_FAILURE(st)) return nullptr;
    made->adoptCalendar(new icu::GregorianCalendar(icu::TimeZone::createTimeZone(ustr(zone)), loc, st));
    if (U_FAILURE(st)) return nullptr;
    f = std::move(made);
    return remember(locale, skeleton, zone, f.get());
  }

  struct Recent {
    std::string locale, skeleton, zone;
    icu::SimpleDateFormat* format;
  };
  std::vector<Recent> recent;
  icu::SimpleDateFormat* remember(std::string_view locale, std::string_view skeleton, const std::string& zone,
                                  icu::SimpleDateFormat* f) {
    if (recent.size() == 8) recent.erase(recent.begin());
    recent.push_back({std::string(locale), std::string(skeleton), zone, f});
    return f;
  }
};

Formatters& formatters() {
  thread_local Formatters f;
  return f;
}

void narrow_spaces_to_plain(std::string& s) {
  static constexpr std::string_view kNarrow = "\u202f";
  for (size_t i = s.find(kNarrow); i != std::string::npos; i = s.find(kNarrow, i + 1)) s.replace(i, kNarrow.size(), " ");
}

}  // namespace

Calendar Calendar::current() {
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  tz->getID(id);
  std::string zone;
  id.toUTF8String(zone);
  return Calendar{zone.empty() ? "UTC" : zone};
}

bool Calendar::same_day(Time a, Time b) const { return days_between(a, b) == 0; }

// The Gregorian calendar's days count on evenly, so the day of a moment is its local time in
// whole days: cheaper than a calendar's fields, and the same answer.
int Calendar::days_between(Time a, Time b) const {
  auto& f = formatters();
  const auto& tz = f.zone(zone);
  auto day = [&](Time t) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    UDate ms = udate(t);
    tz.getOffset(ms, false, raw, dst, st);
    int64_t local = int64_t(ms) + raw + dst;
    return local >= 0 ? local / 86'400'000 : -((-local + 86'399'999) / 86'400'000);
  };
  return int(day(b) - day(a));
}

Time Calendar::start_of_day(Time t) const {
  auto& f = formatters();
  auto& cal = f.calendar(zone);
  UErrorCode st = U_ZERO_ERROR;
  cal.setTime(udate(t), st);
  cal.set(UCAL_HOUR_OF_DAY, 0);
  cal.set(UCAL_MINUTE, 0);
  cal.set(UCAL_SECOND, 0);
  cal.set(UCAL_MILLISECOND, 0);
  UDate d = cal.getTime(st);
  if (U_FAILURE(st)) return t;
  return timefmt::from_unix_millis(int64_t(d));
}

Time Calendar::local(int year, int month, int day, int hour) const {
  auto& f = formatters();
  auto& cal = f.calendar(zone);
  UErrorCode st = U_ZERO_ERROR;
  cal.clear();
  cal.set(year, month - 1, day, hour, 0, 0);
  UDate d = cal.getTime(st);
  return timefmt::from_unix_millis(int64_t(d));
}

std::string current_locale() { return icu::Locale::getDefault().getName(); }

std::string skeleton_text(Time t, std::string_view skeleton, const Calendar& calendar, std::string_view locale) {
  auto* fmt = formatters().format(locale, skeleton, calendar.zone);
  if (!fmt) return "";
  icu::UnicodeString u;
  fmt->format(udate(t), u);
  std::string out;
  u.toUTF8String(out);
  narrow_spaces_to_plain(out);
  return out;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n);
  size_t first = digits[0] == '-' ? 1 : 0;
  for (size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

namespace AccountWords {

std::optional<Time> date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = timefmt::parse_rfc3339(text)) return *t;
  // A last try with every run of a full stop and digits dropped.
  static const RE2 fraction("\\.\\d+");
  std::string bare(text);
  RE2::GlobalReplace(&bare, fraction, "");
  if (auto t = timefmt::parse_rfc3339(bare)) return *t;
  return std::nullopt;
}

std::string time(Time t, Time now, const Calendar& calendar, std::string_view locale) {
  std::string_view skeleton = "MMMdjmm";
  if (calendar.same_day(t, now))
    skeleton = "jmm";
  else if (t > now && t - now < std::chrono::seconds(kWeekdaySeconds))
    skeleton = "EEEjmm";
  return skeleton_text(t, skeleton, calendar, locale);
}

}  // namespace AccountWords

std::string home_tilde(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/") return std::string(path);
  if (path == home) return "~";
  if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

}  // namespace tolvo::companion
