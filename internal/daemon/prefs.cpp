// The ready-made form a setting's read answers with: the values the phone may edit and send back
// with the write twin.
#include <algorithm>

#include "internal/daemon/catalogue.hpp"

namespace tolvo::daemon {

namespace {

using json = nlohmann::json;

// Replies are searched no deeper than this; the reply itself is depth 0.
constexpr int kDepth = 6;

bool formable(const json& v) { return v.is_string() || v.is_number() || v.is_boolean() || v.is_object() || v.is_array(); }

bool names_claude(const json& o) {
  auto is = [&](const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && *it == "claude";
  };
  return is("agentName") || is("agent");
}

struct Best {
  const json* obj = nullptr;
  int count = 0;
};

// Depth first; object keys in nlohmann's sorted order, so ties break alike every run.
void walk(const json& v, const std::vector<std::string>& keys, int depth, Best& best) {
  if (depth > kDepth) return;
  if (v.is_object()) {
    int n = 0;
    for (const auto& k : keys) n += v.contains(k) ? 1 : 0;
    if (n > best.count || (n > 0 && n == best.count && names_claude(v) && !names_claude(*best.obj))) {
      best = {&v, n};
    }
    for (const auto& [k, x] : v.items()) walk(x, keys, depth + 1, best);
  } else if (v.is_array()) {
    for (const auto& x : v) walk(x, keys, depth + 1, best);
  }
}

json preference_values(const Action& twin, const json& reply) {
  std::vector<std::string> keys;
  for (const auto& f : twin.fields) keys.push_back(f.key);
  Best best;
  walk(reply, keys, 0, best);
  json out = json::object();
  if (!best.obj) return out;
  for (const auto& k : keys) {
    auto it = best.obj->find(k);
    if (it != best.obj->end() && formable(*it)) out[k] = *it;
  }
  return out;
}

const json* find_defaults(const json& v, int depth) {
  if (depth > kDepth) return nullptr;
  if (v.is_object()) {
    if (auto it = v.find("defaults"); it != v.end() && it->is_object() &&
                                      std::any_of(it->begin(), it->end(), [](const json& x) { return x.is_object(); })) {
      return &*it;
    }
    for (const auto& [k, x] : v.items()) {
      if (const json* d = find_defaults(x, depth + 1)) return d;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (const json* d = find_defaults(x, depth + 1)) return d;
    }
  }
  return nullptr;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool safe_agent(std::string_view s) {
  if (s.empty() || s.size() > 32 || !ascii_letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-'; });
}

bool safe_option(std::string_view s) {
  if (s.empty() || s.size() > 80 || s == "type") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && c != '"' && c != '\\';
  });
}

json agent_default_rows(const json& reply) {
  json rows = json::array();
  const json* d = find_defaults(reply, 0);
  if (!d) return rows;
  // nlohmann keeps keys sorted by bytes, which is the order the rows go in.
  for (const auto& [name, opts] : d->items()) {
    if (!opts.is_object() || !safe_agent(name)) continue;
    json kept = json::object();
    for (const auto& [k, v] : opts.items()) {
      if (safe_option(k) && formable(v)) kept[k] = v;
    }
    rows.push_back(json{{"name", name}, {"options", std::move(kept)}});
  }
  return rows;
}

}  // namespace

const Action* set_for_get(std::string_view type) {
  std::string cand;
  if (type.ends_with(":get")) cand = std::string(type.substr(0, type.size() - 4)) + ":set";
  if (type.starts_with("settings:get") && type.size() > 12 && type[12] >= 'A' && type[12] <= 'Z') {
    cand = "settings:set" + std::string(type.substr(12));
  }
  if (cand.empty()) return nullptr;
  return action_for(cand);
}

json preference_form(const Action& twin, const json& reply) {
  if (twin.type == "settings:setAgentDefaults") return json{{"mode", "agents"}, {"agents", agent_default_rows(reply)}};
  return json{{"mode", "values"}, {"values", preference_values(twin, reply)}};
}

}  // namespace tolvo::daemon
