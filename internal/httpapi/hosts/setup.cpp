// The companion's routes for what runs on an added computer: Docker and the sandbox desktop,
// the agents' tools, and copies of this Mac's accounts.
#include <algorithm>
#include <set>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/copy.hpp"
#include "internal/accounts/text.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hosts/texts.hpp"
#include "internal/httpapi/reply.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kCheckWait = 60s;
constexpr auto kDockerWait = 960s;
constexpr auto kSandboxWait = 180s;
constexpr auto kLookWait = 60s;
constexpr auto kAgentsWait = 2700s;
constexpr auto kCopyWait = 300s;
constexpr size_t kMostAccounts = 32;

// A route's own text key; another type reads as empty.
std::string text_in(const json& j, const char* key) { return tolvo::json::string_or_empty(j, key); }

ordered steps_json(const hosts::Steps& steps) {
  ordered a = ordered::array();
  for (const auto& s : steps) a.push_back(s);
  return a;
}

ordered strings_json(const std::vector<std::string>& v) { return steps_json(v); }

ordered sandbox_json(const hosts::SandboxSetup& s) {
  ordered o = ordered::object();
  o["runtime"] = s.runtime;
  o["image"] = s.image;
  o["progress"] = s.progress;
  o["download"] = s.download;
  o["note"] = s.note;
  o["agents"] = ordered::object();
  for (const auto& [name, on] : s.agents) o["agents"][name] = on;
  return o;
}

ordered there_json(const hosts::AgentsThere& t) {
  ordered o = ordered::object();
  o["os"] = t.os;
  o["agents"] = strings_json(t.agents);
  o["node"] = t.node;
  o["sudoFree"] = t.sudo_free;
  return o;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool account_id(std::string_view id) { return id.size() == 8 && str::is_lower_hex(id); }

}  // namespace

// ---- Docker and the sandbox desktop ----

namespace {

// An error answer with its own keys besides the code and message.
Reply error_with(int status, const ordered& body) {
  Reply out = Reply::json(status, body);
  out.code = body.value("error", "");
  return out;
}

}  // namespace

Result<Reply> Hosts::companion_host_check(net::Request& r) {
  auto asked = TRY(host_ask(r));
  Context ctx = r.ctx.with_timeout(kCheckWait);
  auto docker = deps_.installer->check_docker(ctx, asked.target);
  if (!docker) {
    ctx.cancel();
    return reject(502, "unreachable", cut_message(docker.error().message(), 400));
  }
  ordered o = ordered::object();
  o["docker"] = *docker;
  if (auto v = deps_.installer->bridge_version(ctx, asked.target)) {
    o["version"] = *v == "0" ? std::string() : *v;
    o["older"] = hosts::older(*v, deps_.version);
  }
  if (*docker == "ready") {
    if (auto s = deps_.installer->sandbox(ctx, asked.target, "status")) {
      o["sandbox"] = sandbox_json(*s);
    } else {
      o["note"] = cut_message(s.error().message(), 300);
    }
  }
  ctx.cancel();
  return Reply::json(200, o);
}

Result<Reply> Hosts::companion_host_docker(net::Request& r) {
  auto asked = TRY(host_ask(r));
  std::string password = text_in(asked.body, "password");
  if (auto it = asked.body.find("password"); it != asked.body.end() && it->is_string()) {
    accounts::text::wipe(it->get_ref<std::string&>());
  }
  // The install outlives the companion's wait and ends with the bridge.
  Context ctx = deps_.base.with_timeout(kDockerWait);
  auto [steps, err] = deps_.installer->install_docker(ctx, asked.target, std::move(password));
  ctx.cancel();
  ordered o = ordered::object();
  if (err && err->is(hosts::ErrSudoPassword)) {
    o["error"] = "sudo_password";
    o["message"] = "sudo on that computer asks for the password.";
    o["steps"] = steps_json(steps);
    return error_with(401, o);
  }
  if (err) {
    logger().info("hosts", {{"docker", "install failed"}});
    o["error"] = "docker_failed";
    o["message"] = cut_message(err->message(), 600);
    o["steps"] = steps_json(steps);
    return error_with(502, o);
  }
  logger().info("hosts", {{"docker", "installed"}});
  o["docker"] = "ready";
  o["steps"] = steps_json(steps);
  return Reply::json(200, o);
}

Result<Reply> Hosts::companion_host_sandbox(net::Request& r) {
  auto asked = TRY(host_ask(r));
  std::string action = text_in(asked.body, "action");
  if (action != "build" && action != "tools" && action != "status") {
    return reject(400, "bad_request", "action is status, build or tools");
  }
  Context ctx = r.ctx.with_timeout(kSandboxWait);
  auto s = deps_.installer->sandbox(ctx, asked.target, action);
  ctx.cancel();
  if (!s) return reject(502, "sandbox", cut_message(s.error().message(), 400));
  ordered o = ordered::object();
  o["sandbox"] = sandbox_json(*s);
  return Reply::json(200, o);
}

// ---- agents ----

Result<Reply> Hosts::companion_host_agents_look(net::Request& r) {
  auto asked = TRY(host_ask(r));
  Context ctx = r.ctx.with_timeout(kLookWait);
  auto there = deps_.installer->look_agents(ctx, asked.target);
  ctx.cancel();
  if (!there) return reject(502, "unreachable", cut_message(there.error().message(), 400));
  return Reply::json(200, there_json(*there));
}

Result<Reply> Hosts::companion_host_agents(net::Request& r) {
  auto asked = TRY(host_ask(r));
  std::string password = text_in(asked.body, "password");
  if (auto it = asked.body.find("password"); it != asked.body.end() && it->is_string()) {
    accounts::text::wipe(it->get_ref<std::string&>());
  }
  std::vector<std::string> chosen;
  if (auto it = asked.body.find("agents"); it != asked.body.end() && it->is_array()) {
    for (const auto& v : *it) chosen.push_back(tolvo::json::string_or_empty(v));
  }
  const auto names = hosts::agent_names();
  for (const auto& c : chosen) {
    if (std::find(names.begin(), names.end(), c) == names.end()) {
      accounts::text::wipe(password);
      return reject(400, "bad_request", "agents names what to install: " + join(names, ", "));
    }
  }
  Context ctx = r.ctx.with_timeout(kAgentsWait);
  auto done = deps_.installer->install_agents(ctx, asked.target, chosen, std::move(password));
  ctx.cancel();
  ordered o = ordered::object();
  if (done.err) {
    if (auto* need = done.err->detail<hosts::SudoNeeded>()) {
      o["error"] = "sudo_password";
      o["message"] = "To install " + join(need->packages, ", ") + " there first, sudo asks for the password.";
      o["packages"] = strings_json(need->packages);
      o["steps"] = steps_json(done.steps);
      return error_with(401, o);
    }
    logger().info("hosts", {{"agents", "install failed"}});
    o["error"] = "agents_failed";
    o["message"] = cut_message(done.err->message(), 600);
  } else {
    logger().info("hosts", {{"agents", "installed"}});
  }
  o["steps"] = steps_json(done.steps);
  o["agents"] = strings_json(done.there.agents);
  o["node"] = done.there.node;
  return done.err ? error_with(502, o) : Reply::json(200, o);
}

// ---- account copies ----

Result<Reply> Hosts::companion_host_accounts(net::Request& r) {
  auto asked = TRY(host_ask(r));
  if (!deps_.accounts) return reject(503, "no_accounts", "This computer keeps no accounts.");
  std::vector<std::string> ids;
  if (auto it = asked.body.find("accounts"); it != asked.body.end() && it->is_array()) {
    for (const auto& v : *it) ids.push_back(tolvo::json::string_or_empty(v));
  }
  bool replace = false;
  if (auto it = asked.body.find("replace"); it != asked.body.end() && it->is_boolean()) replace = it->get<bool>();
  if (ids.empty() || ids.size() > kMostAccounts) return reject(400, "bad_request", "accounts names the accounts to copy.");
  auto h = deps_.installer->find(asked.target);
  std::string name = h && !h->name.empty() ? h->name : asked.target;
  Context ctx = deps_.base.with_timeout(kCopyWait);
  ordered steps = ordered::array(), results = ordered::array();
  std::optional<std::string> waits;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto [row, line] = copy_to_host(ctx, asked.target, name, id, replace);
    if (!waits && row.value("code", "") == "replaces_login") waits = row.value("message", "");
    results.push_back(std::move(row));
    steps.push_back(std::move(line));
  }
  ctx.cancel();
  ordered o = ordered::object();
  if (waits) {
    o["error"] = "replaces_login";
    o["message"] = *waits;
  }
  o["steps"] = std::move(steps);
  o["results"] = std::move(results);
  return waits ? error_with(409, o) : Reply::json(200, o);
}

std::pair<ordered, std::string> Hosts::copy_to_host(const Context& ctx, const std::string& target,
                                                    const std::string& name, const std::string& id,
                                                    bool replace) const {
  ordered row = ordered::object();
  row["id"] = id;
  row["copied"] = false;
  std::optional<accounts::Account> a;
  if (account_id(id)) a = deps_.accounts->get(id);
  if (!a) {
    row["code"] = "not_found";
    row["message"] = "There is no such account.";
    return {row, "No account " + cut_message(id, 16) + " on this Mac"};
  }
  row["label"] = a->label;
  row["provider"] = a->provider;
  const std::string title = accounts::title(a->provider);
  const std::string named = a->label + " (" + title + ")";
  accounts::Checks checks = deps_.checks ? deps_.checks() : accounts::Checks{};
  auto not_read = [&] {
    row["code"] = "accounts";
    row["message"] = "The account could not be read on this Mac.";
    return std::pair{row, named + " was not copied: it could not be read on this Mac"};
  };
  auto bundle = deps_.accounts->bundle(*a, checks);
  if (!bundle) {
    if (const Refusal* no = accounts::as_refused(bundle.error())) {
      row["code"] = no->code;
      row["message"] = no->text;
      return {row, named + " was not copied: " + no->text};
    }
    return not_read();
  }
  const std::string kind = bundle->kind;
  auto plain = bundle_plain(*bundle);
  if (!plain) return not_read();
  auto taken = deps_.installer->take_account(ctx, target, *plain, replace);
  accounts::text::wipe(*plain);
  if (!taken && taken.error().is(hosts::ErrReplacesLogin)) {
    logger().info("hosts", {{"accounts", "copy waits to replace a sign-in"}, {"provider", a->provider}});
    row["code"] = "replaces_login";
    row["message"] = "This replaces the " + title + " sign-in on " + name + ".";
    return {row, named + " waits: it replaces the " + title + " sign-in on " + name};
  }
  if (!taken) {
    logger().info("hosts", {{"accounts", "copy failed"}, {"provider", a->provider}});
    row["code"] = "copy_failed";
    row["message"] = cut_message(taken.error().message(), 400);
    return {row, named + " was not copied: " + cut_message(taken.error().message(), 300)};
  }
  logger().info("hosts", {{"accounts", "copied"}, {"provider", a->provider}, {"kind", kind}});
  row["copied"] = true;
  row["as"] = taken->label;
  std::string line = "Copied " + named + " to " + name;
  if (taken->label != a->label) line += ", as " + taken->label;
  return {row, line};
}

}  // namespace tolvo::httpapi
