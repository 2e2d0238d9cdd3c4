#include "internal/acp/spec.hpp"

#include <unordered_set>

#include "lib/base/strings.hpp"

namespace tolvo::acp {

namespace {

constexpr std::string_view kSecretWords[] = {"key", "token", "secret", "password", "passwd", "credential", "bearer", "cookie"};
constexpr std::string_view kHidden = "<hidden>";

// An option whose next argument is its value and that value must not be shown.
bool hides_value(std::string_view arg) {
  return arg.starts_with('-') && arg.find('=') == std::string_view::npos && secret_name(arg);
}

}  // namespace

std::vector<Spec> known() {
  return {
      {"claude", {"npx", "-y", "@agentclientprotocol/claude-agent-acp"}, {}, {}},
      {"codex", {"npx", "-y", "@agentclientprotocol/codex-acp"}, {}, {}},
      {"gemini", {"gemini", "--acp"}, {}, {}},
      {"grok", {"grok", "agent", "stdio"}, {}, {}},
      {"cursor", {"cursor-agent", "acp"}, {}, {}},
  };
}

std::optional<Spec> find(std::string_view name) {
  for (auto& s : known())
    if (s.name == name) return s;
  return std::nullopt;
}

bool secret_name(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  std::string lower = str::lower(name);
  for (auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> shown_command(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool hide_next = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (i == 0) {
      out.push_back(a);
      continue;
    }
    if (hide_next && (a.empty() || !a.starts_with('-'))) {
      out.emplace_back(kHidden);
      hide_next = false;  // a hidden value never hides the next one
      continue;
    }
    if (auto eq = a.find('='); eq != std::string::npos && secret_name(std::string_view(a).substr(0, eq))) {
      out.push_back(a.substr(0, eq) + "=" + std::string(kHidden));
    } else {
      out.push_back(a);
    }
    hide_next = hides_value(a);
  }
  return out;
}

std::vector<std::string> env_names(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace tolvo::acp
