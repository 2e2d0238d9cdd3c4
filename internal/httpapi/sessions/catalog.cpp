// What a phone needs to start a thread: the projects and harnesses, one agent's models, and
// the agent catalogue of both runtimes with the options a desktop-app session may take.
#include <algorithm>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kListWait{10'000};
constexpr milliseconds kModelsWait{15'000};
constexpr auto kCatalogLife = std::chrono::seconds(60);

bool known_toggle(std::string_view key) {
  return key == "dangerously_skip_permissions" || key == "dangerously_bypass_approvals_and_sandbox" ||
         key == "web_search" || key == "yolo" || key == "force";
}

std::vector<json> harness_objects(const json& reply) {
  std::vector<json> out;
  auto it = reply.find("harnesses");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& h : *it) {
    if (h.is_object()) out.push_back(h);
  }
  return out;
}

bool installed(const json& h) {
  auto it = h.find("installed");
  return it != h.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool danger_name(std::string_view key) { return key.starts_with("danger") || key == "yolo" || key == "force"; }

nlohmann::ordered_json to_json(const AgentOption& o) {
  nlohmann::ordered_json j;
  j["key"] = o.key;
  j["kind"] = o.kind;
  if (!o.choices.empty()) j["choices"] = o.choices;
  if (o.def) j["default"] = nlohmann::ordered_json::parse(o.def->dump());
  if (o.danger) j["danger"] = true;
  if (!o.danger_choices.empty()) j["dangerChoices"] = o.danger_choices;
  return j;
}

nlohmann::ordered_json to_json(const AgentInfo& a) {
  nlohmann::ordered_json j;
  j["name"] = a.name;
  j["installed"] = a.installed;
  j["options"] = nlohmann::ordered_json::array();
  for (const auto& o : a.options) j["options"].push_back(to_json(o));
  j["runtime"] = a.runtime;
  return j;
}

std::vector<AgentOption> agent_options(const std::string& agent, const json* defaults) {
  std::vector<AgentOption> out;
  if (!defaults || !defaults->is_object()) return out;
  for (const auto& [key, value] : defaults->items()) {
    AgentOption o;
    o.key = key;
    if (const auto* choices = known_choices(agent + "/" + key)) {
      o.kind = "choice";
      o.choices = *choices;
      if (value.is_string() && std::find(choices->begin(), choices->end(), value.get<std::string>()) != choices->end()) {
        o.def = value;
      }
      o.danger = danger_name(key);
      for (const auto& c : *choices) {
        if (danger_name(c)) o.danger_choices.push_back(c);
      }
    } else if (value.is_boolean() || (value.is_null() && known_toggle(key))) {
      o.kind = "bool";
      o.def = value.is_null() ? json(false) : value;
      o.danger = danger_name(key);
    } else {
      continue;
    }
    out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end(), [](const AgentOption& a, const AgentOption& b) { return a.key < b.key; });
  return out;
}

std::string Sessions::pelk_word(const Context& ctx) {
  if (deps_.pelk_now) return deps_.pelk_now(ctx);
  if (deps_.host_mode) return "absent";
  return deps_.daemon ? "up" : "closed";
}

// Whether the desktop-app part is to be asked for.
bool Sessions::gate_pelk(const Context& ctx, std::string& state) {
  state = pelk_word(ctx);
  if (deps_.host_mode) return false;
  return state == "up" || !deps_.acp;
}

Result<std::vector<AgentInfo>> Sessions::agent_catalog(const Context& ctx) {
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    if (agents_ && t - agents_at_ < kCatalogLife) return *agents_;
  }
  json list = TRY(call(ctx, {{"type", "agents:list"}}, kListWait));
  auto defaults = call(ctx, {{"type", "settings:getAgentDefaults"}}, kListWait, [](const json& m) -> daemon::Verdict {
    std::string ty = str(m, "type");
    return {.done = ty == "settings:agentDefaults" || ty == "error"};
  });
  const json* all = nullptr;
  if (defaults) {
    auto it = defaults->find("defaults");
    if (it != defaults->end() && it->is_object()) all = &*it;
  }
  std::vector<AgentInfo> out;
  for (const auto& h : harness_objects(list)) {
    const std::string name = str(h, "agentName");
    if (name.empty()) continue;
    const json* mine = nullptr;
    if (all) {
      auto it = all->find(name);
      if (it != all->end()) mine = &*it;
    }
    out.push_back(AgentInfo{name, installed(h), agent_options(name, mine), "pelk"});
  }
  if (defaults) {
    std::lock_guard lock(mu_);
    agents_ = out;
    agents_at_ = t;
  }
  return out;
}

Result<Sessions::Filtered> Sessions::filter_options(const Context& ctx, const std::string& agent, const json& raw) {
  Filtered out;
  if (!raw.is_object() || raw.empty()) return out;
  auto catalog = TRY(agent_catalog(ctx));
  std::map<std::string, AgentOption> offered;
  for (const auto& a : catalog) {
    if (a.name != agent) continue;
    for (const auto& o : a.options) offered[o.key] = o;
  }
  for (const auto& [key, value] : raw.items()) {
    auto it = offered.find(key);
    if (it == offered.end() || value.is_null()) continue;
    const AgentOption& o = it->second;
    if (o.kind == "bool") {
      if (!value.is_boolean()) return Filtered{json::object(), key + " must be true or false"};
    } else if (!value.is_string() ||
               std::find(o.choices.begin(), o.choices.end(), value.get<std::string>()) == o.choices.end()) {
      std::string joined;
      for (const auto& c : o.choices) joined += (joined.empty() ? "" : ", ") + c;
      return Filtered{json::object(), key + " must be one of " + joined};
    }
    out.kept[key] = value;
  }
  return out;
}

void Sessions::meta(net::ResponseWriter& w, net::Request& r) {
  std::string state;
  json projects = json::array(), harnesses = json::array();
  if (gate_pelk(r.ctx, state)) {
    auto loaded = load_projects(r.ctx);
    Result<json> list = loaded ? call(r.ctx, {{"type", "agents:list"}}, kListWait) : Result<json>(std::unexpected(loaded.error()));
    if (loaded) store(loaded->names, loaded->git);
    if (!list) {
      if (!deps_.acp) return write_daemon(w, r, list.error());
    } else {
      for (const auto& h : harness_objects(*list)) {
        if (!installed(h)) continue;
        harnesses.push_back({{"agentName", str(h, "agentName")}, {"version", str(h, "version")},
                             {"description", str(h, "description")}});
      }
      for (auto row : loaded->rows) {
        row["runtime"] = "pelk";
        projects.push_back(std::move(row));
      }
    }
  }
  if (deps_.acp_project_rows) {
    json acp = deps_.acp_project_rows();
    if (acp.is_array()) {
      for (auto& row : acp) projects.push_back(std::move(row));
    }
  }
  std::optional<pair::Guest> keep;
  if (const pair::Guest* g = guest_of(r, keep)) {
    json mine = json::array();
    for (auto& p : projects) {
      if (std::find(g->projects.begin(), g->projects.end(), str(p, "id")) != g->projects.end()) mine.push_back(p);
    }
    projects = std::move(mine);
  }
  write_json(w, 200, json{{"projects", projects}, {"harnesses", harnesses}, {"pelk", state}});
}

void Sessions::models(net::ResponseWriter& w, net::Request& r) {
  const std::string agent(str::trim(r.query("agent")));
  if (agent.empty()) return write_err(w, r, 400, "bad_request", "agent is required");
  auto reply = call(r.ctx, {{"type", "settings:getModels"}, {"agentName", agent}}, kModelsWait);
  if (!reply) return write_daemon(w, r, reply.error());
  json rows = json::array();
  if (auto it = reply->find("models"); it != reply->end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      json row = {{"model", m.value("model", json(nullptr))},
                  {"contextWindowSize", m.value("contextWindowSize", json(nullptr))}};
      if (auto p = m.find("pricePerMillion"); p != m.end() && p->is_object()) {
        row["pricePerMillion"] = {{"input", p->value("input", json(nullptr))},
                                  {"output", p->value("output", json(nullptr))}};
      }
      rows.push_back(std::move(row));
    }
  }
  write_json(w, 200, json{{"agent", agent}, {"models", rows}});
}

void Sessions::agents_get(net::ResponseWriter& w, net::Request& r) {
  std::string state;
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  if (gate_pelk(r.ctx, state)) {
    auto catalog = agent_catalog(r.ctx);
    if (!catalog) {
      if (!deps_.acp) return write_daemon(w, r, catalog.error());
    } else {
      for (const auto& a : *catalog) agents.push_back(to_json(a));
    }
  }
  if (deps_.acp_agents) {
    json acp = deps_.acp_agents();
    if (acp.is_array()) {
      for (const auto& a : acp) agents.push_back(nlohmann::ordered_json::parse(a.dump()));
    }
  }
  nlohmann::ordered_json out;
  out["agents"] = std::move(agents);
  out["pelk"] = state;
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
