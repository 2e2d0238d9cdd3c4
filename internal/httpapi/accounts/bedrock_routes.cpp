// Bedrock credentials, model lists, aliases and the companion's Bedrock routes.
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/bedrock_routes.hpp"

#include <algorithm>

#include "internal/accounts/bedrock.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kAliasWait = 15s;
constexpr size_t kModelsBodyMax = 16384;
constexpr size_t kSettingsBodyMax = 4096;

const Refusal kBusy{429, "busy", "The Mac is already asking for models. Try again in a moment."};
const Refusal kLost{409, "missing_key",
                    "That account has lost its Amazon Bedrock settings. Add it again in the companion's Accounts."};

nlohmann::ordered_json companion_rows(const std::vector<bedrock::Model>& list) {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& m : list) rows.push_back({{"id", m.id}, {"name", m.name}});
  return nlohmann::ordered_json{{"models", rows}};
}

}  // namespace

Refusal bedrock_fail(const Error& err) {
  if (auto f = bedrock::failure_of(err)) {
    return f->unreached ? Refusal{502, "bedrock", f->msg} : Refusal{409, "bedrock_refused", f->msg};
  }
  return {502, "bedrock", "Amazon Bedrock's models could not be read."};
}

bedrock::Creds bedrock_creds_from(std::string_view auth, std::string_view secret) {
  if (auth == "apikey") return {"", "", "", std::string(secret)};
  auto [keys, ok] = accounts::parse_access_keys(secret);
  if (!ok) return {};
  return {keys.access_key_id, keys.secret_access_key, keys.session_token, ""};
}

BedrockRoutes::BedrockRoutes(Deps deps) : deps_(std::move(deps)) {}

timefmt::Time BedrockRoutes::now() const { return deps_.clock ? deps_.clock() : std::chrono::system_clock::now(); }
log::Logger& BedrockRoutes::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

bedrock::ProfileOptions BedrockRoutes::profile_options() const {
  return {deps_.environ, deps_.bridge_secrets, nullptr};
}

std::pair<bedrock::Creds, std::optional<Refusal>> BedrockRoutes::bedrock_creds(const Context& ctx,
                                                                               const accounts::Account& a) const {
  if (!a.bedrock) return {{}, kLost};
  if (a.bedrock->auth == "profile") {
    auto checks = deps_.accounts->account_checks_now();
    auto profiles = checks.aws_profiles();
    if (std::find(profiles.begin(), profiles.end(), a.bedrock->profile) == profiles.end()) {
      return {{}, Refusal{409, "missing_profile", "That account's AWS profile is no longer in this Mac's AWS settings."}};
    }
    auto got = bedrock::profile_creds(ctx, checks.home(), a.bedrock->profile, profile_options());
    if (!got) return {{}, bedrock_fail(got.error())};
    return {*got, std::nullopt};
  }
  auto [secret, refusal] = deps_.accounts->account_secret(a);
  if (refusal) return {{}, refusal};
  return {bedrock_creds_from(a.bedrock->auth, secret), std::nullopt};
}

std::pair<std::vector<acp::Model>, std::optional<Refusal>> BedrockRoutes::bedrock_models(const Context& ctx,
                                                                                         const accounts::Account& a,
                                                                                         bool fresh) {
  if (!a.bedrock) return {{}, kLost};
  // The server's one models book: the phones' list, a thread's aliases and a model change all
  // see the same catalogue, and its read turns are the agents' own.
  std::shared_ptr<Starts> book = deps_.book ? deps_.book() : nullptr;
  const Starts::ModelsKey key{a.provider, a.id, Starts::kBedrockDir};
  auto kept = [&]() -> std::optional<std::vector<acp::Model>> {
    if (!book) return std::nullopt;
    if (auto seen = book->kept_models(key)) return std::move(seen->models);
    return std::nullopt;
  };
  if (!fresh) {
    if (auto k = kept()) return {std::move(*k), std::nullopt};
  }
  Starts::Ask turn;
  // A caller that waited for another's read of the same account takes what it left, or asks
  // once more.
  for (int asks = 0; book && asks < 2 && !turn.release; ++asks) {
    turn = book->ask_models(ctx, key);
    if (!turn.ok) return {{}, kBusy};
    if (turn.again) {
      if (auto k = kept()) return {std::move(*k), std::nullopt};
    }
  }
  if (book && !turn.release) return {{}, kBusy};
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{std::move(turn.release)};
  auto [creds, refusal] = bedrock_creds(ctx, a);
  if (refusal) return {{}, refusal};
  auto got = deps_.client.list(ctx, a.bedrock->region, creds);
  if (!got) {
    logger().info("bedrock", {{"result", "models not read"}, {"region", a.bedrock->region}, {"err", got.error()}});
    return {{}, bedrock_fail(got.error())};
  }
  std::vector<acp::Model> models;
  for (const auto& m : *got) models.push_back({m.id, m.name});
  if (book) book->keep_models(key, {now(), models, ""});
  return {models, std::nullopt};
}

void BedrockRoutes::forget_models(const std::string& id) {
  if (auto book = deps_.book ? deps_.book() : nullptr) book->forget_models(id);
}

std::vector<std::string> BedrockRoutes::bedrock_aliases(const Context& ctx, const accounts::Account& a,
                                                        std::vector<std::string> env) {
  if (!a.bedrock) return env;
  auto [models, refusal] = bedrock_models(ctx.with_timeout(kAliasWait), a, false);
  if (refusal) {
    logger().info("bedrock", {{"result", "aliases left to Claude Code"}, {"why", refusal->code}});
    return env;
  }
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  std::vector<std::string> add;
  for (auto& entry : bedrock::aliases(ids, a.bedrock->model)) {
    auto name = entry.substr(0, entry.find('=') + 1);
    bool set = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (!set) add.push_back(std::move(entry));
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

Result<Reply> BedrockRoutes::bedrock_models_get(const net::Request& r, const accounts::Account& a, bool fresh) {
  auto [models, refusal] = bedrock_models(r.ctx, a, fresh);
  if (refusal) return reject(*refusal);
  auto rows = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    nlohmann::ordered_json row{{"id", m.id}};
    if (!m.name.empty()) row["name"] = m.name;
    rows.push_back(std::move(row));
  }
  return Reply::json(200, nlohmann::ordered_json{{"models", rows}, {"current", a.bedrock ? a.bedrock->model : ""},
                                                  {"bedrock", true}});
}

void BedrockRoutes::companion_bedrock_models(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.accounts->accounts_local(w, r)) return;
  auto body = read_object(r, {.max = kModelsBodyMax});
  // Each text is "" when absent or null, a failure when of another type.
  Result<std::string> account, region, auth, profile, key, id, secret, token;
  if (body) {
    account = tolvo::json::strict_text(*body, "account");
    region = tolvo::json::strict_text(*body, "region");
    auth = tolvo::json::strict_text(*body, "auth");
    profile = tolvo::json::strict_text(*body, "profile");
    key = tolvo::json::strict_text(*body, "key");
    id = tolvo::json::strict_text(*body, "accessKeyId");
    secret = tolvo::json::strict_text(*body, "secretAccessKey");
    token = tolvo::json::strict_text(*body, "sessionToken");
  }
  if (!body || !account || !region || !auth || !profile || !key || !id || !secret || !token ||
      !tolvo::json::strict_text(*body, "model")) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  if (!account->empty()) return companion_account_models(w, r, *account, *region);
  auto refuse = [&](const Error& e) {
    auto inv = accounts::as_invalid(e);
    write_err(w, r, 400, "bad_request", inv ? std::string_view(inv->msg) : "Those settings cannot list models.");
  };
  auto cleaned = accounts::clean_bedrock(accounts::Bedrock{*region, "", *auth, *profile});
  if (!cleaned) return refuse(cleaned.error());
  bedrock::Creds creds;
  if (cleaned->auth == "profile") {
    auto checks = deps_.accounts->account_checks_now();
    auto profiles = checks.aws_profiles();
    if (std::find(profiles.begin(), profiles.end(), cleaned->profile) == profiles.end()) {
      return write_err(w, r, 400, "bad_request", "Pick a profile this Mac's AWS settings have.");
    }
    auto got = bedrock::profile_creds(r.ctx, checks.home(), cleaned->profile, profile_options());
    if (!got) return write_refusal(w, r, bedrock_fail(got.error()));
    creds = *got;
  } else {
    auto made = accounts::bedrock_secret(cleaned->auth, *key, accounts::AccessKeys{*id, *secret, *token});
    if (!made) return refuse(made.error());
    creds = bedrock_creds_from(cleaned->auth, *made);
  }
  auto list = deps_.client.list(r.ctx, cleaned->region, creds);
  if (!list) return write_refusal(w, r, bedrock_fail(list.error()));
  write_json(w, 200, companion_rows(*list));
}

void BedrockRoutes::companion_account_models(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                             const std::string& region) {
  std::optional<accounts::Account> a;
  if (accounts::valid_id(id)) a = deps_.store->get(id);
  if (!a) return write_err(w, r, 404, "not_found", "There is no such account.");
  if (a->kind != "bedrock" || !a->bedrock) {
    return write_err(w, r, 400, "bad_request", "Only an Amazon Bedrock account lists Bedrock's models.");
  }
  if (!region.empty()) {
    auto cleaned = accounts::clean_bedrock(accounts::Bedrock{region, "", a->bedrock->auth, a->bedrock->profile});
    if (!cleaned) return write_err(w, r, 400, "bad_request", "A region looks like us-east-1.");
    a->bedrock->region = cleaned->region;
  }
  auto [creds, refusal] = bedrock_creds(r.ctx, *a);
  if (refusal) return write_refusal(w, r, *refusal);
  auto list = deps_.client.list(r.ctx, a->bedrock->region, creds);
  if (!list) return write_refusal(w, r, bedrock_fail(list.error()));
  write_json(w, 200, companion_rows(*list));
}

void BedrockRoutes::companion_bedrock_settings(net::ResponseWriter& w, net::Request& r) {
  auto a = deps_.accounts->companion_account(w, r);
  if (!a) return;
  auto body = read_object(r, {.max = kSettingsBodyMax});
  Result<std::string> region, model;
  if (body) {
    region = tolvo::json::strict_text(*body, "region");
    model = tolvo::json::strict_text(*body, "model");
  }
  if (!body || !region || !model) return write_err(w, r, 400, "bad_request", "bad body");
  auto saved = deps_.store->set_bedrock(a->id, *region, *model);
  if (!saved) {
    const Error& e = saved.error();
    if (auto inv = accounts::as_invalid(e)) return write_err(w, r, 400, "bad_request", inv->msg);
    if (e.is(accounts::ErrNotFound)) return write_err(w, r, 404, "not_found", "There is no such account.");
    logger().warn("accounts", {{"result", "Bedrock settings not saved"}, {"err", e}});
    return write_err(w, r, 500, "accounts", "The account could not be saved on this computer.");
  }
  forget_models(a->id);
  logger().info("accounts", {{"result", "Bedrock settings saved"},
                             {"region", saved->bedrock ? saved->bedrock->region : std::string()}});
  auto row = deps_.accounts->account_row(*saved, deps_.accounts->account_checks_now(), now(), true);
  row["ok"] = true;
  write_json(w, 200, row);
}

accounts::Reading BedrockRoutes::usage_reading(const Context& ctx, const accounts::Signin& s) {
  using namespace std::chrono_literals;
  accounts::Reading r;
  std::optional<accounts::Account> a;
  if (deps_.store && !s.account.empty()) a = deps_.store->get(s.account);
  if (s.region.empty() || !a || a->kind != "bedrock") {
    r.note = "That account has lost its Amazon Bedrock settings.";
    return r;
  }
  auto limited = ctx.with_timeout(25s);
  auto [creds, refused] = bedrock_creds(limited, *a);
  if (refused) {
    r.note = refused->text.empty() ? "CloudWatch's Bedrock usage could not be read." : refused->text;
    return r;
  }
  auto use = deps_.client.usage(limited, s.region, creds);
  if (!use) {
    const auto* f = bedrock::failure_of(use.error());
    std::string msg = f ? f->msg : use.error().message();
    r.note = msg.empty() ? "CloudWatch's Bedrock usage could not be read." : msg;
    return r;
  }
  r.checked = now();
  r.scope = "CloudWatch counts all Amazon Bedrock use on this AWS account in " + s.region + ", not only Tolvo's.";
  auto add = [&r](const std::vector<bedrock::ModelUse>& span, const char* name) {
    for (const auto& m : span) {
      r.tallies.push_back({.span = name, .model = m.model, .name = m.name, .input = m.input, .output = m.output,
                           .invocations = m.invocations});
    }
  };
  add(use->day, "24 h");
  add(use->week, "7 days");
  return r;
}

}  // namespace tolvo::httpapi
