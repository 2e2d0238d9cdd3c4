#pragma once
// Claude on Amazon Bedrock: the settings' shapes, the AWS access keys and the one secret text a
// Bedrock account keeps, and the variables that point Claude Code at Bedrock.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/accounts.hpp"

namespace tolvo::accounts {

bool valid_model(std::string_view model);
bool valid_profile(std::string_view profile);
// A cleaned copy, or an Invalid.
Result<Bedrock> clean_bedrock(const std::optional<Bedrock>& b);

struct AccessKeys {
  std::string access_key_id;      // "accessKeyId"
  std::string secret_access_key;  // "secretAccessKey"
  std::string session_token;      // "sessionToken", may be empty

  Result<AccessKeys> clean() const;
  // Compact JSON, keys in this order.
  std::string json() const;
};

std::pair<AccessKeys, bool> parse_access_keys(std::string_view text);
// The secret the key store keeps for a Bedrock account of this auth kind, or an Invalid.
Result<std::string> bedrock_secret(std::string_view auth, std::string_view api_key, const AccessKeys& keys);
// The entries that point Claude Code at Bedrock with these settings and the stored secret.
std::vector<std::string> bedrock_env(const Bedrock& b, std::string_view secret);

}  // namespace tolvo::accounts
