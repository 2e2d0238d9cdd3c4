#include "internal/accounts/accounts.hpp"

#include <algorithm>

#include "internal/accounts/text.hpp"
#include "lib/base/unicode.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

const std::vector<std::string> kAuthVars = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR",
    "OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_HOME", "XAI_API_KEY", "GROK_HOME", "GROK_AUTH_PATH",
    "CURSOR_API_KEY", "CURSOR_AUTH_TOKEN", "AGENT_CLI_CREDENTIAL_STORE", "GEMINI_API_KEY", "GOOGLE_API_KEY",
    "GEMINI_CLI_HOME", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_MODEL", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_ROLE_ARN",
    "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN", "ANTHROPIC_BEDROCK_BASE_URL",
    "CLAUDE_CODE_SKIP_BEDROCK_AUTH", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_SMALL_FAST_MODEL_AWS_REGION",
    "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
};

namespace {

struct Row {
  std::string_view name, title, home_var, key_var;
  std::vector<std::string> own, elsewhere;
  std::string_view vendor;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"claude", "Claude", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY",
       {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
        "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"},
       {},
       "Anthropic shows an API key's usage only to an admin key."},
      {"codex", "Codex", "CODEX_HOME", "OPENAI_API_KEY", {"OPENAI_API_KEY", "CODEX_API_KEY"}, {},
       "OpenAI shows an API key's usage only to an admin key."},
      {"grok", "Grok", "GROK_HOME", "XAI_API_KEY", {"XAI_API_KEY"}, {"GROK_AUTH_PATH"},
       "xAI shows an API key's usage only to a management key."},
      {"cursor", "Cursor", "", "CURSOR_API_KEY", {"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN"},
       {"AGENT_CLI_CREDENTIAL_STORE", "XDG_CONFIG_HOME"}, "Cursor shows an API key's usage only to a team admin."},
      {"gemini", "Gemini", "GEMINI_CLI_HOME", "GEMINI_API_KEY",
       {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_APPLICATION_CREDENTIALS"},
       {"GEMINI_FORCE_ENCRYPTED_FILE_STORAGE"}, "Google shows a Gemini API key's usage only in its console."},
  };
  return r;
}

const Row* row(std::string_view provider) {
  for (const Row& r : rows())
    if (r.name == provider) return &r;
  return nullptr;
}

const std::vector<std::string> kNone;

}  // namespace

bool is_provider(std::string_view p) { return row(p) != nullptr; }

std::string title(std::string_view provider) {
  const Row* r = row(provider);
  return std::string(r ? r->title : provider);
}

std::string home_var(std::string_view provider) {
  const Row* r = row(provider);
  return r ? std::string(r->home_var) : std::string();
}

std::string key_var(std::string_view provider) {
  const Row* r = row(provider);
  return r ? std::string(r->key_var) : std::string();
}

const std::vector<std::string>& own_vars(std::string_view provider) {
  const Row* r = row(provider);
  return r ? r->own : kNone;
}

const std::vector<std::string>& own_elsewhere(std::string_view provider) {
  const Row* r = row(provider);
  return r ? r->elsewhere : kNone;
}

std::string api_key_vendor(std::string_view provider) {
  const Row* r = row(provider);
  return r ? std::string(r->vendor) : std::string();
}

bool Account::keyed() const {
  return kind == "apikey" || kind == "token" || (kind == "bedrock" && bedrock && bedrock->auth != "profile");
}

bool valid_id(std::string_view id) {
  return id.size() == 8 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::pair<std::string, bool> clean_label(std::string_view label) {
  std::string_view t = text::trim_space(label);
  auto points = text::code_points(t);
  if (!points) return {"", false};
  for (char32_t c : *points)
    if (unicode::is_control(c) || unicode::is_format(c)) return {"", false};
  return {std::string(t), !points->empty() && points->size() <= kLabelMax};
}

nlohmann::ordered_json to_json(const Bedrock& b) {
  nlohmann::ordered_json j;
  j["region"] = b.region;
  if (!b.model.empty()) j["model"] = b.model;
  j["auth"] = b.auth;
  if (!b.profile.empty()) j["profile"] = b.profile;
  return j;
}

nlohmann::ordered_json to_json(const Account& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["provider"] = a.provider;
  j["label"] = a.label;
  j["kind"] = a.kind;
  j["home"] = a.home;
  j["made"] = a.made;
  j["created"] = a.created;
  if (a.bedrock) j["bedrock"] = to_json(*a.bedrock);
  if (a.pending) j["pending"] = true;
  return j;
}

bool from_json(const nlohmann::ordered_json& j, Bedrock& out) {
  if (!j.is_object()) return false;
  return json::text_member(j, "region", out.region) && json::text_member(j, "model", out.model) &&
         json::text_member(j, "auth", out.auth) && json::text_member(j, "profile", out.profile);
}

bool from_json(const nlohmann::ordered_json& j, Account& out) {
  if (!j.is_object()) return false;
  if (!(json::text_member(j, "id", out.id) && json::text_member(j, "provider", out.provider) &&
        json::text_member(j, "label", out.label) && json::text_member(j, "kind", out.kind) && json::text_member(j, "home", out.home) &&
        json::bool_member(j, "made", out.made) && json::text_member(j, "created", out.created) &&
        json::bool_member(j, "pending", out.pending)))
    return false;
  auto it = j.find("bedrock");
  if (it != j.end() && !it->is_null()) {
    Bedrock b;
    if (!from_json(*it, b)) return false;
    out.bedrock = b;
  }
  return true;
}

Error invalid(std::string msg) {
  std::string text = msg;
  return Error::with_detail<Invalid>(std::move(text), Invalid{std::move(msg)});
}

}  // namespace tolvo::accounts
