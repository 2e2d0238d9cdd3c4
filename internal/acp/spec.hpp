#pragma once
// Launch specs: how to start an agent, and the two display forms a thread keeps of one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::acp {

struct Spec {
  std::string name;                  // the agent's short name, for messages
  std::vector<std::string> command;  // the program, then its arguments
  std::vector<std::string> env;      // "NAME=value" entries added to the agent's environment
  std::vector<std::string> unset;    // names removed from the environment it inherits
};

// Only the name and the command are ever written; the environment can hold an account's keys.
template <class J>
void to_json(J& j, const Spec& s) {
  j = J::object();
  j["name"] = s.name;
  j["command"] = s.command;
}
template <class J>
void from_json(const J& j, Spec& s) {
  s.name = j.value("name", std::string());
  s.command = j.value("command", std::vector<std::string>());
}

// The five known agents, as a new list on every call.
std::vector<Spec> known();
// The known spec named exactly name, or nullopt.
std::optional<Spec> find(std::string_view name);

// Whether a variable or option name looks like it holds a secret ("--api-key", "GITHUB_TOKEN").
bool secret_name(std::string_view name);
// The command line for display, with the values of secret-looking options shown as "<hidden>".
std::vector<std::string> shown_command(const std::vector<std::string>& argv);
// The names (never the values) of "NAME=value" entries, each once, in first-seen order.
std::vector<std::string> env_names(const std::vector<std::string>& env);

}  // namespace tolvo::acp
