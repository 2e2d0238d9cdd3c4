#include "Tolvo_Companion/core/accounts/form.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace AccountLabel {
std::optional<std::string> clean(std::string_view label) {
  auto t = trim_space(label);
  if (t.empty() || grapheme_count(t) > kMost) return std::nullopt;
  return std::string(t);
}
}  // namespace AccountLabel

const std::array<BedrockAuth, 3>& BedrockAuth::all_cases() {
  static const std::array<BedrockAuth, 3> all{{{apikey}, {keys}, {profile}}};
  return all;
}
std::string_view BedrockAuth::id() const {
  constexpr std::string_view ids[] = {"apikey", "keys", "profile"};
  return ids[value];
}
std::string_view BedrockAuth::label() const {
  constexpr std::string_view labels[] = {"API key", "Access keys", "AWS profile"};
  return labels[value];
}

namespace BedrockFields {

std::optional<std::string> region(std::string_view text) {
  static const RE2 form("[a-z]{2}(-gov|-iso[a-z]?)?-[a-z]+-[0-9]{1,2}");
  std::string r = str::lower(trim_space(text));
  if (!RE2::FullMatch(r, form)) return std::nullopt;
  return r;
}

std::optional<std::string> model(std::string_view text) {
  static const RE2 form("[A-Za-z0-9][A-Za-z0-9._:/\\[\\]-]*");
  auto m = trim_space(text);
  if (m.empty()) return std::string();
  if (m.size() > 200 || !RE2::FullMatch(m, form)) return std::nullopt;
  return std::string(m);
}

std::optional<json> secret(BedrockAuth auth, std::string_view key, std::string_view access_key_id,
                           std::string_view secret_access_key, std::string_view session_token) {
  switch (auth.value) {
    case BedrockAuth::apikey: {
      auto k = trim_space(key);
      if (k.empty()) return std::nullopt;
      return json{{"key", k}};
    }
    case BedrockAuth::keys: {
      auto id = trim_space(access_key_id), secret = trim_space(secret_access_key), token = trim_space(session_token);
      if (id.empty() || secret.empty()) return std::nullopt;
      json out{{"accessKeyId", id}, {"secretAccessKey", secret}};
      if (!token.empty()) out["sessionToken"] = token;
      return out;
    }
    case BedrockAuth::profile:
      return json::object();
  }
  return std::nullopt;
}

std::optional<json> list_body(std::string_view region_text, BedrockAuth auth, std::string_view profile,
                              const std::optional<json>& secret) {
  auto r = region(region_text);
  if (!r || !secret) return std::nullopt;
  json out{{"region", *r}, {"auth", auth.id()}};
  for (const auto& [k, v] : secret->items()) out[k] = v;
  if (auth.value == BedrockAuth::profile) {
    if (profile.empty()) return std::nullopt;
    out["profile"] = profile;
  }
  return out;
}

std::optional<json> list_body(std::string_view account, std::string_view region_text) {
  auto r = region(region_text);
  if (account.empty() || !r) return std::nullopt;
  return json{{"account", account}, {"region", *r}};
}

std::optional<json> settings(std::string_view region_text, std::string_view model_text) {
  auto r = region(region_text);
  auto m = model(model_text);
  if (!r || !m) return std::nullopt;
  return json{{"region", *r}, {"model", *m}};
}

}  // namespace BedrockFields

Result<BedrockModels> BedrockModels::read(const json& v) {
  if (!v.is_object()) return fail("bedrock: the answer is no object");
  auto models = lossy_items<BedrockModel>(v, "models", [](const json& e) -> Result<BedrockModel> {
    auto id = loose<std::string>(e, "id");
    if (!id || id->empty()) return fail("a model with no id");
    return BedrockModel{*id, loose<std::string>(e, "name").value_or("")};
  });
  return BedrockModels{std::move(models)};
}

std::string BedrockModels::label(std::string_view id) const {
  if (id.empty()) return "Claude Code's default";
  for (const auto& m : models)
    if (m.id == id) return m.label();
  return std::string(id);
}

const std::array<AccountForm::Way, 4>& AccountForm::Way::all_cases() {
  static const std::array<Way, 4> all{{{found}, {fresh}, {apikey}, {bedrock}}};
  return all;
}
std::string_view AccountForm::Way::id() const {
  constexpr std::string_view ids[] = {"found", "new", "apikey", "bedrock"};
  return ids[value];
}
std::string_view AccountForm::Way::label() const {
  constexpr std::string_view labels[] = {"Use a login already on this Mac", "Sign in with a new account",
                                         "Use an API key", "Use Amazon Bedrock"};
  return labels[value];
}

std::vector<AccountForm::Way> AccountForm::ways(AccountProvider provider) {
  switch (provider.value) {
    case AccountProvider::claude:
      return {{Way::found}, {Way::fresh}, {Way::apikey}, {Way::bedrock}};
    case AccountProvider::cursor:
      return {{Way::found}, {Way::apikey}};
    default:
      return {{Way::found}, {Way::fresh}, {Way::apikey}};
  }
}

std::vector<FoundLogin> AccountForm::candidates(AccountProvider provider, const std::vector<FoundLogin>& found) {
  std::vector<FoundLogin> out;
  for (const auto& f : found)
    if (f.provider == provider.id()) out.push_back(f);
  return out;
}

namespace {
AccountForm::Way fallback_way(AccountProvider p) {
  return {p.value == AccountProvider::cursor ? AccountForm::Way::apikey : AccountForm::Way::fresh};
}
}  // namespace

AccountForm AccountForm::adopting(AccountProvider provider, const std::vector<FoundLogin>& found) {
  AccountForm f;
  f.provider = provider;
  f.label = std::string(provider.name());
  auto c = candidates(provider, found);
  if (c.empty()) {
    f.way = fallback_way(provider);
    return f;
  }
  f.way = {Way::found};
  auto def = std::find_if(c.begin(), c.end(), [](const auto& l) { return l.is_default; });
  f.found_id = (def != c.end() ? *def : c.front()).id();
  return f;
}

void AccountForm::settle(const std::vector<FoundLogin>& found) {
  auto c = candidates(provider, found);
  if (c.empty()) {
    way = fallback_way(provider);
    found_id.clear();
  } else {
    way = {Way::found};
    found_id = c.front().id();
  }
}

void AccountForm::settle_profile(const std::vector<std::string>& profiles) {
  if (std::find(profiles.begin(), profiles.end(), profile) != profiles.end()) return;
  profile = profiles.empty() ? "" : profiles.front();
}

void AccountForm::clear_secrets() {
  key.clear();
  access_key_id.clear();
  secret_access_key.clear();
  session_token.clear();
}

std::optional<FoundLogin> AccountForm::picked(const std::vector<FoundLogin>& found) const {
  for (const auto& c : candidates(provider, found))
    if (c.id() == found_id) return c;
  return std::nullopt;
}

std::optional<json> AccountForm::bedrock_secret() const {
  return BedrockFields::secret(bedrock_auth, key, access_key_id, secret_access_key, session_token);
}

std::optional<json> AccountForm::draft(const std::vector<FoundLogin>& found,
                                       const std::vector<std::string>& profiles) const {
  auto l = AccountLabel::clean(label);
  if (!l) return std::nullopt;
  auto offered = ways(provider);
  if (std::find(offered.begin(), offered.end(), way) == offered.end()) return std::nullopt;
  json body{{"provider", provider.id()}, {"label", *l}};
  switch (way.value) {
    case Way::found: {
      auto p = picked(found);
      if (!p) return std::nullopt;
      body["kind"] = "login";
      body["home"] = p->adopt_home();
      return body;
    }
    case Way::fresh:
      body["kind"] = "login";
      body["home"] = "";
      return body;
    case Way::apikey:
      if (trim_space(key).empty()) return std::nullopt;
      body["kind"] = "apikey";
      body["home"] = "";
      return body;
    case Way::bedrock: {
      auto r = BedrockFields::region(region);
      auto m = BedrockFields::model(model);
      if (!r || !m || !bedrock_secret()) return std::nullopt;
      body["kind"] = "bedrock";
      body["region"] = *r;
      body["model"] = *m;
      body["auth"] = bedrock_auth.id();
      if (bedrock_auth.value == BedrockAuth::profile) {
        if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) return std::nullopt;
        body["profile"] = profile;
      }
      return body;
    }
  }
  return std::nullopt;
}

}  // namespace tolvo::companion
