#include "internal/accounts/bedrock.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

namespace {

const RE2& region_shape() {
  static const RE2 re("^[a-z]{2}(-gov|-iso[a-z]?)?-[a-z]+-[0-9]{1,2}$");
  return re;
}
const RE2& model_shape() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._:/\[\]-]*$)");
  return re;
}
const RE2& profile_shape() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._+=,@-]*$");
  return re;
}
const RE2& access_key_shape() {
  static const RE2 re("^[A-Z0-9]{16,128}$");
  return re;
}

bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

constexpr const char* kGiveRegion = "Give the account a region, such as us-east-1.";

}  // namespace

bool valid_model(std::string_view model) { return model.size() <= 200 && matches(model_shape(), model); }

bool valid_profile(std::string_view profile) { return profile.size() <= 64 && matches(profile_shape(), profile); }

Result<Bedrock> clean_bedrock(const std::optional<Bedrock>& in) {
  if (!in) return fail_invalid(kGiveRegion);
  Bedrock b;
  b.region = str::lower(text::trim_space(in->region));
  b.model = std::string(text::trim_space(in->model));
  b.auth = std::string(text::trim_space(in->auth));
  b.profile = std::string(text::trim_space(in->profile));
  if (!matches(region_shape(), b.region)) return fail_invalid(kGiveRegion);
  if (!b.model.empty() && !valid_model(b.model))
    return fail_invalid("Give a model ID such as us.anthropic.claude-sonnet-4-5-20250929-v1:0, or leave it empty.");
  if (b.auth == "apikey" || b.auth == "keys") {
    b.profile.clear();
  } else if (b.auth == "profile") {
    if (!valid_profile(b.profile)) return fail_invalid("Pick an AWS profile by its name.");
  } else {
    return fail_invalid("auth must be apikey, keys or profile.");
  }
  return b;
}

Result<AccessKeys> AccessKeys::clean() const {
  AccessKeys k{std::string(text::trim_space(access_key_id)), std::string(text::trim_space(secret_access_key)),
               std::string(text::trim_space(session_token))};
  if (!matches(access_key_shape(), k.access_key_id))
    return fail_invalid("An access key ID is capital letters and digits, such as AKIA and 16 more.");
  if (k.secret_access_key.empty() || k.secret_access_key.size() > 128 || !text::one_word(k.secret_access_key))
    return fail_invalid("Give the secret access key, on one line.");
  if (k.session_token.size() > 4096 || !text::one_word(k.session_token))
    return fail_invalid("A session token is one line, with no spaces.");
  return k;
}

std::string AccessKeys::json() const {
  nlohmann::ordered_json j;
  j["accessKeyId"] = access_key_id;
  j["secretAccessKey"] = secret_access_key;
  if (!session_token.empty()) j["sessionToken"] = session_token;
  return json::text(j);
}

std::pair<AccessKeys, bool> parse_access_keys(std::string_view text_in) {
  auto j = nlohmann::json::parse(text_in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, false};
  AccessKeys k;
  auto member = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool shaped = member("accessKeyId", k.access_key_id) && member("secretAccessKey", k.secret_access_key) &&
                member("sessionToken", k.session_token);
  for (auto& [key, v] : j.items())
    if (v.is_string()) text::wipe(v.get_ref<std::string&>());
  if (!shaped) return {{}, false};
  auto clean = k.clean();
  text::wipe(k.secret_access_key);
  text::wipe(k.session_token);
  if (!clean) return {{}, false};
  return {std::move(*clean), true};
}

Result<std::string> bedrock_secret(std::string_view auth, std::string_view api_key, const AccessKeys& keys) {
  if (auth == "keys") {
    AccessKeys k = TRY(keys.clean());
    return k.json();
  }
  if (auth == "apikey") {
    std::string_view k = text::trim_space(api_key);
    if (k.empty()) return fail_invalid("The key is empty.");
    if (k.size() > 4096) return fail_invalid("That key is too long.");
    if (!text::one_word(k)) return fail_invalid("A key is one line, with no spaces or control characters.");
    return std::string(k);
  }
  return fail_invalid("An AWS profile keeps its own credentials on this Mac.");
}

std::vector<std::string> bedrock_env(const Bedrock& b, std::string_view secret) {
  std::vector<std::string> env = {"CLAUDE_CODE_USE_BEDROCK=1", "AWS_REGION=" + b.region};
  if (b.auth == "keys") {
    auto [k, ok] = parse_access_keys(secret);
    if (ok) {
      env.push_back("AWS_ACCESS_KEY_ID=" + k.access_key_id);
      env.push_back("AWS_SECRET_ACCESS_KEY=" + k.secret_access_key);
      if (!k.session_token.empty()) env.push_back("AWS_SESSION_TOKEN=" + k.session_token);
    }
  } else if (b.auth == "apikey") {
    if (!secret.empty()) env.push_back("AWS_BEARER_TOKEN_BEDROCK=" + std::string(secret));
  } else if (b.auth == "profile") {
    env.push_back("AWS_PROFILE=" + b.profile);
  }
  if (!b.model.empty()) env.push_back("ANTHROPIC_MODEL=" + b.model);
  return env;
}

}  // namespace tolvo::accounts
