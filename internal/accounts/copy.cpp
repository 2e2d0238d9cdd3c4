#include "internal/accounts/copy.hpp"

#include "internal/accounts/private.hpp"
#include "internal/accounts/text.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::accounts {

namespace {

Error refused(std::string code, std::string msg) {
  std::string text = msg;
  return ::tolvo::refused(std::move(text), Refusal{409, std::move(code), std::move(msg)});
}

constexpr size_t kGeminiCredsMax = 65536;

bool valid_json(const std::string& bytes) { return !bytes.empty() && nlohmann::json::accept(bytes); }

}  // namespace

void Bundle::clear() {
  if (payload) text::wipe(*payload);
  for (auto& [name, bytes] : files) text::wipe(bytes);
}

nlohmann::ordered_json to_json(const Bundle& b) {
  nlohmann::ordered_json j;
  j["provider"] = b.provider;
  j["kind"] = b.kind;
  j["label"] = b.label;
  j["payload"] = b.payload ? nlohmann::ordered_json(crypto::base64_encode(*b.payload)) : nlohmann::ordered_json();
  if (!b.files.empty()) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    for (const auto& [name, bytes] : b.files) f[name] = crypto::base64_encode(bytes);  // std::map: byte order
    j["files"] = f;
  }
  if (b.bedrock) j["bedrock"] = to_json(*b.bedrock);
  return j;
}

bool from_json(const nlohmann::ordered_json& j, Bundle& out) {
  if (!j.is_object()) return false;
  if (!(json::text_member(j, "provider", out.provider) && json::text_member(j, "kind", out.kind) &&
        json::text_member(j, "label", out.label)))
    return false;
  auto bytes = [](const nlohmann::ordered_json& v, std::string& into) {
    if (!v.is_string()) return false;
    auto decoded = crypto::base64_decode(v.get_ref<const std::string&>());
    if (!decoded) return false;
    into = std::move(*decoded);
    return true;
  };
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
    if (!bytes(*it, out.payload.emplace())) return false;
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [name, v] : it->items())
      if (!bytes(v, out.files[name])) return false;
  }
  if (auto it = j.find("bedrock"); it != j.end() && !it->is_null()) {
    if (!from_json(*it, out.bedrock.emplace())) return false;
  }
  return true;
}

std::pair<std::string, bool> gemini_choice(std::string_view settings) {
  auto j = nlohmann::json::parse(settings, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {"", false};
  auto is_personal = [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>() == "oauth-personal"; };
  auto sec = j.find("security");
  if (sec != j.end() && sec->is_object()) {
    auto auth = sec->find("auth");
    if (auth != sec->end() && auth->is_object()) {
      auto sel = auth->find("selectedType");
      if (sel != auth->end() && is_personal(*sel)) return {R"({"security":{"auth":{"selectedType":"oauth-personal"}}})", true};
    }
  }
  auto top = j.find("selectedAuthType");
  if (top != j.end() && is_personal(*top)) return {R"({"selectedAuthType":"oauth-personal"})", true};
  return {"", false};
}

std::pair<std::map<std::string, std::string>, bool> clean_gemini(std::map<std::string, std::string> files) {
  std::map<std::string, std::string> out;
  auto creds = files.find("oauth_creds.json");
  if (creds == files.end() || !valid_json(creds->second)) return {{}, false};
  out["oauth_creds.json"] = creds->second;
  size_t size = creds->second.size();
  if (auto acc = files.find("google_accounts.json"); acc != files.end() && valid_json(acc->second)) {
    out["google_accounts.json"] = acc->second;
    size += acc->second.size();
  }
  if (auto s = files.find("settings.json"); s != files.end()) {
    auto [choice, ok] = gemini_choice(s->second);
    if (ok) out["settings.json"] = choice;
  }
  for (auto& [name, bytes] : files) text::wipe(bytes);
  if (size > kGeminiCredsMax) {
    for (auto& [name, bytes] : out) text::wipe(bytes);
    return {{}, false};
  }
  return {std::move(out), true};
}

Result<std::map<std::string, std::string>> read_gemini(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return fail("accounts: Gemini is not signed in");
  std::map<std::string, std::string> files;
  for (const char* name : {"oauth_creds.json", "google_accounts.json", "settings.json"})
    if (auto bytes = read_login_file(std::filesystem::path(folder) / name)) files[name] = std::move(*bytes);
  auto [clean, ok] = clean_gemini(std::move(files));
  if (!ok) return fail("accounts: Gemini is not signed in");
  return clean;
}

Result<std::string> Store::secret(const std::shared_ptr<secrets::Keys>& store, const std::string& id) const {
  if (!store) return fail(ErrNoKey);
  auto v = store->get(id);
  if (!v || v->empty()) return fail(ErrNoKey);
  return v;
}

Result<Bundle> Store::bundle(const Account& a, const Checks& c) {
  Bundle b{.provider = a.provider, .kind = a.kind, .label = a.label};
  if (a.kind == "bedrock" && !a.bedrock) return fail(refused("not_portable", "This computer does not know how to copy that account."));
  if (a.kind == "bedrock" && a.bedrock->auth == "profile")
    return fail(refused("not_portable", "An AWS profile stays on this Mac."));
  if (a.keyed()) {
    auto v = secret(keys, a.id);
    if (!v) {
      std::string what = a.kind == "token" ? "token" : a.kind == "bedrock" ? "AWS credentials" : "API key";
      return fail(refused("missing_key", "That account has no " + what + " on this computer."));
    }
    b.payload = std::move(*v);
    if (a.kind == "bedrock") b.bedrock = Bedrock{a.bedrock->region, a.bedrock->model, a.bedrock->auth, ""};
    return b;
  }
  if (a.kind != "login") return fail(refused("not_portable", "This computer does not know how to copy that account."));
  if (a.provider == "claude") {
    auto t = secret(portable, a.id);
    if (!t) return fail(refused("needs_token", "Make a token for other computers first."));
    b.payload = std::move(*t);
    b.kind = "token";
    return b;
  }
  if (a.provider == "codex" || a.provider == "grok") {
    std::string home = a.home.empty() ? default_home(a.provider, c.home()) : a.home;
    auto bytes = home.empty() ? Result<std::string>(fail("no home")) : read_login_file(std::filesystem::path(home) / "auth.json");
    if (!bytes) return fail(refused("needs_login", title(a.provider) + " is not signed in to that account on this computer."));
    b.payload = std::move(*bytes);
    return b;
  }
  if (a.provider == "cursor") {
    auto t = cursor ? cursor->read() : Result<CursorTokens>(fail(ErrNoKey));
    if (!t) return fail(refused("needs_login", "Cursor is not signed in on this computer."));
    nlohmann::ordered_json j;
    j["accessToken"] = t->access;
    j["refreshToken"] = t->refresh;
    b.payload = json::text(j);
    text::wipe(t->access);
    text::wipe(t->refresh);
    return b;
  }
  if (a.provider == "gemini") {
    std::string base = a.home.empty() ? c.home() : a.home;
    auto files = read_gemini(base.empty() ? std::string() : (std::filesystem::path(base) / ".gemini").string());
    if (!files) return fail(refused("needs_login", "Gemini is not signed in to that account on this computer."));
    b.files = std::move(*files);
    return b;
  }
  return fail(refused("not_portable",
                      "A " + title(a.provider) + " sign-in is not copied. Sign in on the other computer, or copy an API key."));
}

}  // namespace tolvo::accounts
