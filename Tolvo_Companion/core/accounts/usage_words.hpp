#pragma once
// Percentages, compact counts, money, durations, window names and the reset and check phrases
// of the usage views. Pure: time, calendar and locale come in as arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/accounts/usage.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion::UsageWords {

enum class Level { room, high, full };

inline constexpr std::string_view kDaySpan = "24 h";
inline constexpr std::string_view kWeekSpan = "7 days";
inline constexpr std::string_view kMacLogin = "This Mac's login";
inline constexpr std::string_view kFooter =
    "Plan meters come from each vendor, read on this Mac with that login's own sign-in. Turns, tokens and cost count "
    "the direct threads Tolvo runs.";

std::string percent(double used);
double fraction(double used);
Level level(double used);
std::string tokens(std::int64_t n);
std::string token_words(std::int64_t n);
std::string turns(std::int64_t n);
std::string cost(double amount);
std::string duration(std::int64_t ms);
std::string plan(std::string_view name);
std::string window(std::string_view name);
std::optional<std::string> resets(const std::optional<std::string>& at, Time now, const Calendar& calendar,
                                  std::string_view locale);
std::string meter_line(const PlanMeter& meter, Time now, const Calendar& calendar, std::string_view locale);
std::optional<std::string> week(const UsageCounts& counts);
std::string counts(const UsageCounts& counts);
std::string tally(const UsageTally& tally);
std::string tally_counts(const UsageTally& tally);
std::string in_out(const UsageTally& tally);
std::optional<std::string> checked(const std::optional<std::string>& at, Time now, const Calendar& calendar,
                                   std::string_view locale);
std::optional<std::string> last_checked(const UsageList* list, Time now, const Calendar& calendar,
                                        std::string_view locale);
std::string day(std::string_view day, Time now, const Calendar& calendar, std::string_view locale);
std::string limit(const UsageLimitHit& hit, Time now, const Calendar& calendar, std::string_view locale);
std::string threads_footer(const LoginUsage& usage);
std::optional<PlanMeter> fullest(const std::vector<PlanMeter>& meters);

}  // namespace tolvo::companion::UsageWords
