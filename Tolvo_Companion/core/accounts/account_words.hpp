#pragma once
// The texts of the accounts card: folders, kinds, statuses, readiness and the freshness of a
// usage reading. Pure: time, calendar and locale come in as arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {

namespace AccountHome {
// The bridge's data folder as the companion sees it: the folder setting (TOLVO_DIR or its older
// name) in standard form (".", "..", doubled and trailing separators resolved, a leading "~"
// expanded), else the default folder.
std::string bridge_folder(const std::optional<std::string>& setting, std::string_view home, std::string_view fallback);
// path with the home folder shown as "~".
std::string tilde(std::string_view path, std::string_view home);
std::string line(const CompanionAccount& account, std::string_view home);
std::string line(const FoundLogin& login, std::string_view home);
// The bridge made the account's sign-in folder (inside the accounts folder).
bool made(const CompanionAccount& account, std::string_view accounts_folder);
}  // namespace AccountHome

namespace AccountWords {
inline constexpr std::size_t kStatusLabelLimit = 60;
inline constexpr std::string_view kTerms =
    "Automatic switching moves only to another vendor, an API key or Amazon Bedrock. Switching between two "
    "subscriptions of one vendor is up to you, and some vendors' terms forbid using several accounts to get around "
    "limits.";

std::string kind(std::string_view kind);
std::string kind_line(const CompanionAccount& account);
std::optional<std::string> bedrock_model(const CompanionAccount& account);
std::string position(std::string_view id, const std::vector<std::string>& chain);
std::string detail(const CompanionAccount& account, const std::vector<std::string>& chain);
std::string key_button(const CompanionAccount& account);
std::string status(std::string_view status, std::string_view until, std::string_view kind, Time now,
                   const Calendar& calendar, std::string_view locale);
std::optional<std::string> readiness_detail(std::string_view status, std::string_view provider, std::string_view kind);
std::string removal(const CompanionAccount& account, std::string_view accounts_folder, std::string_view home);
}  // namespace AccountWords

struct ReadinessPlace {
  enum Case { computer, this_mac, unknown };
  Case value = unknown;
  std::string name{};  // the computer's, for `computer`

  std::string phrase() const;
};

namespace ReadinessWords {
std::string label(std::string_view status, std::string_view kind, const std::optional<std::string>& limited_until);
std::optional<std::string> detail(std::string_view status, std::string_view provider, std::string_view kind,
                                  const ReadinessPlace& place);
}  // namespace ReadinessWords

enum class UsageFreshness { fresh, stale, unknown };

namespace ReadinessFreshness {
inline constexpr std::int64_t kFreshSeconds = 300;
inline constexpr std::int64_t kRetainedSeconds = 3600;
UsageFreshness freshness(const std::optional<std::string>& checked, Time now);
}  // namespace ReadinessFreshness

// Pieces of one line are joined with a blank, a middle dot and a blank.
inline constexpr std::string_view kSeparator = " \u00b7 ";
std::string joined(const std::vector<std::string>& pieces);

}  // namespace tolvo::companion
