#pragma once
// Account copies: one account packed with the secret or login files that make it work, for
// another computer, and the refusal of accounts that cannot travel.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "lib/base/refusal.hpp"

namespace tolvo::accounts {

struct Bundle {
  std::string provider{};
  std::string kind{};  // a Claude login travels as "token"
  std::string label{};
  std::optional<std::string> payload{};  // null for a Gemini login
  std::map<std::string, std::string> files{};
  std::optional<Bedrock> bedrock{};  // without the profile

  // Overwrites the payload and every file's bytes.
  void clear();
};
// "payload" and the files' bytes in standard base64.
nlohmann::ordered_json to_json(const Bundle& b);
// False when the value does not have the bundle's shape; absent and null members stay empty.
bool from_json(const nlohmann::ordered_json& j, Bundle& out);

// A copy refused (409): the code is snake_case, the text a sentence for the person.
inline const Refusal* as_refused(const Error& err) { return refusal_in(err); }

// Gemini's sign-in files in its ".gemini" folder, cleaned.
Result<std::map<std::string, std::string>> read_gemini(const std::string& folder);
std::pair<std::map<std::string, std::string>, bool> clean_gemini(std::map<std::string, std::string> files);
// The sign-in choice alone out of Gemini's settings, and whether there was one.
std::pair<std::string, bool> gemini_choice(std::string_view settings);

}  // namespace tolvo::accounts
