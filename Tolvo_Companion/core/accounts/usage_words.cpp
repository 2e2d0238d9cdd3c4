#include "Tolvo_Companion/core/accounts/usage_words.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"

namespace tolvo::companion::UsageWords {
namespace {

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// One decimal with a trailing ".0" removed.
std::string one_decimal(double v) {
  std::string s = fixed(v, 1);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string whole(double v) {
  double r = std::round(v);
  if (std::fabs(r) < 9e18) return std::to_string(std::int64_t(r));
  return fixed(r, 0);
}

double seconds_between(Time from, Time to) { return std::chrono::duration<double>(to - from).count(); }

std::optional<Time> read_time(const std::optional<std::string>& at) {
  if (!at) return std::nullopt;
  return AccountWords::date(*at);
}

}  // namespace

std::string percent(double used) {
  if (!std::isfinite(used)) return "\u2013";
  double r = std::round(used);
  if (used > 0 && r == 0) return "<1%";
  return whole(std::max(r, 0.0)) + "%";
}

double fraction(double used) {
  if (!std::isfinite(used)) return 0;
  return std::clamp(used / 100, 0.0, 1.0);
}

Level level(double used) {
  if (used >= 100) return Level::full;
  if (used >= 80) return Level::high;
  return Level::room;
}

std::string tokens(std::int64_t n) {
  if (n < 0) return "0";
  if (n <= 999) return std::to_string(n);
  double d = double(n);
  if (n <= 9'949) return one_decimal(d / 1e3) + "K";
  if (n <= 999'499) return whole(d / 1e3) + "K";
  if (n <= 9'949'999) return one_decimal(d / 1e6) + "M";
  if (n <= 999'499'999) return whole(d / 1e6) + "M";
  return one_decimal(d / 1e9) + "B";
}

std::string token_words(std::int64_t n) { return n == 1 ? "1 token" : tokens(n) + " tokens"; }

std::string turns(std::int64_t n) { return n == 1 ? "1 turn" : std::to_string(n) + " turns"; }

std::string cost(double amount) {
  if (!std::isfinite(amount) || amount <= 0) return "$0.00";
  // Rounded to cents before the branch is chosen, so 999.995 and up read "$1,000" like 1,000.
  double cents = std::round(amount * 100);
  if (cents < 1) return "<$0.01";
  if (cents < 100'000) {
    auto c = std::int64_t(cents);
    std::string out = "$" + std::to_string(c / 100) + ".";
    out += char('0' + c % 100 / 10);
    out += char('0' + c % 10);
    return out;
  }
  double dollars = std::round(amount);
  if (dollars >= 9.2e18) return "$" + grouped(std::numeric_limits<std::int64_t>::max());
  return "$" + grouped(std::int64_t(dollars));
}

std::string duration(std::int64_t ms) {
  if (ms < 0) return "0 s";
  if (ms < 60'000) return std::to_string(ms / 1000) + " s";
  if (ms < 3'600'000) return std::to_string(ms / 60'000) + " min";
  std::int64_t h = ms / 3'600'000, m = (ms / 60'000) % 60;
  if (ms < 36'000'000 && m != 0) return std::to_string(h) + " h " + std::to_string(m) + " min";
  return std::to_string(h) + " h";
}

std::string plan(std::string_view name) { return upper_first(trim_space(name)); }

std::string window(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::string(name);
  auto first = name.substr(0, dash), second = name.substr(dash + 1);
  if (first.empty() || second.empty()) return std::string(name);
  for (char c : first)
    if (c < '0' || c > '9') return std::string(name);
  if (second == "hour") return std::string(first) + "h";
  if (second == "day") return std::string(first) + "d";
  if (second == "minute") return std::string(first) + "m";
  return std::string(name);
}

std::optional<std::string> resets(const std::optional<std::string>& at, Time now, const Calendar& calendar,
                                  std::string_view locale) {
  auto t = read_time(at);
  if (!t) return std::nullopt;
  double s = seconds_between(now, *t);
  if (s <= 0) return "has reset";
  if (s < 3600) return "resets in " + std::to_string(std::max<long>(1, long(std::ceil(s / 60)))) + " min";
  std::string_view skeleton = calendar.same_day(*t, now) ? "jmm" : s < 561'600 ? "EEEjmm" : "MMMd";
  return "resets " + skeleton_text(*t, skeleton, calendar, locale);
}

std::string meter_line(const PlanMeter& meter, Time now, const Calendar& calendar, std::string_view locale) {
  std::vector<std::string> pieces{percent(meter.used_percent)};
  if (auto r = resets(meter.resets_at, now, calendar, locale)) pieces.push_back(*r);
  return joined(pieces);
}

std::optional<std::string> week(const UsageCounts& c) {
  if (c.is_empty()) return std::nullopt;
  std::vector<std::string> pieces;
  if (c.turns >= 1) pieces.push_back(turns(c.turns));
  if (c.tokens >= 1) pieces.push_back(token_words(c.tokens));
  if (c.cost_usd && *c.cost_usd > 0) pieces.push_back(cost(*c.cost_usd));
  return "This week: " + joined(pieces);
}

std::string counts(const UsageCounts& c) {
  if (c.is_empty()) return "No direct threads";
  std::vector<std::string> pieces{turns(c.turns)};
  if (c.duration_ms >= 1000) pieces.push_back(duration(c.duration_ms));
  if (c.tokens >= 1) pieces.push_back(token_words(c.tokens));
  if (c.cost_usd && *c.cost_usd > 0) pieces.push_back(cost(*c.cost_usd));
  return joined(pieces);
}

std::string tally_counts(const UsageTally& t) {
  std::int64_t total = t.tokens();
  std::string first;
  if (total == 1)
    first = "1 token";
  else if (total == 0 && t.invocations == 0)
    return "Nothing";
  else
    first = tokens(total) + " tokens";
  return first + std::string(kSeparator) + (t.invocations == 1 ? "1 call" : tokens(t.invocations) + " calls");
}

std::string tally(const UsageTally& t) { return "AWS, last " + t.span + ": " + tally_counts(t); }

std::string in_out(const UsageTally& t) { return tokens(t.input_tokens) + " in \u00b7 " + tokens(t.output_tokens) + " out"; }

std::optional<std::string> checked(const std::optional<std::string>& at, Time now, const Calendar& calendar,
                                   std::string_view locale) {
  auto t = read_time(at);
  if (!t) return std::nullopt;
  double s = seconds_between(*t, now);
  if (s < 60) return "Checked just now";
  if (s < 3600) return "Checked " + std::to_string(long(s / 60)) + " min ago";
  if (s < 86'400) return "Checked " + std::to_string(long(s / 3600)) + " h ago";
  return "Checked " + skeleton_text(*t, "MMMd", calendar, locale);
}

std::optional<std::string> last_checked(const UsageList* list, Time now, const Calendar& calendar,
                                        std::string_view locale) {
  if (!list) return std::nullopt;
  std::optional<std::string> latest;
  Time latest_at = Time::min();
  for (const auto* l : {&list->accounts, &list->defaults})
    for (const auto& u : *l) {
      if (!u.checked) continue;
      Time at = AccountWords::date(*u.checked).value_or(Time::min());
      if (!latest || at > latest_at) {
        latest = u.checked;
        latest_at = at;
      }
    }
  return checked(latest, now, calendar, locale);
}

std::string day(std::string_view text, Time now, const Calendar& calendar, std::string_view locale) {
  std::string s(text);
  bool form = s.size() == 10 && s[4] == '-' && s[7] == '-';
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) form = form && s[i] >= '0' && s[i] <= '9';
  // The date must be a real one: the time parser checks the month's days.
  if (!form || !timefmt::parse_rfc3339(s + "T12:00:00Z")) return s;
  Time noon = calendar.local(std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2)), 12);
  int back = calendar.days_between(noon, now);
  if (back == 0) return "Today";
  if (back == 1) return "Yesterday";
  return skeleton_text(noon, "EEEMMMd", calendar, locale);
}

std::string limit(const UsageLimitHit& hit, Time now, const Calendar& calendar, std::string_view locale) {
  auto when = [&](Time t) { return skeleton_text(t, calendar.same_day(t, now) ? "jmm" : "EEEjmm", calendar, locale); };
  std::string out = "Limit hit";
  if (auto at = AccountWords::date(hit.at)) out += " " + when(*at);
  if (auto r = read_time(hit.resets_at)) out += std::string(kSeparator) + (*r > now ? "resets " : "reset ") + when(*r);
  return out;
}

std::string threads_footer(const LoginUsage& usage) {
  std::string out = "Only threads Tolvo runs directly count here.";
  if (usage.ledger_note) out += " " + *usage.ledger_note;
  if (usage.week.cost_usd) out += " Cost is what the agent reported.";
  return out;
}

std::optional<PlanMeter> fullest(const std::vector<PlanMeter>& meters) {
  const PlanMeter* best = nullptr;
  for (const auto& m : meters)
    if (!best || m.used_percent > best->used_percent) best = &m;
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace tolvo::companion::UsageWords
