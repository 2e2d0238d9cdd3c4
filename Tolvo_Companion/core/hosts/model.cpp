#include "Tolvo_Companion/core/hosts/model.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/hosts/strict.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace {
constexpr std::string_view kUnreached = "Could not reach that computer.";

json target_body(const CompanionHost& h) { return json{{"target", h.target}}; }

// The answer's steps, strictly: a member of another type makes the whole answer unreadable.
struct StepsAnswer {
  std::vector<std::string> steps{};
  std::optional<std::string> message{};
  std::optional<CompanionHost> host{};
  static Result<StepsAnswer> read(const json& v) {
    if (!v.is_object()) return fail("hosts: the answer is not an object");
    StepsAnswer a;
    a.steps = TRY(strict_key(v, "steps", strict_texts)).value_or(std::vector<std::string>{});
    a.message = TRY(strict_key<std::string>(v, "message"));
    if (auto it = v.find("host"); it != v.end() && !it->is_null()) a.host = TRY(CompanionHost::read(*it));
    return a;
  }
};

}  // namespace

Hosts::Hosts(Requests& requests) : requests_(requests) {}

void Hosts::remove_steps(const std::string& line) { std::erase(s_.steps, line); }

// The list.

Task<void> Hosts::refresh() {
  Task<Call> calling = requests_.call("/companion/hosts", std::nullopt, 8);
  Call sent = co_await calling;
  if (sent.status() != 200) co_return;
  json v = sent.json();
  if (!v.is_object()) co_return;
  auto hosts_it = v.find("hosts");
  auto ssh = required_key(v, "ssh", strict_texts);
  auto bridge = strict_key<std::string>(v, "bridge");
  if (hosts_it == v.end() || !hosts_it->is_array() || !ssh || !bridge) co_return;
  std::vector<CompanionHost> hosts;
  for (const auto& e : *hosts_it) {
    auto h = CompanionHost::read(e);
    if (!h) co_return;
    hosts.push_back(std::move(*h));
  }
  s_.hosts = std::move(hosts);
  s_.ssh_hosts.clear();
  for (auto& name : *ssh)
    if (std::none_of(s_.hosts.begin(), s_.hosts.end(), [&](const auto& h) { return h.target == name; }))
      s_.ssh_hosts.push_back(name);
  s_.bridge = bridge->value_or("");
  changed();
}

Task<void> Hosts::test(ComputerForm form) {
  s_.busy = true;
  clear_note();
  s_.found.reset();
  s_.steps.clear();
  changed();
  Task<Call> calling = requests_.call("/companion/hosts/test", form.body(), 90);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.note = std::string(kUnreached) + " " + sent.failure;
  } else if (sent.status() == 200) {
    auto f = ComputerFound::read(sent.json());
    if (f) s_.found = std::move(*f);
  } else {
    auto a = StepsAnswer::read(sent.json());
    s_.note = a && a->message ? *a->message : std::string(kUnreached);
  }
  s_.busy = false;
  changed();
}

Task<std::optional<CompanionHost>> Hosts::add(ComputerForm form) {
  s_.busy = true;
  clear_note();
  s_.steps = {"Connecting to " + form.address + "\u2026"};
  changed();
  Task<Call> calling = requests_.call("/companion/hosts/add", form.body(), 300);
  Call sent = co_await calling;
  std::optional<CompanionHost> added;
  if (!sent.answer) {
    s_.note = "Could not add " + form.address + ". " + sent.failure;
  } else {
    auto a = StepsAnswer::read(sent.json());
    s_.steps = a ? a->steps : std::vector<std::string>{};
    if (sent.status() == 200) {
      if (a && a->host)
        added = a->host;
      else
        s_.note = "The computer was added, but the bridge did not say how to reach it.";
    } else {
      s_.note = a && a->message ? *a->message : "Could not add " + form.address + ".";
    }
  }
  changed();
  Task<void> refreshing = refresh();
  co_await refreshing;
  s_.busy = false;
  changed();
  co_return added;
}

Task<void> Hosts::remove(CompanionHost host) {
  s_.busy = true;
  clear_note();
  changed();
  Task<Call> calling = requests_.call("/companion/hosts/remove", target_body(host), 60);
  Call sent = co_await calling;
  // A refusal (the bridge forgot the computer but could not clean it) says so under the list.
  if (!sent.answer) {
    s_.note = "The bridge did not answer.";
  } else if (sent.status() < 200 || sent.status() > 299) {
    if (auto m = sent.message()) s_.note = *m;
  }
  s_.note_of_remove = !s_.note.empty();
  s_.steps.clear();
  changed();
  Task<void> refreshing = refresh();
  co_await refreshing;
  s_.busy = false;
  changed();
}

Task<void> Hosts::update_bridge(CompanionHost host) {
  const std::string t = host.target;
  s_.working.insert(t);
  s_.host_note[t] = HostBridge::progress(host.name);
  changed();
  Task<Call> calling = requests_.call(std::string(HostBridge::path), target_body(host), 320);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.host_note[t] = "The bridge did not answer. Check says what is there now.";
    s_.working.erase(t);
    changed();
    co_return;
  }
  auto a = StepsAnswer::read(sent.json());
  std::string joined = a ? joined_with(a->steps, ". ") : "";
  if (sent.status() == 200) {
    s_.host_note[t] = joined;
  } else {
    std::string m = a && a->message ? *a->message : "The bridge there was not updated.";
    s_.host_note[t] = joined.empty() ? m : joined + ". " + m;
  }
  changed();
  Task<void> refreshing = refresh();
  co_await refreshing;
  s_.working.erase(t);
  changed();
}

namespace {
struct CheckAnswer {
  std::optional<std::string> docker{}, note{}, message{}, error{};
  std::optional<HostSandbox> sandbox{};
  std::vector<std::string> steps{};
  static Result<CheckAnswer> read(const json& v) {
    if (!v.is_object()) return fail("hosts: the answer is not an object");
    CheckAnswer a;
    a.docker = TRY(strict_key<std::string>(v, "docker"));
    a.note = TRY(strict_key<std::string>(v, "note"));
    a.message = TRY(strict_key<std::string>(v, "message"));
    a.error = TRY(strict_key<std::string>(v, "error"));
    a.steps = TRY(strict_key(v, "steps", strict_texts)).value_or(std::vector<std::string>{});
    if (auto it = v.find("sandbox"); it != v.end() && !it->is_null()) a.sandbox = TRY(HostSandbox::read(*it));
    return a;
  }
};
}  // namespace

Task<void> Hosts::check(CompanionHost host) {
  const std::string t = host.target;
  Task<Call> calling = requests_.call("/companion/hosts/check", target_body(host), 70);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.host_note[t] = std::string(kUnreached);
    changed();
    co_return;
  }
  auto a = CheckAnswer::read(sent.json());
  if (sent.status() != 200) {
    s_.host_note[t] = a && a->message ? *a->message : std::string(kUnreached);
    changed();
    co_return;
  }
  if (a && a->sandbox)
    s_.sandbox[t] = *a->sandbox;
  else
    s_.sandbox.erase(t);
  if (a && a->note) s_.host_note[t] = *a->note;
  changed();
  Task<void> refreshing = refresh();
  co_await refreshing;
}

// Docker and the sandbox desktop.

Task<void> Hosts::install_docker(CompanionHost host, std::string password) {
  const std::string t = host.target;
  s_.working.insert(t);
  s_.host_note[t] = host.docker && *host.docker == "stopped"
                        ? "Starting Docker's engine there\u2026"
                        : "Installing Docker there\u2026 The package manager may take a few minutes.";
  changed();
  json body = target_body(host);
  if (!password.empty()) body["password"] = password;
  // The password lives in this one request only.
  std::fill(password.begin(), password.end(), '\0');
  Task<Call> calling = requests_.call("/companion/hosts/docker", std::move(body), 1000);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.host_note[t] = std::string(kUnreached);
  } else {
    auto a = CheckAnswer::read(sent.json());
    if (sent.status() == 200) {
      s_.host_note[t] = a ? joined_with(a->steps, ". ") : "";
      changed();
      Task<void> checking = check(host);
      co_await checking;
    } else if (sent.status() == 401) {
      s_.host_note[t] = "";
      s_.sudo_for = host;
    } else {
      s_.host_note[t] = a && a->message ? *a->message : "Docker did not install.";
    }
  }
  s_.working.erase(t);
  changed();
}

// Agents and accounts there.

Task<std::optional<json>> Hosts::read_there(std::string path, std::string target, std::string fallback) {
  Task<Call> calling = requests_.call(path, json{{"target", target}}, 70);
  Call sent = co_await calling;
  json v = sent.json();
  if (sent.status() == 200 && v.is_object()) co_return v;
  s_.note = sent.answer ? sent.message().value_or(fallback) : std::string(kUnreached);
  changed();
  co_return std::nullopt;
}

Task<std::optional<HostAgentsThere>> Hosts::look_agents(std::string target) {
  Task<std::optional<json>> reading = read_there("/companion/hosts/agents/look", target, "Could not read the agents there.");
  std::optional<json> v = co_await reading;
  if (!v) co_return std::nullopt;
  co_return HostAgentsThere::read(*v);
}

Task<AgentInstall> Hosts::install_agents(std::string target, std::vector<std::string> names, std::string password) {
  s_.busy = true;
  clear_note();
  std::vector<std::string> titles;
  for (const auto& n : names) titles.push_back(HostAgent::title_of(n));
  const std::string line =
      "Installing " + joined_with(titles, ", ") + " there\u2026 Each downloads from its maker, which can take a few minutes.";
  s_.steps.push_back(line);
  changed();
  json body = AgentChoice::body(target, names, password);
  std::fill(password.begin(), password.end(), '\0');
  Task<Call> calling = requests_.call("/companion/hosts/agents", std::move(body), 2800);
  Call sent = co_await calling;
  AgentInstall out{AgentInstall::failed, {}};
  if (!sent.answer) {
    s_.note =
        "The bridge did not answer while the agents installed. Install agents\u2026 on the computer's card says what is "
        "there.";
  } else {
    json v = sent.json();
    std::optional<std::vector<std::string>> steps, packages;
    std::optional<std::string> msg;
    bool readable = v.is_object();
    if (readable) {
      auto st = strict_key(v, "steps", strict_texts);
      auto pk = strict_key(v, "packages", strict_texts);
      auto ms = strict_key<std::string>(v, "message");
      readable = st && pk && ms;
      if (readable) steps = *st, packages = *pk, msg = *ms;
    }
    remove_steps(line);
    if (readable && steps) s_.steps.insert(s_.steps.end(), steps->begin(), steps->end());
    if (sent.status() == 401) {
      out = {AgentInstall::needs_sudo, readable && packages ? *packages : std::vector<std::string>{}};
    } else if (sent.status() == 200) {
      out = {AgentInstall::done, {}};
    } else {
      s_.note = readable && msg ? *msg : "The agents did not install.";
    }
  }
  remove_steps(line);
  s_.busy = false;
  changed();
  co_return out;
}

Task<CopyOutcome> Hosts::copy_accounts(CompanionHost host, std::vector<std::string> ids,
                                       std::vector<CompanionAccount> accounts, bool replace) {
  s_.busy = true;
  clear_note();
  const std::string line =
      ids.size() == 1 ? "Copying the account there\u2026" : "Copying " + std::to_string(ids.size()) + " accounts there\u2026";
  s_.steps.push_back(line);
  changed();
  double timeout = 60.0 * double(ids.size()) + 60.0;
  Task<Call> calling = requests_.call("/companion/hosts/accounts", AccountCopy::body(host.target, ids, replace), timeout);
  Call sent = co_await calling;
  CopyOutcome out;
  json v = sent.json();
  if (!sent.answer) {
    s_.note = "The bridge did not answer.";
  } else if ((sent.status() == 200 || sent.status() == 409) && v.is_object()) {
    auto a = AccountCopy::Answer::read(v);
    remove_steps(line);
    s_.steps.insert(s_.steps.end(), a.steps.begin(), a.steps.end());
    out.results = a.results;
    if (sent.status() == 409) {
      out.ask = ReplaceAsk::from(a, host.target, host.name, accounts);
      // A refusal whose results cannot be read would otherwise copy nothing and say nothing.
      if (a.unreadable || (a.results.empty() && !out.ask))
        s_.note = sent.message().value_or("The accounts were not copied.");
    }
  } else {
    s_.note = sent.message().value_or("The accounts were not copied.");
  }
  remove_steps(line);
  s_.busy = false;
  changed();
  co_return out;
}

// Sign-ins there.

Task<std::optional<SignInTools>> Hosts::sign_in_tools(std::string target) {
  const std::string fallback = "That computer did not say what can sign in.";
  Task<std::optional<json>> reading = read_there("/companion/hosts/signin/tools", target, fallback);
  std::optional<json> v = co_await reading;
  if (!v) co_return std::nullopt;
  auto tools = v->find("tools");
  auto runs = v->find("signIns");
  bool ok = tools != v->end() && tools->is_array();
  SignInTools out;
  if (ok)
    for (const auto& e : *tools) {
      auto t = HostSignInTool::read(e);
      if (!t) {
        ok = false;
        break;
      }
      out.tools.push_back(std::move(*t));
    }
  if (ok && runs != v->end() && !runs->is_null()) {
    ok = runs->is_object();
    if (ok)
      for (const auto& [tool, st] : runs->items()) {
        if (!st.is_object()) {
          ok = false;
          break;
        }
        out.running[tool] = HostSignInState::read(st);
      }
  }
  if (ok) co_return out;
  s_.note = LocalRequest::message(v->dump()).value_or(fallback);
  changed();
  co_return std::nullopt;
}

Task<SignInCall> Hosts::sign_in_call(std::string path, std::string target, std::string tool,
                                     std::optional<std::string> code, double timeout_seconds) {
  Task<Call> calling = requests_.call(path, HostSignIn::body(target, tool, code), timeout_seconds);
  Call sent = co_await calling;
  if (!sent.answer) co_return SignInCall{std::nullopt, "The bridge did not answer."};
  json v = sent.json();
  if (sent.status() == 200 && v.is_object()) co_return SignInCall{HostSignInState::read(v), ""};
  co_return SignInCall{std::nullopt, sent.message().value_or("The sign-in did not start. Try again.")};
}

}  // namespace tolvo::companion
