#pragma once
// The add-account sheet's state and rules, the Bedrock field checks and bodies, and labels.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/records.hpp"

namespace tolvo::companion {

namespace AccountLabel {
inline constexpr std::size_t kMost = 40;
// The label trimmed, when it then has 1 to 40 characters as a reader counts them.
std::optional<std::string> clean(std::string_view label);
}  // namespace AccountLabel

struct BedrockAuth {
  enum Case { apikey, keys, profile };
  Case value = apikey;

  static const std::array<BedrockAuth, 3>& all_cases();
  std::string_view id() const;
  std::string_view label() const;
  bool operator==(const BedrockAuth&) const = default;
};

namespace BedrockFields {
std::optional<std::string> region(std::string_view text);
std::optional<std::string> model(std::string_view text);
// The credential keys of a request body for an authentication.
std::optional<nlohmann::json> secret(BedrockAuth auth, std::string_view key, std::string_view access_key_id,
                                     std::string_view secret_access_key, std::string_view session_token);
// The model-list body for credentials not stored yet.
std::optional<nlohmann::json> list_body(std::string_view region, BedrockAuth auth, std::string_view profile,
                                        const std::optional<nlohmann::json>& secret);
// The model-list body for an account whose credentials the bridge holds.
std::optional<nlohmann::json> list_body(std::string_view account, std::string_view region);
// The body of POST /companion/accounts/{aid}/bedrock.
std::optional<nlohmann::json> settings(std::string_view region, std::string_view model);

inline constexpr std::string_view kRegionHint = "A region looks like us-east-1.";
inline constexpr std::string_view kModelHint = "A model ID is letters, digits and . _ : / - only, with no spaces.";
}  // namespace BedrockFields

struct BedrockModel {
  std::string id{};
  std::string name{};
  std::string label() const { return name.empty() ? id : name; }
  bool operator==(const BedrockModel&) const = default;
};

struct BedrockModels {
  std::vector<BedrockModel> models{};
  static Result<BedrockModels> read(const nlohmann::json& v);
  // The words for a chosen model id.
  std::string label(std::string_view id) const;
  bool operator==(const BedrockModels&) const = default;
};

struct AccountForm {
  struct Way {
    enum Case { found, fresh, apikey, bedrock };  // "new" is a keyword: the case is `fresh`
    Case value = found;
    static const std::array<Way, 4>& all_cases();
    std::string_view id() const;
    std::string_view label() const;
    bool operator==(const Way&) const = default;
  };

  AccountProvider provider{};
  Way way{};
  std::string found_id{};
  std::string label{};
  // Credentials the user types: kept only while the sheet is open, sent only in a body.
  std::string key{};
  std::string region{};
  BedrockAuth bedrock_auth{};
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};
  std::string profile{};
  std::string model{};

  static std::vector<Way> ways(AccountProvider provider);
  static std::vector<FoundLogin> candidates(AccountProvider provider, const std::vector<FoundLogin>& found);
  static AccountForm adopting(AccountProvider provider, const std::vector<FoundLogin>& found);

  void settle(const std::vector<FoundLogin>& found);
  void settle_profile(const std::vector<std::string>& profiles);
  void clear_secrets();
  std::optional<FoundLogin> picked(const std::vector<FoundLogin>& found) const;
  std::optional<nlohmann::json> bedrock_secret() const;
  // The body of POST /companion/accounts without its credentials; none while incomplete.
  std::optional<nlohmann::json> draft(const std::vector<FoundLogin>& found,
                                      const std::vector<std::string>& profiles) const;

  bool operator==(const AccountForm&) const = default;
};

}  // namespace tolvo::companion
