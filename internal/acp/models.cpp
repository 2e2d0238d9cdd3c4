#include "internal/acp/models.hpp"

#include "internal/acp/entry.hpp"
#include "internal/acp/session.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::acp {

using nlohmann::json;

namespace {

std::string text_at(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A prefix of at most n code points.
std::string first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return std::string(s.substr(0, i));
    ++count;
  }
  return std::string(s);
}

bool qualifies(const json& o, const char* category) {
  if (!o.is_object()) return false;
  std::string type = text_at(o, "type");
  return text_at(o, "category") == category && (type.empty() || type == "select") && !text_at(o, "id").empty();
}

// Depth first over choices; groups stand for their members.
template <class F>
void walk(const json& choices, const F& fn) {
  if (!choices.is_array()) return;
  for (const auto& c : choices) {
    if (!c.is_object()) continue;
    auto sub = c.find("options");
    if (sub != c.end() && sub->is_array() && !sub->empty()) {
      walk(*sub, fn);
    } else {
      fn(c);
    }
  }
}

}  // namespace

json model_json(const Model& m) {
  json j = {{"id", m.id}};
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

bool Models::offers(const std::string& id) const {
  for (const auto& m : list)
    if (m.id == id) return true;
  return false;
}

void Models::add(const std::string& id, const std::string& name) {
  if (id.empty() || id.size() > kMaxModelID || list.size() >= kMaxModels || offers(id)) return;
  list.push_back(Model{id, first_chars(::tolvo::str::trim(name), kMaxModelName)});
}

Result<SessionModels> session_models_from(const json& j) {
  if (!j.is_object()) return fail("acp: session models is not an object");
  SessionModels s;
  auto get = [&](const char* k) {
    auto it = j.find(k);
    return it == j.end() ? json() : *it;
  };
  s.models = get("models");
  s.config_options = get("configOptions");
  s.modes = get("modes");
  if ((!s.models.is_null() && !s.models.is_object()) ||
      (!s.config_options.is_null() && !s.config_options.is_array()) ||
      (!s.modes.is_null() && !s.modes.is_object()))
    return fail("acp: bad session models");
  json cur = get("currentModelId");
  if (!cur.is_null() && !cur.is_string()) return fail("acp: bad session models");
  if (cur.is_string()) s.current_model_id = cur.get<std::string>();
  return s;
}

std::optional<Models> SessionModels::read() const {
  if (config_options.is_array()) {
    for (const auto& o : config_options) {
      if (!qualifies(o, "model")) continue;
      Models m;
      m.config_id = first_chars(text_at(o, "id"), kMaxConfigID);
      m.current = text_at(o, "currentValue");
      walk(o.contains("options") ? o["options"] : json(),
           [&](const json& c) { m.add(text_at(c, "value"), text_at(c, "name")); });
      if (!m.list.empty()) return m;
    }
  }
  if (models.is_object()) {
    auto av = models.find("availableModels");
    if (av != models.end() && av->is_array() && !av->empty()) {
      Models m;
      m.current = text_at(models, "currentModelId");
      for (const auto& e : *av)
        if (e.is_object()) m.add(text_at(e, "modelId"), text_at(e, "name"));
      if (!m.list.empty()) return m;
    }
  }
  return std::nullopt;
}

std::optional<ModeOffer> offer_of(const SessionModels& s) {
  if (s.config_options.is_array()) {
    for (const auto& o : s.config_options) {
      if (!qualifies(o, "mode")) continue;
      ModeOffer m;
      m.config_id = text_at(o, "id");
      m.current = text_at(o, "currentValue");
      walk(o.contains("options") ? o["options"] : json(), [&](const json& c) {
        if (auto v = text_at(c, "value"); !v.empty()) m.ids.push_back(v);
      });
      return m;
    }
  }
  if (s.modes.is_object()) {
    auto av = s.modes.find("availableModes");
    if (av != s.modes.end() && av->is_array() && !av->empty()) {
      ModeOffer m;
      m.current = text_at(s.modes, "currentModeId");
      for (const auto& e : *av)
        if (e.is_object())
          if (auto v = text_at(e, "id"); !v.empty()) m.ids.push_back(v);
      return m;
    }
  }
  return std::nullopt;
}

Status set_mode(const Context& ctx, Conn& conn, const std::string& session_id, const ModeOffer& offer,
                const std::string& mode) {
  if (mode.empty()) return {};
  if (std::find(offer.ids.begin(), offer.ids.end(), mode) == offer.ids.end()) return fail(ErrNoMode);
  if (!offer.config_id.empty())
    return conn.call(ctx, "session/set_config_option",
                     {{"configId", offer.config_id}, {"sessionId", session_id}, {"value", mode}});
  return conn.call(ctx, "session/set_mode", {{"modeId", mode}, {"sessionId", session_id}});
}

void Session::note_models(const SessionModels& s) {
  if (auto offer = offer_of(s)) mode_offer_ = std::move(*offer);
  if (auto m = s.read()) {
    m->pinned = models_.pinned;
    models_ = std::move(*m);
  }
}

std::pair<std::vector<Model>, std::string> Session::models() {
  std::lock_guard lock(mu_);
  return {models_.list, models_.now()};
}

Status Session::set_model(const Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (starting_) return fail(ErrBusy);
    if (asleep_ && !sleeping_) {
      if (models_.list.empty()) return fail(ErrNoModels);
      if (!models_.offers(id)) return fail(ErrUnknownModel);
      want_model_ = id;
      models_.current = id;
      models_.pinned.clear();
      changed_locked();
      return {};
    }
  }
  return set_model_live(ctx, id);
}

Status Session::set_model_live(const Context& ctx, const std::string& id) {
  std::shared_ptr<Process> proc;
  std::string sid, config_id;
  {
    std::lock_guard lock(mu_);
    if (!live_ || !proc_) return fail(ErrStopped);
    if (relaunching_ || sleeping_) return fail(ErrBusy);
    if (models_.list.empty()) return fail(ErrNoModels);
    if (!models_.offers(id)) return fail(ErrUnknownModel);
    if (id == models_.current && models_.pinned.empty()) return {};
    proc = proc_;
    sid = agent_session_;
    config_id = models_.config_id;
  }
  std::optional<SessionModels> answer;
  if (!config_id.empty()) {
    json result;
    TRY_STATUS(proc->conn().call(ctx, "session/set_config_option",
                                 {{"configId", config_id}, {"sessionId", sid}, {"value", id}}, result));
    if (!result.is_null()) {
      auto s = session_models_from(result);
      if (!s) return failf("acp: bad session/set_config_option result: {}", s.error().message());
      answer = std::move(*s);
    }
  } else {
    TRY_STATUS(proc->conn().call(ctx, "session/set_model", {{"modelId", id}, {"sessionId", sid}}));
  }
  std::lock_guard lock(mu_);
  if (answer) note_models(*answer);
  models_.current = id;
  models_.pinned.clear();
  write_meta();
  changed_locked();
  return {};
}

Status Session::apply_mode(const Context& ctx) {
  std::string mode, sid;
  ModeOffer offer;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    mode = made_.mode;
    offer = mode_offer_;
    proc = proc_;
    sid = agent_session_;
  }
  if (mode.empty()) return {};
  if (!proc) return fail(ErrStopped);
  TRY_STATUS(set_mode(ctx, proc->conn(), sid, offer, mode));
  std::lock_guard lock(mu_);
  mode_offer_.current = mode;
  return {};
}

}  // namespace tolvo::acp
