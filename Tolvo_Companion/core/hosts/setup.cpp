#include "Tolvo_Companion/core/hosts/setup.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/accounts/account_words.hpp"
#include "Tolvo_Companion/core/hosts/strict.hpp"
#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace {
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// key's list of texts; empty when it is missing or holds anything but texts.
std::vector<std::string> all_texts(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end()) return {};
  auto r = strict_texts(*it);
  return r ? std::move(*r) : std::vector<std::string>{};
}

// The host part of an address ("https://nodejs.org/dist" gives "nodejs.org").
std::string host_of(std::string_view url) {
  auto at = url.find("://");
  if (at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find('/')));
}
}  // namespace

const std::vector<HostAgent>& HostAgent::all() {
  // The addresses are the bridge's own settings' defaults: the texts name what it fetches.
  static const std::vector<HostAgent> agents = [] {
    const hosts::AgentSources src;
    return std::vector<HostAgent>{
        {"claude", "Claude Code", "Installs with Anthropic's own installer, curl -fsSL " + src.claude + " | bash, into ~/.local/bin."},
        {"codex", "Codex", "Installs with OpenAI's own installer, curl -fsSL " + src.codex + " | sh, into ~/.local/bin."},
        {"grok", "Grok", "Installs with xAI's own installer, curl -fsSL " + src.grok + " | bash, into ~/.grok/bin."},
        {"cursor", "Cursor",
         "Installs Cursor's agent with Cursor's own installer, curl " + src.cursor + " -fsS | bash, into ~/.local/bin."},
        {"gemini", "Gemini", "Installs Google's @google/gemini-cli package with npm, into ~/.npm-global."},
    };
  }();
  return agents;
}

const HostAgent& HostAgent::node() {
  static const HostAgent n = [] {
    const hosts::AgentSources src;
    return HostAgent{"node", "Node.js",
                     "The current long-term-support Node.js from " + src.node_dist + ", checked against " +
                         host_of(src.node_dist) +
                         "'s published checksums, which guards against a corrupted download, into ~/.local/node. "
                         "Claude's and Codex's threads start their adapters with npx, and Gemini installs with npm."};
  }();
  return n;
}

const std::set<std::string>& HostAgent::need_node() {
  static const std::set<std::string> s{"claude", "codex", "gemini"};
  return s;
}

std::string HostAgent::title_of(std::string_view name) {
  for (const auto& a : all())
    if (a.name == name) return a.title;
  if (node().name == name) return node().title;
  return AccountProvider::name(name);
}

HostAgentsThere HostAgentsThere::read(const json& v) {
  HostAgentsThere t;
  t.os = loose<std::string>(v, "os");
  t.agents = all_texts(v, "agents");
  t.node = loose<bool>(v, "node").value_or(false);
  return t;
}

bool AgentChoice::installs(const std::optional<std::string>& os) { return os && (*os == "linux" || *os == "darwin"); }

std::vector<HostAgent> AgentChoice::missing(const HostAgentsThere& there) {
  std::vector<HostAgent> out;
  for (const auto& a : HostAgent::all())
    if (!has(there.agents, a.name)) out.push_back(a);
  return out;
}

bool AgentChoice::node_comes(const std::set<std::string>& chosen, const HostAgentsThere& there) {
  if (there.node) return false;
  for (const auto& n : chosen)
    if (!has(there.agents, n) && HostAgent::need_node().contains(n)) return true;
  return false;
}

std::vector<std::string> AgentChoice::request(const std::set<std::string>& chosen, const HostAgentsThere& there) {
  std::vector<std::string> out;
  for (const auto& a : missing(there))
    if (chosen.contains(a.name)) out.push_back(a.name);
  if (there.node) return out;
  if (chosen.contains("node") || node_comes(chosen, there)) out.insert(out.begin(), "node");
  return out;
}

std::string AgentChoice::line(const HostAgentsThere& there) {
  std::vector<std::string> titles;
  for (const auto& a : HostAgent::all())
    if (has(there.agents, a.name)) titles.push_back(a.title);
  if (titles.empty()) return "No coding agents there yet.";
  return "Agents there: " + joined_with(titles, ", ") + ".";
}

json AgentChoice::body(std::string_view target, const std::vector<std::string>& names, std::string_view password) {
  json b = {{"target", target}, {"agents", names}};
  if (!password.empty()) b["password"] = password;
  return b;
}

tolvo::Result<AccountCopy::Result> AccountCopy::Result::read(const json& v) {
  auto id = loose<std::string>(v, "id");
  if (!id) return fail("hosts: a copy result without an id");
  return Result{*id, loose<bool>(v, "copied").value_or(false), loose<std::string>(v, "code"),
                loose<std::string>(v, "message")};
}

AccountCopy::Answer AccountCopy::Answer::read(const json& v) {
  Answer a;
  a.steps = all_texts(v, "steps");
  a.message = loose<std::string>(v, "message");
  if (v.is_object()) {
    auto it = v.find("results");
    if (it != v.end() && it->is_array()) {
      for (const auto& e : *it) {
        auto r = Result::read(e);
        if (!r) {
          a.results.clear();
          a.unreadable = true;
          break;
        }
        a.results.push_back(std::move(*r));
      }
    } else if (it != v.end() && !it->is_null()) {
      a.unreadable = true;
    }
  }
  return a;
}

std::vector<std::string> AccountCopy::Answer::waiting() const {
  std::vector<std::string> out;
  for (const auto& r : results)
    if (r.waits_to_replace()) out.push_back(r.id);
  return out;
}

bool AccountCopy::needs_token(const CompanionAccount& account) {
  return PortableToken::applies(account) && !account.portable;
}

std::vector<CompanionAccount> AccountCopy::choosable(const std::vector<CompanionAccount>& accounts) {
  std::vector<CompanionAccount> out;
  for (const auto& a : accounts)
    if (!needs_token(a)) out.push_back(a);
  return out;
}

std::string AccountCopy::line(const CompanionAccount& a) {
  return joined({a.label, AccountProvider::name(a.provider), AccountWords::kind_line(a)});
}

std::vector<std::string> AccountCopy::request(const std::set<std::string>& chosen,
                                              const std::vector<CompanionAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : choosable(accounts))
    if (chosen.contains(a.id)) out.push_back(a.id);
  return out;
}

json AccountCopy::body(std::string_view target, const std::vector<std::string>& ids, bool replace) {
  json b = {{"target", target}, {"accounts", ids}};
  if (replace) b["replace"] = true;
  return b;
}

std::optional<std::string> AccountCopy::shared(const CompanionAccount& a) {
  if (a.kind != "login") return std::nullopt;
  const std::string& p = a.provider;
  if (p != "codex" && p != "grok" && p != "cursor" && p != "gemini") return std::nullopt;
  std::string note = "Both computers then share this sign-in. If " + AccountProvider::name(p) +
                     " renews it on one, the other may need to sign in again; signing it in again on that computer "
                     "fixes that.";
  if (p == "cursor")
    note += " Cursor has one sign-in for each user of a computer, so this becomes the other computer's Cursor sign-in.";
  return note;
}

std::vector<std::string> AccountCopy::shared_notes(const std::set<std::string>& chosen,
                                                   const std::vector<CompanionAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) {
    if (!chosen.contains(a.id)) continue;
    auto n = shared(a);
    if (n && !has(out, *n)) out.push_back(*n);
  }
  return out;
}

std::string AccountCopy::replaces(std::string_view provider, std::string_view computer) {
  return "This replaces the " + AccountProvider::name(provider) + " sign-in on " + std::string(computer) + ".";
}

std::string ReplaceAsk::id() const { return target + "|" + joined_with(ids, ","); }

std::optional<ReplaceAsk> ReplaceAsk::from(const AccountCopy::Answer& answer, std::string_view target,
                                           std::string_view computer, const std::vector<CompanionAccount>& accounts) {
  auto waiting = answer.waiting();
  if (waiting.empty()) return std::nullopt;
  std::string question(str::trim(answer.message.value_or("")));
  if (question.empty()) {
    std::string provider = "cursor";
    for (const auto& a : accounts)
      if (a.id == waiting.front()) {
        provider = a.provider;
        break;
      }
    question = AccountCopy::replaces(provider, computer);
  }
  return ReplaceAsk{std::string(target), waiting, question};
}

std::string SudoPurpose::why(std::string_view user) const {
  const std::string u(user);
  if (kind == agents)
    return "The agents' installers need " + (packages.empty() ? std::string("a few tools") : joined_with(packages, ", ")) +
           ", which the computer's package manager installs as root. Type " + u +
           "'s password for sudo. It is used once for that and is not saved. The agents themselves install as " + u +
           ", without sudo.";
  return "Installing Docker needs administrator rights there. Type " + u +
         "'s password for sudo. It is used once to install Docker and is not saved. That user joins the docker group, "
         "which lets its programs, agents among them, act as root there without a password.";
}

std::string new_uuid() {
  std::string b = crypto::random_bytes(16);
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  std::string h = crypto::hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

SudoAsk::SudoAsk(CompanionHost h, SudoPurpose p, std::vector<std::string> a, std::vector<std::string> c)
    : id(new_uuid()), host(std::move(h)), purpose(std::move(p)), agents(std::move(a)), accounts(std::move(c)) {}

}  // namespace tolvo::companion
