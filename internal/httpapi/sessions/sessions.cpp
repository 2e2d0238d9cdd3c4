// The desktop-app session routes that list, read, create, steer and stop sessions.
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/sessions/sessions.hpp"

#include <algorithm>

#include "internal/confirm/confirm.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kGetWait{20'000};
constexpr milliseconds kCreateWait{90'000};
constexpr milliseconds kSendWait{5000};
constexpr milliseconds kStopWait{20'000};
constexpr size_t kCreateBody = 16384;
constexpr size_t kMessageBody = 32768;
constexpr size_t kTextMax = 16384;
constexpr size_t kGoalMax = 8000;
constexpr size_t kAttachMax = 8;

std::string type_of(const json& m) { return str(m, "type"); }

// The code of a failed daemon call: its Failure's, else "daemon".
std::string code_of(const Error& e) {
  if (const auto* f = e.detail<daemon::Failure>(); f && !f->code.empty()) return f->code;
  return "daemon";
}

daemon::Verdict fail_with(const json& m, std::string_view fallback) {
  std::string text = str(m, "message");
  if (text.empty()) text = fallback.empty() ? type_of(m) : std::string(fallback);
  return {.error = daemon::failure({"daemon", daemon::redact(text), false, ""})};
}

}  // namespace

// ---- judges ----

Judge match_message(std::string id) {
  return [id = std::move(id)](const json& m) -> daemon::Verdict {
    if (type_of(m) != "session:message-sent") return {};
    std::string sid = str(m, "sessionId");
    return {.done = sid.empty() || sid == id};
  };
}

Judge match_stop(std::string id) {
  return [id = std::move(id)](const json& m) -> daemon::Verdict {
    if (type_of(m) != "session:updated" || !m.contains("session")) return {};
    const json& s = m["session"];
    return {.done = s.is_object() && str(s, "id") == id && str(s, "status") == "completed" &&
                    str(s, "tmuxSession").empty()};
  };
}

Judge match_create(std::string request_id, std::string goal, std::string branch) {
  return [rid = std::move(request_id), goal = std::move(goal), branch = std::move(branch)](const json& m)
             -> daemon::Verdict {
    const std::string t = type_of(m), theirs = str(m, "requestId");
    if (t == "session:created") {
      if (!theirs.empty()) return {.done = theirs == rid};
      return {.done = session_goal(m) == goal};
    }
    if (t == "session:creating" || t == "session:create-progress") return {.more = true};
    if (t == "worktree:created") return {.more = !branch.empty() && worktree_branch(m) == branch};
    if (t == "session:createConflicts" || t == "session:create-cancelled" || t == "session:worktreeCreateFailed") {
      // Another phone's creation failing is not ours.
      if (!theirs.empty() && theirs != rid) return {};
      return fail_with(m, "");
    }
    return {};
  };
}

Judge match_updated(std::string id) {
  return [id = std::move(id)](const json& m) -> daemon::Verdict {
    if (type_of(m) != "session:updated" || !m.contains("session")) return {};
    return {.done = str(m["session"], "id") == id};
  };
}

Judge match_forked() {
  return [](const json& m) -> daemon::Verdict {
    const std::string t = type_of(m);
    // A fork carries no request id: a report that carries one belongs to a phone's create.
    if ((t == "session:created" || t == "session:create-cancelled") && !str(m, "requestId").empty()) return {};
    if (t == "session:created") return {.done = true};
    if (t == "session:creating" || t == "session:create-progress") return {.more = true};
    if (t == "session:create-cancelled") return fail_with(m, "Fork was cancelled.");
    return {};
  };
}

Judge match_started(std::string id) {
  return [id = std::move(id)](const json& m) -> daemon::Verdict {
    if (type_of(m) != "session:updated" || !m.contains("session")) return {};
    const json& s = m["session"];
    return {.done = s.is_object() && str(s, "id") == id && !waiting_on_parent(s)};
  };
}

Judge match_project(std::string id) {
  return [id = std::move(id)](const json& m) -> daemon::Verdict {
    if (type_of(m) != "project:updated") return {};
    auto it = m.find("project");
    if (it == m.end() || !it->is_object() || !it->contains("id")) return {.done = true};
    return {.done = str(*it, "id") == id};
  };
}

// ---- the group ----

Sessions::Sessions(Deps deps) : deps_(std::move(deps)) {
  confirms_ = deps_.confirms ? deps_.confirms : std::make_shared<confirm::Store>();
}

Sessions::~Sessions() { loads_.join(); }

log::Logger& Sessions::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

Result<json> Sessions::call(const Context& ctx, const json& request, milliseconds timeout, Judge judge) {
  // Without a daemon client the desktop app counts as not running, so lists fall back to
  // the direct threads.
  if (!deps_.daemon) return std::unexpected(daemon::failure({"pelk_quit", "Pelk is not running.", false, ""}));
  return deps_.daemon->call(ctx, request, daemon::Opt{.timeout = timeout, .match = std::move(judge)});
}

const pair::Guest* Sessions::guest_of(const net::Request& r, std::optional<pair::Guest>& keep) const {
  if (deps_.guests) {
    keep = deps_.guests->guest_of(r);
  } else if (auto id = caller(r); id && id->role == "guest") {
    keep = id->guest.value_or(pair::Guest{});
  }
  return keep ? &*keep : nullptr;
}

void Sessions::answer_row(net::ResponseWriter& w, const Context& ctx, const json& session, size_t goal_cap) {
  Names names = names_for(ctx, {str(session, "projectId")});
  json row = phone_session(session, names);
  if (goal_cap > 0) {
    if (std::string g = str(session, "goal"); !g.empty()) row["goal"] = cut_chars(g, goal_cap);
  }
  drop_lists();
  write_json(w, 200, json{{"session", row}});
}

Result<json> Sessions::lookup_session(const Context& ctx, const std::string& id) {
  if (is_acp(id)) {
    if (!deps_.rows) return json(nullptr);
    return deps_.rows->acp_raw(id);
  }
  json reply = TRY(call(ctx, {{"type", "session:get"}, {"sessionId", id}}, kGetWait));
  auto it = reply.find("session");
  if (it == reply.end() || !it->is_object()) return json(nullptr);
  return *it;
}

std::optional<json> Sessions::open_session(net::ResponseWriter& w, const net::Request& r, const std::string& id) {
  if (!valid_id(id)) {
    write_err(w, r, 400, "bad_request", "bad session id");
    return std::nullopt;
  }
  auto rec = lookup_session(r.ctx, id);
  if (!rec) {
    write_daemon(w, r, rec.error());
    return std::nullopt;
  }
  if (!rec->is_object()) {
    write_err(w, r, 404, "not_found", "session not found");
    return std::nullopt;
  }
  return *rec;
}

// ---- GET /api/sessions ----

std::vector<json> Sessions::acp_list_rows(const net::Request& r, bool running, const std::string& project) {
  std::vector<json> out;
  if (!deps_.rows) return out;
  json all = deps_.rows->acp_rows();
  if (!all.is_array()) return out;
  auto who = caller(r);
  std::optional<pair::Guest> keep;
  const pair::Guest* guest = guest_of(r, keep);
  const bool owner = who && who->role == "owner";
  for (const auto& row : all) {
    if (!project.empty() && str(row, "projectId") != project) continue;
    if (running && !(row.contains("running") && row["running"] == true)) continue;
    if (!guest_sees(guest, row)) continue;
    json shown = row;
    if (!owner && str(row, "runtime") == "acp" && row.contains("hasPane") && row["hasPane"] == true) {
      shown["hasPane"] = false;
    }
    if (guest && deps_.guests) shown = deps_.guests->guest_row_for(r.ctx, guest, shown);
    out.push_back(std::move(shown));
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    const std::string x = str(a, "updatedAt"), y = str(b, "updatedAt");
    if (x.empty() != y.empty()) return y.empty();
    return x > y;
  });
  if (out.size() > 50) out.resize(50);
  return out;
}

void Sessions::sessions(net::ResponseWriter& w, net::Request& r) {
  std::string view = r.query("view");
  const std::string project = r.query("projectId");
  const bool refresh = r.query("refresh") == "1";
  if (view.empty()) view = "running";
  if (view != "running" && view != "recent") {
    return write_err(w, r, 400, "bad_request", "view must be running or recent");
  }
  std::optional<pair::Guest> keep;
  const pair::Guest* guest = guest_of(r, keep);
  Result<std::vector<json>> rows = view == "recent" ? recent_for(r.ctx, project, refresh, guest) : running(r.ctx, project);
  json out = json::array();
  if (!rows) {
    // The desktop app quitting does not hide the direct threads.
    if (code_of(rows.error()) != "pelk_quit" || !deps_.acp) return write_daemon(w, r, rows.error());
  } else {
    for (auto& row : *rows) {
      if (view == "running" && !guest_sees(guest, row)) continue;
      out.push_back(std::move(row));
    }
  }
  for (auto& row : acp_list_rows(r, view == "running", project)) out.push_back(std::move(row));
  write_json(w, 200, json{{"sessions", std::move(out)}, {"view", view}});
}

// ---- GET /api/sessions/{id} ----

void Sessions::session(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto win = transcript_window(r);
  if (!win) return write_err(w, r, 400, "bad_request", win.error().message());
  auto reply = call(r.ctx, {{"type", "session:get"}, {"sessionId", id}}, kGetWait);
  if (!reply) return write_daemon(w, r, reply.error());
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) return write_err(w, r, 404, "not_found", "session not found");
  const json& m = *it;
  Names names = names_for(r.ctx, {str(m, "projectId")});
  json row = phone_session(m, names);
  if (std::string goal = plain_text(str(m, "goal")); !goal.empty()) row["goal"] = cut_chars(goal, kGoalMax);
  note_activity(r.ctx, m, row);
  if (r.query("live") == "1") return write_json(w, 200, json{{"session", row}});
  moxel::Transcript t = deps_.transcript ? deps_.transcript(r.ctx, id, *win) : moxel::parse(r.ctx, deps_.moxel, id, *win);
  if (!t.unavailable.empty()) logger().info("moxel", {{"code", t.unavailable}, {"session", id.substr(0, 8)}});
  std::string have = r.query("generation");
  if (have.size() > 200) have.clear();
  if (!win->before && !t.reset && !have.empty() && have == t.generation) {
    t.messages.clear();
    t.unchanged = true;
  }
  nlohmann::ordered_json body;
  body["session"] = nlohmann::ordered_json::parse(row.dump());
  body["transcript"] = moxel::to_json(t);
  write_json(w, 200, body);
}

// ---- POST /api/sessions, the desktop-app branch ----

Result<Reply> Sessions::create_pelk(const net::Request& r, const json& body) {
  const std::string project = str(body, "projectId"), goal = str(body, "goal"), agent = str(body, "agent"),
                    model = str(body, "model"), base = str(body, "baseBranch");
  const std::string stack(str::trim(str(body, "stackParentSessionId")));
  if (!valid_id(project)) return reject(400, "bad_request", "projectId is required");
  size_t n = char_count(goal);
  if (n < 1 || n > kGoalMax) return reject(400, "bad_request", "goal must be 1 to 8000 characters");
  if (!stack.empty() && !valid_id(stack)) {
    return reject(400, "bad_request", "stackParentSessionId is not a session id");
  }
  if (!base.empty() && !safe_ref(base)) return reject(400, "bad_request", "baseBranch is not a branch name");
  auto projects = load_projects(r.ctx);
  if (!projects) return reject(daemon_refusal(projects.error()));
  const json* found = nullptr;
  for (const auto& p : projects->rows) {
    if (str(p, "id") == project) found = &p;
  }
  if (!found) return reject(400, "bad_request", "unknown project");
  const bool git = (*found)["isGitRepo"] == true;
  json options = body.contains("options") && body["options"].is_object() ? body["options"] : json::object();
  std::string use_model = model;
  if (!agent.empty()) {
    auto inst = agent_installed(r.ctx, agent);
    if (!inst) return reject(daemon_refusal(inst.error()));
    if (!*inst) return reject(400, "bad_request", "agent is not installed");
    auto f = filter_options(r.ctx, agent, options);
    if (!f) return reject(daemon_refusal(f.error()));
    if (!f->refusal.empty()) return reject(400, "bad_request", f->refusal);
    options = f->kept;
  } else {
    options = json::object();
    use_model.clear();
  }
  auto who = caller(r);
  const bool guest = who && who->role == "guest";
  if (guest && deps_.guests) {
    options = TRY(deps_.guests->guest_pelk_settings(r, agent));
    TRY_STATUS(deps_.guests->guest_model_offered(r, agent, use_model));
  }
  bool worktree = git;
  if (body.contains("worktree") && body["worktree"].is_boolean()) worktree = body["worktree"].get<bool>();
  const std::string branch = worktree ? mobile_branch() : "";
  const std::string rid = request_id();
  json req = {{"type", "session:create"}, {"requestId", rid}, {"projectId", project}, {"goal", goal},
              {"background", true}};
  if (std::string name(str::trim(str(body, "name"))); !name.empty()) req["customName"] = name;
  if (!branch.empty()) {
    req["newBranch"] = branch;
    if (!base.empty()) req["baseBranch"] = base;
  }
  if (!stack.empty()) req["stackParentSessionId"] = stack;
  if (!agent.empty()) {
    json a = {{"agentName", agent}};
    if (!use_model.empty()) options["model"] = use_model;
    if (!options.empty()) a["options"] = options;
    req["agent"] = a;
  }
  auto reply = call(r.ctx, req, kCreateWait, match_create(rid, goal, branch));
  if (!reply) return reject(daemon_refusal(reply.error()));
  json session = reply->contains("session") ? (*reply)["session"] : json(nullptr);
  if (guest && deps_.keeper) {
    if (Status st = deps_.keeper->guest_store().note_started(who->id, str(session, "id")); !st) {
      logger().warn("guests", {{"result", "session not recorded"}, {"err", st.error()}});
    }
  }
  Names names = names_for(r.ctx, {project});
  drop_lists();
  return Reply::json(200, json{{"session", phone_session(session, names)}});
}

void Sessions::create_pelk(net::ResponseWriter& w, net::Request& r, const json& body) {
  write_reply(w, r, create_pelk(r, body));
}

// ---- POST /api/sessions/{id}/message and /stop ----

Status Sessions::send_message(const Context& ctx, const std::string& id, const std::string& text, bool enter) {
  TRY_STATUS(call(ctx, {{"type", "session:message"}, {"sessionId", id}, {"text", text}, {"enter", enter}}, kSendWait,
                  match_message(id)));
  return {};
}

bool Sessions::not_started_yet(const Context& ctx, const std::string& id) {
  if (is_acp(id)) return false;
  Context c = ctx.with_timeout(std::chrono::seconds(5));
  auto rec = lookup_session(c, id);
  return rec && rec->is_object() && waiting_on_parent(*rec);
}

Result<Reply> Sessions::message(net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return reject(400, "bad_request", "bad session id");
  json body = read_object(r, {.max = kMessageBody}).value_or(json());
  bool ok = body.is_object();
  std::string text, mode;
  bool enter = true;
  std::vector<std::string> clips;
  if (ok) {
    auto get = [&](const char* k) { return body.contains(k) && !body[k].is_null() ? &body[k] : nullptr; };
    if (auto* v = get("text")) ok = ok && v->is_string() && (text = v->get<std::string>(), true);
    if (auto* v = get("mode")) ok = ok && v->is_string() && (mode = v->get<std::string>(), true);
    if (auto* v = get("enter")) ok = ok && v->is_boolean() && (enter = v->get<bool>(), true);
    if (auto* v = get("attachments")) {
      ok = ok && v->is_array();
      if (ok) {
        for (const auto& c : *v) {
          if (!c.is_string()) ok = false;
          else clips.push_back(c.get<std::string>());
        }
      }
    }
  }
  if (!ok) return reject(400, "bad_request", "bad body");
  auto who = caller(r);
  if (who && who->role == "guest") mode = "queue";
  if (mode == "queue") {
    if (!deps_.queue || !deps_.enqueue) return reject(503, "no_queue", "This Mac keeps no queue.");
  } else if (!mode.empty() && mode != "steer") {
    return reject(400, "bad_request", "mode must be steer or queue");
  }
  if (clips.size() > kAttachMax) return reject(400, "bad_request", "Too many attachments.");
  std::vector<std::string> paths;
  for (const auto& c : clips) {
    auto kept = peek_clip(c, id);
    if (!kept) return reject(400, "bad_request", "That attachment is no longer on this Mac. Add it again.");
    paths.push_back(kept->path);
  }
  if (!paths.empty()) {
    std::string block = "Attached images:";
    for (const auto& p : paths) block += "\n" + p;
    if (str::trim(text).empty()) {
      text = block;
    } else {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      text += "\n\n" + block;
    }
  }
  if (str::trim(text).empty()) return reject(400, "bad_request", "text is required");
  if (text.size() > kTextMax) return reject(400, "bad_request", "text is too long");
  auto queue_it = [&] {
    auto queued = deps_.enqueue(r, id, text);
    if (queued && queued->status < 300) drop_clips(clips, id);
    return queued;
  };
  if (mode == "queue") return queue_it();
  Status sent = send_message(r.ctx, id, text, enter);
  if (sent || code_of(sent.error()) == "timeout") {
    // A send that timed out still reached the daemon: it counts as delivered.
    drop_clips(clips, id);
    if (sent) return Reply::json(200, json{{"ok", true}, {"acked", true}});
    return Reply::json(202, json{{"ok", true}, {"acked", false}});
  }
  if (not_started_yet(r.ctx, id)) {
    if (enter && deps_.queue && deps_.enqueue) return queue_it();
    return reject(409, "not_started",
                  "This thread hasn't started: it waits for its parent session to end. Start it now, or queue the "
                  "message.");
  }
  return reject(daemon_refusal(sent.error()));
}

void Sessions::stop(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  auto reply = call(r.ctx, {{"type", "session:stop"}, {"sessionId", id}}, kStopWait, match_stop(id));
  if (!reply) return write_daemon(w, r, reply.error());
  answer_row(w, r.ctx, reply->contains("session") ? (*reply)["session"] : json(nullptr));
}

}  // namespace tolvo::httpapi
