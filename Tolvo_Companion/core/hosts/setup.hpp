#pragma once
// The records and words of setting a computer up: the agents the companion installs there,
// what a computer already has, the install and copy requests and their answers, the replace
// question, sudo's purpose and one pending ask. Plain values and pure functions.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/hosts/records.hpp"

namespace tolvo::companion {

struct HostAgent {
  std::string name{};
  std::string title{};
  std::string how{};
  bool operator==(const HostAgent&) const = default;

  // The five agents, in the order of every list made from them.
  static const std::vector<HostAgent>& all();
  static const HostAgent& node();
  static const std::set<std::string>& need_node();
  // The title of one of the five or of Node.js, else the provider's display name.
  static std::string title_of(std::string_view name);
};

struct HostAgentsThere {
  std::optional<std::string> os{};
  std::vector<std::string> agents{};
  bool node = false;
  // Lenient: missing, null or mistyped keys fall back.
  static HostAgentsThere read(const nlohmann::json& v);
  bool operator==(const HostAgentsThere&) const = default;
};

namespace AgentChoice {
bool installs(const std::optional<std::string>& os);
std::vector<HostAgent> missing(const HostAgentsThere& there);
bool node_comes(const std::set<std::string>& chosen, const HostAgentsThere& there);
std::vector<std::string> request(const std::set<std::string>& chosen, const HostAgentsThere& there);
std::string line(const HostAgentsThere& there);
nlohmann::json body(std::string_view target, const std::vector<std::string>& names, std::string_view password);
}  // namespace AgentChoice

namespace AccountCopy {
struct Result {
  std::string id{};
  bool copied = false;
  std::optional<std::string> code{};
  std::optional<std::string> message{};
  static tolvo::Result<Result> read(const nlohmann::json& v);
  bool needs_token() const { return code && *code == "needs_token"; }
  bool waits_to_replace() const { return code && *code == "replaces_login"; }
  bool operator==(const Result&) const = default;
};
struct Answer {
  std::vector<std::string> steps{};
  std::vector<Result> results{};
  std::optional<std::string> message{};
  // The list was there but one of its elements could not be read (results is then empty).
  bool unreadable = false;
  static Answer read(const nlohmann::json& v);
  std::vector<std::string> waiting() const;
};
inline constexpr std::string_view replace = "Replace";
bool needs_token(const CompanionAccount& account);
std::vector<CompanionAccount> choosable(const std::vector<CompanionAccount>& accounts);
std::string line(const CompanionAccount& account);
std::vector<std::string> request(const std::set<std::string>& chosen, const std::vector<CompanionAccount>& accounts);
nlohmann::json body(std::string_view target, const std::vector<std::string>& ids, bool replace);
std::optional<std::string> shared(const CompanionAccount& account);
std::vector<std::string> shared_notes(const std::set<std::string>& chosen, const std::vector<CompanionAccount>& accounts);
std::string replaces(std::string_view provider, std::string_view computer);
}  // namespace AccountCopy

struct ReplaceAsk {
  std::string target{};
  std::vector<std::string> ids{};
  std::string question{};
  std::string id() const;
  static std::optional<ReplaceAsk> from(const AccountCopy::Answer& answer, std::string_view target,
                                        std::string_view computer, const std::vector<CompanionAccount>& accounts);
  bool operator==(const ReplaceAsk&) const = default;
};

namespace ReplaceWords {
inline constexpr std::string_view message =
    "Nothing was copied for it yet. Replace takes the sign-in there off that computer and puts this one in its place.";
}

struct SudoPurpose {
  enum Kind { agents, docker };
  Kind kind = docker;
  std::vector<std::string> packages{};
  static SudoPurpose for_agents(std::vector<std::string> packages) { return {agents, std::move(packages)}; }
  static SudoPurpose for_docker() { return {docker, {}}; }
  std::string why(std::string_view user) const;
  std::string_view button() const { return kind == agents ? "Install" : "Install Docker"; }
  bool operator==(const SudoPurpose&) const = default;
};

struct SudoAsk {
  std::string id{};  // a new UUID for each ask
  CompanionHost host{};
  SudoPurpose purpose{};
  std::vector<std::string> agents{};
  std::vector<std::string> accounts{};
  SudoAsk(CompanionHost host, SudoPurpose purpose, std::vector<std::string> agents, std::vector<std::string> accounts);
};

struct AgentInstall {
  enum Kind { needs_sudo, done, failed };
  Kind kind = failed;
  std::vector<std::string> packages{};  // for needs_sudo
  bool operator==(const AgentInstall&) const = default;
};

struct HostSetup {
  enum class Part { agents, accounts };
  CompanionHost host{};
  Part part = Part::agents;
  std::string id() const { return host.target + "|" + (part == Part::agents ? "agents" : "accounts"); }
};

// A random version-4 UUID in its usual text form.
std::string new_uuid();

}  // namespace tolvo::companion
