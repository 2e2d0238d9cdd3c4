#pragma once
// The accounts card's rows: the bridge's accounts, then this computer's own logins, each with
// the one usage figure that leads it and how old that figure is.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/accounts/usage.hpp"

namespace tolvo::companion {

struct AccountRowModel {
  std::string id{};
  std::string provider{};
  std::string kind{};
  std::optional<CompanionAccount> account{};
  std::optional<LoginUsage> usage{};

  bool is_mac_login() const { return !account.has_value(); }
  std::string title() const;
  bool operator==(const AccountRowModel&) const = default;
};

// meter, tally, note or nothing (std::monostate).
using UsageHeadline = std::variant<PlanMeter, UsageTally, std::string, std::monostate>;

struct UsageReading {
  UsageHeadline headline = std::monostate{};
  std::optional<std::string> checked{};
  UsageFreshness freshness = UsageFreshness::unknown;
  std::optional<std::string> line{};

  bool dimmed() const { return freshness == UsageFreshness::stale; }
  bool operator==(const UsageReading&) const = default;
};

namespace AccountsListing {
std::vector<AccountRowModel> rows(const std::vector<CompanionAccount>& accounts, const UsageList* usage);
UsageReading reading(const AccountRowModel& row, Time now, const Calendar& calendar, std::string_view locale);
UsageCounts week(const AccountRowModel& row);
std::optional<std::string> bare_note(const AccountRowModel& row);
bool is_ready(const AccountRowModel& row);
}  // namespace AccountsListing

}  // namespace tolvo::companion
