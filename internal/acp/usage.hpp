#pragma once
// Token and cost figures of a direct thread's turns, read from prompt answers and usage updates.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::acp {

struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached_read = 0;
  int64_t cached_write = 0;
  int64_t thought = 0;
  int64_t total = 0;
  double cost_usd = 0;
  bool costed = false;  // a cost is known, also when it is 0

  Tokens plus(const Tokens& o) const;
  bool operator==(const Tokens&) const = default;
};

struct Usage {
  int64_t turns = 0;
  Tokens last;
  Tokens total;
  int64_t context_used = 0;
  int64_t context_size = 0;

  bool zero() const { return turns == 0 && context_size == 0 && context_used == 0 && !total.costed; }
  bool operator==(const Usage&) const = default;
};

// Keys in their fixed order, zero figures left out.
nlohmann::ordered_json tokens_json(const Tokens& t);
nlohmann::ordered_json usage_json(const Usage& u);
Result<Usage> usage_from(const nlohmann::json& j);

// A figure as counted: positive numbers truncated and held at 2^53, anything else 0.
int64_t count(const nlohmann::json& v);

// The figures of one prompt answer; ok when it carried figures or a cost.
struct TurnTokens {
  Tokens tokens;
  bool ok = false;
};
TurnTokens turn_tokens(const nlohmann::json& result);

// One usage_update, decoded: absent numbers and null are nullopt.
struct UsageUpdate {
  std::optional<nlohmann::json> used, size;
  std::optional<double> amount;  // the cost's amount
  std::string currency;
  bool has_cost = false;
};
Result<UsageUpdate> usage_update_from(const nlohmann::json& update);

}  // namespace tolvo::acp
