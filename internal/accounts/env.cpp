#include "internal/accounts/env.hpp"

#include <algorithm>

#include "internal/accounts/bedrock.hpp"

namespace tolvo::accounts {

std::vector<std::string> strip_auth(const std::vector<std::string>& environ, const Runtime& rt) {
  std::vector<std::string> out;
  auto listed = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const auto& entry : environ) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (listed(rt.bridge_secrets, name) || listed(kAuthVars, name)) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> env(const Account& a, std::string_view key) {
  std::vector<std::string> out;
  const std::string hv = home_var(a.provider), kv = key_var(a.provider);
  if (a.kind == "login") {
    if (!hv.empty() && !a.home.empty()) out.push_back(hv + "=" + a.home);
  } else if (a.kind == "token") {
    if (a.provider == "claude" && !key.empty()) out.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + std::string(key));
  } else if (a.kind == "apikey") {
    if (!kv.empty() && !key.empty()) out.push_back(kv + "=" + std::string(key));
    // A Claude key account never gets its folder: the key alone decides who it is.
    if ((a.provider == "codex" || a.provider == "grok" || a.provider == "gemini") && !a.home.empty())
      out.push_back(hv + "=" + a.home);
    if (a.provider == "cursor") out.push_back("AGENT_CLI_CREDENTIAL_STORE=memory");
  } else if (a.kind == "bedrock") {
    if (a.provider == "claude" && a.bedrock) out = bedrock_env(*a.bedrock, key);
  }
  return out;
}

std::vector<std::string> home_env(const Account& a) {
  if (a.kind != "login") return {};
  return env(a, {});
}

Result<LoginCommand> login(const Account& a) {
  if (a.kind == "token")
    return fail_invalid(
        "A copied Claude account signs in with its token. Copy it again from the computer it came from to renew "
        "it.");
  if (a.kind == "apikey") return fail_invalid("An API key account does not sign in. Give it a key instead.");
  if (a.kind == "bedrock")
    return fail_invalid(
        "An Amazon Bedrock account does not sign in here. It uses its AWS key, access keys or profile.");
  LoginCommand c;
  if (a.provider == "claude") {
    c.argv = {"claude", "auth", "login"};
  } else if (a.provider == "codex") {
    c.argv = {"codex", "login"};
  } else if (a.provider == "grok") {
    c.argv = {"grok", "login"};
  } else if (a.provider == "cursor") {
    c.argv = {"cursor-agent", "login"};
  } else if (a.provider == "gemini") {
    c.argv = {"gemini"};
  } else {
    return fail_invalid("This computer does not know how to sign in to " + a.provider + ".");
  }
  if (auto hv = home_var(a.provider); !hv.empty() && !a.home.empty()) c.env[hv] = a.home;
  return c;
}

}  // namespace tolvo::accounts
