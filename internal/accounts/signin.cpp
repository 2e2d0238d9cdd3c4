#include "internal/accounts/signin.hpp"

#include <algorithm>

#include "internal/accounts/env.hpp"

namespace tolvo::accounts {

namespace {

std::shared_ptr<const RE2> pattern(const char* re) { return std::make_shared<const RE2>(re); }

Error no_sign_in(std::string msg) {
  std::string text = msg;
  return Error::with_detail<NoSignIn>(std::move(text), NoSignIn{std::move(msg)});
}

}  // namespace

Result<Flow> sign_in_flow(const Account& a) {
  auto cmd = login(a);
  if (!cmd) return fail(no_sign_in(cmd.error().message()));
  static const auto claude_refused = pattern("(?i)invalid code");
  static const auto codex_code = pattern("(?i)one-time code");
  static const auto grok_code = pattern("(?i)(enter|confirm) this code");
  static const auto gemini_refused = pattern("(?i)failed to authenticate with");
  if (a.provider == "claude")
    return Flow{{"claude", "auth", "login"}, {"anthropic.com", "claude.ai", "claude.com"}, nullptr, true, claude_refused};
  if (a.provider == "codex")
    return Flow{{"codex", "login", "--device-auth"}, {"openai.com", "chatgpt.com"}, codex_code, false, nullptr};
  if (a.provider == "grok")
    return Flow{{"grok", "login", "--device-auth"}, {"x.ai", "grok.com"}, grok_code, false, nullptr};
  if (a.provider == "cursor") return Flow{{"cursor-agent", "login"}, {"cursor.com", "cursor.sh"}, nullptr, false, nullptr};
  if (a.provider == "gemini")
    return Flow{{"gemini", "--list-extensions"}, {"accounts.google.com"}, nullptr, true, gemini_refused};
  return fail(no_sign_in("This computer does not know how to sign in to " + a.provider + "."));
}

std::vector<std::string> sign_in_env(const Account& a, const std::vector<std::string>& environ, const Runtime& rt) {
  static const std::vector<std::string> kSetHere = {"BROWSER", "NO_OPEN_BROWSER", "NO_BROWSER", "TERM",
                                                    "GEMINI_CLI_AUTH_OVERRIDE", "CI", "GITHUB_ACTIONS"};
  std::vector<std::string> out;
  for (auto& entry : strip_auth(environ, rt)) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(kSetHere.begin(), kSetHere.end(), name) == kSetHere.end()) out.push_back(std::move(entry));
  }
  if (auto cmd = login(a)) {
    for (const auto& var : kHomeVars)
      if (auto it = cmd->env.find(var); it != cmd->env.end()) out.push_back(var + "=" + it->second);
  }
  // No browser opens on this computer: the link goes to the phone.
  for (const char* e : {"BROWSER=true", "NO_OPEN_BROWSER=1", "TERM=xterm-256color"}) out.emplace_back(e);
  if (a.provider == "gemini") {
    out.emplace_back("NO_BROWSER=true");
    out.emplace_back("GEMINI_CLI_AUTH_OVERRIDE=oauth-personal");
  }
  return out;
}

}  // namespace tolvo::accounts
