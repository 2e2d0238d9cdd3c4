// Desktop-app session actions: confirmed resume, fork and child session, update, start now,
// project update and the account switch that only direct threads have.
#include "internal/confirm/confirm.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

struct ConfirmBody {
  std::string token;
  bool confirm = false;
};

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kActWait{90'000};
constexpr milliseconds kUpdateWait{20'000};
constexpr milliseconds kStartWait{30'000};
constexpr size_t kConfirmBody = 4096;
constexpr size_t kUpdateBody = 20480;
constexpr size_t kProjectBody = 8192;

bool read_confirm_body(net::ResponseWriter& w, net::Request& r, ConfirmBody& out) {
  auto v = read_object(r, {.max = kConfirmBody, .first = true, .empty = true, .null = true,
                           .keys = {"confirmToken", "confirm"}});
  bool ok = v.has_value();
  if (ok) {
    if (v->contains("confirmToken") && !(*v)["confirmToken"].is_null()) {
      ok = (*v)["confirmToken"].is_string();
      if (ok) out.token = std::string(str::trim((*v)["confirmToken"].get<std::string>()));
    }
    if (ok && v->contains("confirm") && !(*v)["confirm"].is_null()) {
      ok = (*v)["confirm"].is_boolean();
      if (ok) out.confirm = (*v)["confirm"].get<bool>();
    }
  }
  if (!ok) write_err(w, r, 400, "bad_request", "bad body");
  return ok;
}

void no_session(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 502, "daemon", "The daemon did not return the session.");
}

// The first call of a confirmed action: refused without a token when "confirm" is set, else
// given a token. True when it answered.
bool first_call(net::ResponseWriter& w, const net::Request& r, confirm::Store& store, const ConfirmBody& body,
                const std::string& id, const std::string& op, const std::string& text, const json& rec) {
  if (body.confirm && body.token.empty()) {
    write_err(w, r, 409, "confirm_required", "Confirm this before it runs.");
    return true;
  }
  if (!body.token.empty()) return false;
  auto token = store.issue(id, op, text);
  if (!token) {
    write_err(w, r, 502, "daemon", "Could not start the confirmation.");
  } else {
    write_json(w, 200, json{{"confirmToken", *token}, {"name", str(rec, "name")}});
  }
  return true;
}

// The second call spends its token; false after the refusal was answered.
bool redeemed(net::ResponseWriter& w, const net::Request& r, confirm::Store& store, const ConfirmBody& body,
              const std::string& id, const std::string& op, const std::string& text) {
  if (store.redeem(body.token, id, op, text)) return true;
  write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review it again.");
  return false;
}

}  // namespace

// The checks every confirmed action starts with: the id, the body and the session's record.
std::optional<json> Sessions::confirm_head(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                           ConfirmBody& body) {
  if (!valid_id(id)) {
    write_err(w, r, 400, "bad_request", "bad session id");
    return std::nullopt;
  }
  if (!read_confirm_body(w, r, body)) return std::nullopt;
  return open_session(w, r, id);
}

void Sessions::confirm_session(net::ResponseWriter& w, net::Request& r, const std::string& op, bool fork) {
  const std::string id = r.path_value("id");
  ConfirmBody body;
  auto rec = confirm_head(w, r, id, body);
  if (!rec) return;
  const std::string cli(str::trim(str(*rec, "cliSessionId")));
  if (cli.empty()) return write_err(w, r, 409, "conflict", "This session has no CLI session to " + op + ".");
  if (first_call(w, r, *confirms_, body, id, op, cli, *rec)) return;
  bool git = false;
  if (fork) {
    auto g = project_is_git(r.ctx, str(*rec, "projectId"));
    if (!g) return write_daemon(w, r, g.error());
    git = *g;
  }
  if (!redeemed(w, r, *confirms_, body, id, op, cli)) return;
  json req = {{"type", "session:" + op}, {"sessionId", id}, {"cliSessionId", cli}};
  if (fork && git) req["forkIntoWorktree"] = true;
  auto reply = call(r.ctx, req, kActWait, fork ? match_forked() : match_updated(id));
  if (!reply) return write_daemon(w, r, reply.error());
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) return no_session(w, r);
  answer_row(w, r.ctx, *it);
}

void Sessions::resume_write(net::ResponseWriter& w, net::Request& r) { confirm_session(w, r, "resume", false); }
void Sessions::fork_write(net::ResponseWriter& w, net::Request& r) { confirm_session(w, r, "fork", true); }

void Sessions::switch_pelk(net::ResponseWriter& w, net::Request& r) {
  write_err(w, r, 409, "not_acp", "Only a direct (ACP) thread can switch accounts.");
}

void Sessions::session_update(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto v = read_object(r, {.max = kUpdateBody, .first = true, .keys = {"name", "goal", "stackParentSessionId"}});
  if (!v) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  json req = {{"type", "session:update"}, {"sessionId", id}};
  bool any = false;
  for (auto [key, max, msg] : {std::tuple{"name", size_t{80}, "name must be 1 to 80 characters"},
                               std::tuple{"goal", size_t{8000}, "goal must be 1 to 8000 characters"}}) {
    if (!v->contains(key) || (*v)[key].is_null()) continue;
    if (!(*v)[key].is_string()) return write_err(w, r, 400, "bad_request", "bad body");
    std::string t(str::trim((*v)[key].get<std::string>()));
    size_t n = char_count(t);
    if (n < 1 || n > max) return write_err(w, r, 400, "bad_request", msg);
    req[key] = t;
    any = true;
  }
  if (v->contains("stackParentSessionId")) {
    const json& p = (*v)["stackParentSessionId"];
    std::string t(str::trim(tolvo::json::string_or_empty(p)));
    // A session stacked on itself would wait for its own end and never start.
    if ((!p.is_null() && !p.is_string()) || (!t.empty() && (!valid_id(t) || t == id))) {
      return write_err(w, r, 400, "bad_request", "stackParentSessionId is not a session id");
    }
    req["stackParentSessionId"] = t.empty() ? json(nullptr) : json(t);
    any = true;
  }
  if (!any) return write_err(w, r, 400, "bad_request", "name or goal is required");
  auto reply = call(r.ctx, req, kUpdateWait, match_updated(id));
  if (!reply) return write_daemon(w, r, reply.error());
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) return no_session(w, r);
  answer_row(w, r.ctx, *it, 8000);
}

void Sessions::session_child(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  ConfirmBody body;
  auto rec = confirm_head(w, r, id, body);
  if (!rec) return;
  auto git = project_is_git(r.ctx, str(*rec, "projectId"));
  if (!git) return write_daemon(w, r, git.error());
  if (!*git) return write_err(w, r, 409, "conflict", "This project is not a git repo.");
  if (first_call(w, r, *confirms_, body, id, "child", id, *rec) || !redeemed(w, r, *confirms_, body, id, "child", id)) {
    return;
  }
  const std::string branch = mobile_branch(), rid = request_id();
  json req = {{"type", "session:create"}, {"requestId", rid},     {"projectId", str(*rec, "projectId")},
              {"newBranch", branch},      {"stackParentSessionId", id}, {"background", true}};
  if (std::string agent(str::trim(str(*rec, "currentAgent"))); !agent.empty()) req["agentName"] = agent;
  auto reply = call(r.ctx, req, kActWait, match_create(rid, "", branch));
  if (!reply) return write_daemon(w, r, reply.error());
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) return no_session(w, r);
  answer_row(w, r.ctx, *it);
}

void Sessions::start_now(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto rec = lookup_session(r.ctx, id);
  if (!rec) return write_daemon(w, r, rec.error());
  if (!rec->is_object()) return write_err(w, r, 404, "not_found", "session not found");
  if (!waiting_on_parent(*rec)) {
    return write_err(w, r, 409, "not_waiting", "This thread is not waiting on another session.");
  }
  auto reply = call(r.ctx, {{"type", "session:force-start"}, {"sessionId", id}}, kStartWait, match_started(id));
  if (!reply) {
    const auto* f = reply.error().detail<daemon::Failure>();
    if (f && f->code == "timeout") {
      if (deps_.queue_changed) deps_.queue_changed(id);
      return write_json(w, 202, json{{"ok", true}, {"acked", false}});
    }
    return write_daemon(w, r, reply.error());
  }
  json session = reply->contains("session") ? (*reply)["session"] : json(nullptr);
  Names names = names_for(r.ctx, {str(session, "projectId")});
  drop_lists();
  if (deps_.queue_changed) deps_.queue_changed(id);
  write_json(w, 200, json{{"session", phone_session(session, names)}});
}

void Sessions::project_update(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad project id");
  auto v = read_object(r, {.max = kProjectBody, .first = true, .keys = {"name", "pinned"}});
  if (!v) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  const json* name = v->contains("name") && !(*v)["name"].is_null() ? &(*v)["name"] : nullptr;
  const json* pinned = v->contains("pinned") && !(*v)["pinned"].is_null() ? &(*v)["pinned"] : nullptr;
  if ((name && !name->is_string()) || (pinned && !pinned->is_boolean())) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  json req = {{"type", "project:update"}, {"projectId", id}};
  if (name) {
    std::string t(str::trim(name->get<std::string>()));
    size_t n = char_count(t);
    if (n < 1 || n > 80) return write_err(w, r, 400, "bad_request", "name must be 1 to 80 characters");
    req["name"] = t;
  }
  if (!name && !pinned) return write_err(w, r, 400, "bad_request", "name or pinned is required");
  auto projects = load_projects(r.ctx);
  if (!projects) return write_daemon(w, r, projects.error());
  const json* row = nullptr;
  for (const auto& p : projects->rows) {
    if (str(p, "id") == id) row = &p;
  }
  if (!row) return write_err(w, r, 400, "bad_request", "unknown project");
  if (pinned) {
    if (str(*row, "kind") == "remote") return write_err(w, r, 400, "bad_request", "A cloud project cannot be pinned.");
    req["pinnedAt"] = pinned->get<bool>() ? json(timefmt::rfc3339_seconds(now())) : json(nullptr);
  }
  auto reply = call(r.ctx, req, kUpdateWait, match_project(id));
  if (!reply) return write_daemon(w, r, reply.error());
  drop_lists();
  json out;
  if (auto it = reply->find("project"); it != reply->end() && it->is_object()) {
    out = project_project(*it);
  } else {
    auto again = load_projects(r.ctx);
    if (!again) return write_daemon(w, r, again.error());
    for (const auto& p : again->rows) {
      if (str(p, "id") == id) out = p;
    }
  }
  if (out.is_null()) return write_err(w, r, 502, "daemon", "The daemon did not return the project.");
  write_json(w, 200, json{{"project", out}});
}

}  // namespace tolvo::httpapi
