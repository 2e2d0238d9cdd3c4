#pragma once
// What the bridge knows of each login's use: plan meters, Bedrock tallies, the counts of the
// direct threads and the limits they met. Decoded leniently, never written back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

struct PlanMeter {
  std::string name{};
  double used_percent = 0;
  std::optional<std::string> resets_at{};

  static Result<PlanMeter> read(const nlohmann::json& v);
  bool operator==(const PlanMeter&) const = default;
};

struct UsageCounts {
  std::int64_t turns = 0;
  std::int64_t tokens = 0;
  std::optional<double> cost_usd{};
  std::int64_t duration_ms = 0;
  std::int64_t bare_turns = 0;

  // Never refused: what cannot be read counts as nothing.
  static UsageCounts read(const nlohmann::json& v);
  // No turns, no tokens and no cost above 0.
  bool is_empty() const;
  bool operator==(const UsageCounts&) const = default;
};

struct UsageLimitHit {
  std::string at{};
  std::optional<std::string> resets_at{};
  std::optional<std::string> text{};

  static Result<UsageLimitHit> read(const nlohmann::json& v);
  bool operator==(const UsageLimitHit&) const = default;
};

struct UsageDay {
  std::string day{};  // "yyyy-MM-dd"
  UsageCounts counts{};
  std::vector<UsageLimitHit> limits{};

  static Result<UsageDay> read(const nlohmann::json& v);
  bool operator==(const UsageDay&) const = default;
};

struct UsageTally {
  std::string span{};
  std::optional<std::string> model{};
  std::string name = "All models";
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t invocations = 0;

  static Result<UsageTally> read(const nlohmann::json& v);
  // Input and output together, held at the largest count rather than wrapping.
  std::int64_t tokens() const;
  bool operator==(const UsageTally&) const = default;
};

struct LoginUsage {
  std::string id{};
  std::string provider{};
  std::string kind = "login";
  std::optional<std::string> plan{};
  std::vector<PlanMeter> meters{};
  std::vector<UsageTally> tallies{};
  std::optional<std::string> scope{};
  std::optional<std::string> note{};
  std::optional<std::string> shared{};
  std::optional<std::string> ledger_note{};
  std::optional<std::string> checked{};
  UsageCounts today{};
  UsageCounts week{};
  std::vector<UsageDay> days{};

  static Result<LoginUsage> read(const nlohmann::json& v);
  std::vector<UsageTally> tallies_of(std::string_view span) const;
  // The all-models tally of the last 24 hours.
  std::optional<UsageTally> day_tally() const;
  // Every limit hit of every day, newest first; hits whose time does not read come last.
  std::vector<UsageLimitHit> limits() const;
  bool operator==(const LoginUsage&) const = default;
};

struct UsageList {
  std::vector<LoginUsage> accounts{};
  std::vector<LoginUsage> defaults{};

  static Result<UsageList> read(const nlohmann::json& v);
  static std::string path(bool fresh);
  // The entry of id in accounts, else in defaults.
  const LoginUsage* usage(std::string_view id) const;
  bool operator==(const UsageList&) const = default;
};

// The usage headline the accounts answer attaches to each account; none of its fields is
// refused, only a value that is no object.
struct AccountHeadline {
  std::optional<PlanMeter> meter{};
  std::optional<UsageTally> tally{};
  std::optional<std::string> note{};
  std::optional<std::string> checked{};
  UsageCounts week{};

  static Result<AccountHeadline> read(const nlohmann::json& v);
  bool operator==(const AccountHeadline&) const = default;
};

// A trimmed text of key, none when it is absent or trims to nothing.
std::optional<std::string> trimmed_text(const nlohmann::json& obj, std::string_view key);

}  // namespace tolvo::companion
