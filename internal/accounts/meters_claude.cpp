// The Claude plan meter: Anthropic's OAuth usage windows, for a Claude Code login or a copied
// token.
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::accounts {

namespace ch = std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnused = "Anthropic did not say how much is used.";

// The meter of one window, or none when it has no usable share.
void add_window(Reading& r, const nlohmann::json& body, const char* key, const char* name) {
  auto w = body.find(key);
  if (w == body.end() || !w->is_object()) return;
  auto u = w->find("utilization");
  if (u == w->end() || !u->is_number()) return;
  double used = u->get<double>();
  if (!std::isfinite(used) || used < 0) return;
  Meter m{.name = name, .used_percent = used};
  if (auto at = w->find("resets_at"); at != w->end() && at->is_string()) {
    if (auto t = timefmt::parse_rfc3339(at->get<std::string>())) m.resets_at = *t;
  }
  r.meters.push_back(std::move(m));
}

}  // namespace

Result<std::string> keychain_secret(const Context& ctx, const std::string& service) {
  proc::Spec spec{.argv = {"/usr/bin/security", "find-generic-password", "-s", service, "-w"},
                  .err = proc::Stdio::Null};
  auto out = proc::run(ctx.with_timeout(ch::seconds(5)), spec);
  if (!out || !out->exit.ok()) {
    if (out) text::wipe(out->out);
    return fail(Error("accounts: no such Keychain item"));
  }
  std::string secret(str::trim(out->out));
  text::wipe(out->out);
  return secret;
}

std::string claude_plan(std::string_view subscription, std::string_view tier) {
  std::string sub = str::lower(str::trim(subscription));
  if (sub == "max") {
    std::string t = str::lower(tier);
    for (const char* x : {"20x", "5x"})
      if (t.find(x) != std::string::npos) return std::string("max ") + x;
  }
  return text::first_points(sub, 40);
}

Reading Meters::read_claude(const Context& ctx, const std::string& home) {
  Reading r;
  Result<std::string> creds = std::string();
  if (on_mac()) {
    creds = keychain ? keychain(ctx, claude_service(home)) : keychain_secret(ctx, claude_service(home));
  } else {
    fs::path dir = home.empty() ? fs::path(home_dir()) / ".claude" : fs::path(home);
    creds = read_login((dir / ".credentials.json").string());
  }
  if (!creds || creds->empty()) {
    if (creds) text::wipe(*creds);
    r.note = "Claude is not signed in on the Mac.";
    return r;
  }
  auto j = nlohmann::json::parse(*creds, nullptr, false);
  text::wipe(*creds);
  const nlohmann::json* oauth = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("claudeAiOauth"); it != j.end() && it->is_object()) oauth = &*it;
  }
  std::string token;
  if (oauth) token = json::string_or_empty(*oauth, "accessToken");
  if (token.empty()) {
    if (j.is_object()) j.clear();
    r.note = "Claude is not signed in with a plan on the Mac.";
    return r;
  }
  r.plan = claude_plan(json::string_or_empty(*oauth, "subscriptionType"), json::string_or_empty(*oauth, "rateLimitTier"));
  double expires = 0;
  if (auto e = oauth->find("expiresAt"); e != oauth->end() && e->is_number()) expires = e->get<double>();
  j.clear();
  if (expires > 0 && timefmt::unix_millis(now()) >= int64_t(expires)) {
    text::wipe(token);
    r.note = "Claude renews its sign-in when it next runs.";
    return r;
  }
  r = ask_claude(ctx, token, std::move(r), false);
  text::wipe(token);
  return r;
}

Reading Meters::read_claude_token(const Context& ctx, const Signin& s) {
  Reading r;
  auto token = s.secret ? s.secret() : Result<std::string>(fail(Error("accounts: no token")));
  if (!token || token->empty()) {
    r.note = "That account's token is gone. Copy it here again.";
    return r;
  }
  r = ask_claude(ctx, *token, std::move(r), true);
  text::wipe(*token);
  return r;
}

Reading Meters::ask_claude(const Context& ctx, const std::string& token, Reading r, bool copied) {
  std::string origin = claude_base.empty() ? kClaudeApi : claude_base;
  if (origin.ends_with('/')) origin.pop_back();
  net::ClientRequest req;
  req.url = origin + "/api/oauth/usage";
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("anthropic-beta", "oauth-2025-04-20");
  req.headers.set("Accept", "application/json");
  Answer a = ask(ctx.with_timeout(ch::seconds(15)), std::move(req));
  if (a.err) {
    r.note = "Could not reach Anthropic.";
    return r;
  }
  if (a.status == 403 && copied) {
    r.note = "No plan meter: Anthropic doesn't show the plan to a token that may only run Claude.";
  } else if (a.status == 401 && copied) {
    r.note = "Anthropic did not take this token. Copy it here again.";
  } else if (a.status == 401 || a.status == 403) {
    r.note = "Anthropic did not take Claude's sign-in. Sign in again on the Mac.";
  } else if (a.status == 429) {
    r.note = "Anthropic asked the Mac to wait. Try again later.";
  } else if (a.status != 200) {
    r.note = kUnused;
  }
  if (!r.note.empty()) return r;
  auto body = nlohmann::json::parse(a.body, nullptr, false);
  if (!body.is_object()) {
    r.note = kUnused;
    return r;
  }
  r.checked = now();
  add_window(r, body, "five_hour", "5-hour");
  add_window(r, body, "seven_day", "Week");
  add_window(r, body, "seven_day_opus", "Week \u00b7 Opus");
  add_window(r, body, "seven_day_sonnet", "Week \u00b7 Sonnet");
  if (r.meters.empty()) r.note = kUnused;
  return r;
}

}  // namespace tolvo::accounts
