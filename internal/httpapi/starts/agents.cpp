// The direct agents of this computer and their own sign-ins.
#include "internal/accounts/accounts.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/starts/text.hpp"

namespace tolvo::httpapi {

namespace {
constexpr auto kOwnFresh = std::chrono::seconds(15);
}

std::vector<Starts::AgentInfo> Starts::acp_agents() {
  std::vector<AgentInfo> out;
  if (!deps_.acp) return out;
  for (const auto& spec : acp::known()) {
    AgentInfo a{spec.name, !spec.command.empty() && acp_look_path(spec.command[0]).has_value(), std::nullopt};
    if (a.installed) {
      auto own = own_login(spec.name);
      if (own == accounts::Own::SignedIn) a.signed_in = true;
      if (own == accounts::Own::SignedOut) a.signed_in = false;
    }
    out.push_back(std::move(a));
  }
  return out;
}

nlohmann::ordered_json Starts::agent_json(const AgentInfo& a) {
  nlohmann::ordered_json j;
  j["name"] = a.name;
  j["installed"] = a.installed;
  j["options"] = nlohmann::ordered_json::array();
  j["runtime"] = "acp";
  if (a.signed_in) j["signedIn"] = *a.signed_in;
  return j;
}

bool Starts::signed_in_check(const std::string& provider) {
  auto spec = acp::find(provider);
  return spec && !spec->command.empty() && acp_look_path(spec->command[0]).has_value();
}

accounts::Own Starts::own_login(const std::string& agent) {
  Time at = now();
  {
    std::lock_guard lk(mu_);
    auto it = own_seen_.find(agent);
    if (it != own_seen_.end() && at >= it->second.at && at - it->second.at < kOwnFresh) return it->second.own;
  }
  accounts::Own own;
  if (deps_.own_check) {
    own = deps_.own_check(agent);
  } else {
    accounts::Checks c = deps_.checks.value_or(accounts::Checks{});
    if (!c.installed) c.installed = [this](const std::string& p) { return signed_in_check(p); };
    own = c.own(agent);
  }
  std::lock_guard lk(mu_);
  own_seen_[agent] = {at, own};
  return own;
}

Refusal Starts::own_signed_out(const std::string& agent) {
  size_t n = 0;
  if (deps_.accounts) {
    for (const auto& a : deps_.accounts->list()) n += a.provider == agent ? 1 : 0;
  }
  std::string hint = n == 0   ? "Sign in there once, or copy an account to it."
                     : n == 1 ? "Pick its account or sign in."
                              : "Pick one of its accounts or sign in.";
  return {409, "agent_signed_out", starts_text::title(agent) + " isn't signed in on this computer. " + hint};
}

const std::vector<std::string>* known_choices(std::string_view key) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kChoices = {
      {"codex/approval_policy", {"untrusted", "on-failure", "on-request", "never"}},
      {"codex/sandbox_mode", {"read-only", "workspace-write", "danger-full-access"}},
      {"gemini/approval_mode", {"default", "auto_edit", "yolo"}},
      {"pi/thinking", {"off", "low", "medium", "high"}},
      {"snipe/thinking", {"off", "low", "medium", "high"}},
  };
  auto it = kChoices.find(key);
  return it == kChoices.end() ? nullptr : &it->second;
}

}  // namespace tolvo::httpapi
