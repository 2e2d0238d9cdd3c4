// What a guest sees: the sessions in its scope, rows without links out of it, and whether it
// may create or direct a session. Whatever cannot be learned counts against the guest.
#include <re2/re2.h>

#include <algorithm>

#include "internal/acp/session.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pane/prompt.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::chrono::seconds kProjectWait{20};
constexpr std::chrono::seconds kBypassWait{10};
constexpr std::chrono::seconds kAsksWait{5};

bool has(const std::vector<std::string>& ids, std::string_view id) {
  return !id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The agent of a direct thread and the mode that makes it ask before it acts.
const std::map<std::string, std::string>& acp_modes() {
  static const auto* m = new std::map<std::string, std::string>{{"claude", "default"}, {"gemini", "default"}};
  return *m;
}

const RE2& confirm_re() {
  static const RE2* re = new RE2(R"((?i)[(\[]\s*(y|yes)\s*/\s*(n|no)\s*[)\]])");
  return *re;
}

// The daemon's "session:get" answer for id, when it names that session.
std::optional<nlohmann::json> pelk_session(daemon::Caller& d, const Context& ctx, const std::string& id,
                                           std::chrono::seconds wait) {
  Context c = ctx.with_timeout(wait);
  auto reply =
      d.call(c, {{"type", "session:get"}, {"sessionId", id}},
             daemon::Opt{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait), .match = nullptr});
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object() || tolvo::json::string_or_empty(*it, "id") != id) return std::nullopt;
  return *it;
}

}  // namespace

// ---- records ----

void GuestNo::write(net::ResponseWriter& w, const net::Request& r) const { write_err(w, r, status, code, message); }

const GuestNo& guest_not_asking() {
  static const GuestNo n{403, "guest_session",
                         "A guest can direct only a session that asks before it acts, such as one a guest started.",
                         true};
  return n;
}
const GuestNo& guest_left_mode() {
  static const GuestNo n{403, "guest_session",
                         "This session no longer asks before it acts, so a guest cannot direct it.", false};
  return n;
}
const GuestNo& guest_bypass_on() {
  static const GuestNo n{409, "bypass_on",
                         "Pelk's permission bypass is on, or could not be read, so this session would not ask before "
                         "acting. The owner turns it off at the Mac.",
                         false};
  return n;
}

// ---- rows and lines ----

bool guest_has(const pair::Guest* g, std::string_view session, std::string_view project) {
  if (!g) return true;
  return has(g->sessions, session) || has(g->projects, project);
}

bool guest_sees(const pair::Guest* g, const nlohmann::json& row) {
  return !g || guest_has(g, tolvo::json::string_or_empty(row, "id"), tolvo::json::string_or_empty(row, "projectId"));
}

nlohmann::json guest_rows(const pair::Guest* g, const nlohmann::json& rows) {
  if (!g || !rows.is_array()) return rows;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    if (guest_sees(g, row)) out.push_back(row);
  }
  return out;
}

nlohmann::json guest_row(const pair::Guest* g, const nlohmann::json& row, const ProjectLookup& project) {
  if (!g || !row.is_object()) return row;
  std::optional<nlohmann::json> copy;
  for (const char* key : {"continuedFrom", "continuedTo"}) {
    std::string linked = tolvo::json::string_or_empty(row, key);
    if (linked.empty() || guest_has(g, linked, project ? project(linked) : "")) continue;
    if (!copy) copy = row;
    copy->erase(key);
  }
  return copy ? std::move(*copy) : row;
}

nlohmann::json guest_projects(const pair::Guest* g, const nlohmann::json& projects) {
  if (!g || !projects.is_array()) return projects;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : projects) {
    if (has(g->projects, tolvo::json::string_or_empty(p, "id"))) out.push_back(p);
  }
  return out;
}

nlohmann::json guest_machine(const nlohmann::json& machine) {
  if (!machine.is_object() || !machine.contains("screen")) return machine;
  nlohmann::json copy = machine;
  copy.erase("screen");
  return copy;
}

bool guest_shaped(const nlohmann::json& line) {
  std::string kind = tolvo::json::string_or_empty(line, "kind");
  if (kind == "machine") {
    auto m = line.find("machine");
    return m != line.end() && m->is_object() && m->contains("screen");
  }
  if (kind == "session") {
    auto s = line.find("session");
    if (s == line.end()) return false;
    return !tolvo::json::string_or_empty(*s, "continuedFrom").empty() || !tolvo::json::string_or_empty(*s, "continuedTo").empty();
  }
  return false;
}

nlohmann::json guest_line(const nlohmann::json& line, const pair::Guest& g, const ProjectLookup& project) {
  std::string kind = tolvo::json::string_or_empty(line, "kind");
  if (kind == "machine" && line.contains("machine")) {
    nlohmann::json out = line;
    out["machine"] = guest_machine(line["machine"]);
    return out;
  }
  if (kind == "session" && line.contains("session")) {
    const nlohmann::json& row = line["session"];
    nlohmann::json out = line;
    auto pane = row.is_object() ? row.find("hasPane") : row.end();
    if (tolvo::json::string_or_empty(row, "runtime") == "acp" && pane != row.end() && pane->is_boolean() && pane->get<bool>()) {
      nlohmann::json shown = row;
      shown["hasPane"] = false;
      out["session"] = guest_row(&g, shown, project);
    } else {
      out["session"] = guest_row(&g, row, project);
    }
    return out;
  }
  return line;
}

bool pane_asks(std::string_view text) {
  if (pane::read_prompt(text)) return true;
  size_t end = text.find_last_not_of(" \n");
  if (end == std::string_view::npos) return false;
  text = text.substr(0, end + 1);
  // The last six lines begin after the sixth line feed from the end.
  size_t start = 0;
  int seen = 0;
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++seen == 6) {
      start = i + 1;
      break;
    }
  }
  std::string_view tail = text.substr(start);
  return RE2::PartialMatch(re2::StringPiece(tail.data(), tail.size()), confirm_re());
}

// ---- the caller ----

std::optional<pair::Guest> Guests::guest_of(const net::Request& r) const {
  auto id = deps_.guards ? deps_.guards->who(r) : caller(r);
  if (!id || id->role != "guest") return std::nullopt;
  return id->guest.value_or(pair::Guest{});
}

std::optional<pair::Guest> Guests::guest_now(const net::Request& r) const {
  if (deps_.keeper) deps_.keeper->reload();
  auto id = deps_.guards ? deps_.guards->who(r) : caller(r);
  if (!id || id->role != "guest" || !id->guest || id->guest->ended(now())) return std::nullopt;
  return id->guest;
}

std::optional<std::chrono::seconds> Guests::guest_still(const net::Request& r) const {
  auto g = guest_now(r);
  if (!g) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(g->ends - now());
  return std::max(left, std::chrono::seconds(1));
}

std::optional<pair::Guest> Guests::guest_by_id(const std::string& id) const {
  if (!deps_.keeper || id.empty()) return std::nullopt;
  deps_.keeper->reload();
  for (const pair::Device& d : deps_.keeper->device_store().list()) {
    if (d.id == id && d.role == "guest" && d.guest) return d.guest;
  }
  return std::nullopt;
}

// ---- scope ----

std::shared_ptr<acp::Session> Guests::thread(const std::string& id) const {
  if (!is_acp(id) || !deps_.acp_session) return nullptr;
  return deps_.acp_session(id);
}

bool Guests::guest_session(const Context& ctx, const pair::Guest& g, const std::string& id) {
  if (!valid_id(id)) return false;
  if (has(g.sessions, id)) return true;
  if (g.projects.empty()) return false;
  auto project = session_project(ctx, id);
  return project && has(g.projects, *project);
}

std::optional<std::string> Guests::session_project(const Context& ctx, const std::string& id) {
  if (is_acp(id)) {
    auto s = thread(id);
    if (!s) return std::nullopt;
    return acp_project_of(ctx, s->state());
  }
  if (auto p = book_.project(id)) return p;
  if (!deps_.daemon) return std::nullopt;
  auto session = pelk_session(*deps_.daemon, ctx, id, kProjectWait);
  if (!session) return std::nullopt;
  std::string project = tolvo::json::string_or_empty(*session, "projectId");
  book_.keep(id, project);
  return project;
}

std::string Guests::acp_project_of(const Context& ctx, const acp::State& st) const {
  if (deps_.thread_project) {
    if (std::string p = deps_.thread_project(st); !p.empty()) return p;
  }
  if (!st.project.empty()) return st.project;
  if (!deps_.daemon || !deps_.pelk_project_at) return "";
  return deps_.pelk_project_at(ctx, st.cwd);
}

nlohmann::json Guests::guest_row_for(const Context& ctx, const pair::Guest* g, const nlohmann::json& row) {
  return guest_row(g, row, [&](const std::string& id) { return session_project(ctx, id).value_or(""); });
}

nlohmann::json Guests::guest_entries(const Context& ctx, const pair::Guest* g, const nlohmann::json& entries) {
  if (!g || !entries.is_object()) return entries;
  std::map<std::string, std::string> projects;
  if (deps_.session_projects) projects = deps_.session_projects(ctx);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, entry] : entries.items()) {
    auto it = projects.find(id);
    if (guest_has(g, id, it == projects.end() ? "" : it->second)) out[id] = entry;
  }
  return out;
}

bool Guests::guest_create(net::Request& r, const pair::Guest& g) {
  auto data = peek_body(r, 16384);
  if (!data) return false;
  nlohmann::json body = nlohmann::json::parse(*data, nullptr, false);
  if (!body.is_object()) return false;
  // A field of the create body with the wrong type fails its decoding.
  for (const char* k :
       {"projectId", "account", "stackParentSessionId", "goal", "name", "agent", "model", "baseBranch", "runtime"}) {
    auto it = body.find(k);
    if (it != body.end() && !it->is_string() && !it->is_null()) return false;
  }
  if (!has(g.projects, str::trim(tolvo::json::string_or_empty(body, "projectId")))) return false;
  if (!str::trim(tolvo::json::string_or_empty(body, "account")).empty()) return false;
  if (auto it = body.find("options"); it != body.end() && !it->is_null()) {
    if (!it->is_object() || !it->empty()) return false;
  }
  std::string parent(str::trim(tolvo::json::string_or_empty(body, "stackParentSessionId")));
  return parent.empty() || guest_session(r.ctx, g, parent);
}

std::optional<GuestNo> Guests::guest_directs(const Context& ctx, const std::string& id) const {
  if (!is_acp(id)) {
    if (!deps_.keeper || !deps_.keeper->guest_store().guest_started(id)) return guest_not_asking();
    if (pelk_bypass_off(ctx)) return std::nullopt;
    return guest_bypass_on();
  }
  auto s = thread(id);
  if (!s) return guest_not_asking();
  acp::State st = s->state();
  auto mode = acp_modes().find(st.agent);
  if (mode == acp_modes().end() || st.mode != mode->second) return guest_not_asking();
  if (st.live && st.current_mode != mode->second) return guest_left_mode();
  return std::nullopt;
}

bool Guests::pelk_bypass_off(const Context& ctx) const {
  if (!deps_.daemon) return false;
  Context c = ctx.with_timeout(kBypassWait);
  auto reply = deps_.daemon->call(c, {{"type", "vrisk:permissionBypass:get"}},
                                  daemon::Opt{.timeout = kBypassWait, .match = match_reply("vrisk:permissionBypass")});
  if (!reply || !reply->is_object() || tolvo::json::string_or_empty(*reply, "type") != "vrisk:permissionBypass") return false;
  auto it = reply->find("enabled");
  return it != reply->end() && it->is_boolean() && !it->get<bool>();
}

GuestSend Guests::guest_item(const Context& ctx, const std::string& session, const std::string& guest_id) {
  auto g = guest_by_id(guest_id);
  if (!g || g->ended(now()) || !replies(*g)) return GuestSend::Never;
  if (!guest_session(ctx, *g, session)) return GuestSend::Never;
  if (auto no = guest_directs(ctx, session)) return no->never ? GuestSend::Never : GuestSend::Later;
  if (is_acp(session)) return GuestSend::Now;
  return session_asks(ctx, session) ? GuestSend::Later : GuestSend::Now;
}

bool Guests::session_asks(const Context& ctx, const std::string& id) const {
  if (is_acp(id)) {
    auto s = thread(id);
    return !s || s->state().prompt.has_value();
  }
  if (!deps_.daemon) return true;
  auto session = pelk_session(*deps_.daemon, ctx, id, kAsksWait);
  if (!session) return true;
  std::string target = tolvo::json::string_or_empty(*session, "tmuxSession");
  if (!pane::valid_target(target)) return true;
  Context c = ctx.with_timeout(kAsksWait);
  auto text = pane::tail(c, deps_.tmux, target);
  if (!text || str::trim(*text).empty()) return true;
  return pane_asks(*text);
}

std::map<std::string, std::string> session_projects(const std::vector<const nlohmann::json*>& desktop,
                                                    const nlohmann::json& direct) {
  std::map<std::string, std::string> out;
  auto note = [&](const nlohmann::json& row) {
    out[tolvo::json::string_or_empty(row, "id")] = tolvo::json::string_or_empty(row, "projectId");
  };
  for (const auto* row : desktop) note(*row);
  if (direct.is_array()) {
    for (const auto& row : direct) note(row);
  }
  return out;
}

}  // namespace tolvo::httpapi
