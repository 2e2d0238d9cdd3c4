// POST /api/desk: one daemon action called with typed fields. Members are kept from the owner's
// actions; every write is confirmed first with a token bound to the prepared fields; the bridge
// fills the session keys and a request id; the reply is scrubbed before the phone sees it.
#include <algorithm>
#include <array>
#include <set>

#include "internal/confirm/confirm.hpp"
#include "internal/daemon/catalogue.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::array<std::string_view, 4> kFolderActions = {"project:add", "project:remove", "workspace:import",
                                                            "bootstrap:import"};
constexpr std::array<std::string_view, 6> kOwnersGroups = {"project", "projects", "workspace", "bootstrap", "catalog", "velmar"};
// What types into a terminal, runs a command or lets an agent act unasked: a shell's worth.
constexpr std::array<std::string_view, 8> kShellActions = {
    "terminal:input",        "session:create-terminal", "project:create-terminal", "tmux:open-in-terminal",
    "tmux:split-pane",       "worktree:runscript",      "vrisk:editorcommand:set", "vrisk:permissionbypass:set"};
constexpr std::array<std::string_view, 10> kLongWords = {"create", "resume", "fork",  "push", "pull",
                                                         "install", "clone", "import", "scan", "cleanup"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

using tolvo::json::string_or_empty;

std::string_view prefix_of(std::string_view low) { return low.substr(0, low.find(':')); }

bool names_a_repository(const json& params) {
  if (!params.is_object()) return false;
  for (const auto& [k, v] : params.items()) {
    if (str::iequals(k, "repositoryUrl") || str::iequals(k, "entityRef")) return true;
  }
  return false;
}

bool has_fill(const daemon::Action& a, std::string_view key) {
  return std::find(a.fill.begin(), a.fill.end(), key) != a.fill.end();
}
bool declares(const daemon::Action& a, std::string_view key) {
  return std::any_of(a.fields.begin(), a.fields.end(), [&](const daemon::Field& f) { return f.key == key; });
}

std::string desk_scope(const json& fields) {
  for (const char* k : {"sessionId", "projectId"}) {
    if (std::string v = string_or_empty(fields, k); !v.empty()) return v;
  }
  return "mac";
}

const Refusal kShellOnly{403, "owner_only", "Only this Mac's owner can do this: it runs commands on this Mac. Ask the owner."};

// The body's three keys, or none when it cannot be read.
struct Body {
  std::string type, token;
  json params = json::object();
};
std::optional<Body> read_body(net::Request& r) {
  auto obj = read_object(r, BodyRules{.max = Desk::kBodyMax, .first = true, .empty = true, .null = true});
  if (!obj) return std::nullopt;
  Body b;
  for (auto [key, out] : {std::pair{"type", &b.type}, std::pair{"confirmToken", &b.token}}) {
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = std::string(str::trim(it->get_ref<const std::string&>()));
  }
  if (auto it = obj->find("params"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    b.params = *it;
  }
  return b;
}

}  // namespace

std::optional<Refusal> not_for_members(std::string_view type, const json& params) {
  std::string low = daemon::lower_type(type);
  if (among(kShellActions, low)) return kShellOnly;
  if (low == "session:create" && params.is_object()) {
    if (auto it = params.find("dangerouslySkipPermissions"); it != params.end() && it->is_boolean() && it->get<bool>()) {
      return kShellOnly;
    }
  }
  if (among(kFolderActions, low)) {
    return Refusal{403, "owner_only", "Only this Mac's owner can add or remove a project's folder. Ask the owner to add it."};
  }
  if (low.starts_with("velmar:") || low == "catalog:searchentities") {
    return Refusal{403, "owner_only", "Only this Mac's owner can use its Velmar account. Ask the owner."};
  }
  if (low == "catalog:resolverepositorysources") {
    return Refusal{403, "owner_only", "Only this Mac's owner can make this call: it uses the owner's Velmar sign-in. Ask the owner."};
  }
  if (low != "catalog:resolverepositoryprojects" && names_a_repository(params)) {
    return Refusal{403, "owner_only",
                   "Only this Mac's owner can start a session from a repository or a Velmar entity: it adds a project "
                   "and signs in to GitHub as the owner. Ask the owner to start it."};
  }
  if (auto sp = daemon::spelling(low)) {
    if (*sp != type) return Refusal{400, "bad_request", "That action is not available."};
    return std::nullopt;
  }
  std::string_view group = prefix_of(low);
  if (group == "terminal" || group == "tmux") return kShellOnly;
  if (among(kOwnersGroups, group)) {
    return Refusal{403, "owner_only",
                   "Only this Mac's owner can make this call: it may add a project or use the owner's sign-ins. Ask the owner."};
  }
  return std::nullopt;
}

milliseconds desk_timeout(std::string_view type) {
  std::string low = daemon::lower_type(type);
  for (auto w : kLongWords) {
    if (low.find(w) != std::string::npos) return std::chrono::seconds(90);
  }
  return daemon::class_of(type) == "read" ? std::chrono::seconds(20) : std::chrono::seconds(45);
}

std::function<daemon::Verdict(const json&)> match_speak(const std::string& type, const std::vector<std::string>& replies,
                                                        const json& sent) {
  std::set<std::string> ends{type};
  for (const auto& r : replies) {
    if (!r.empty() && r.find("progress") == std::string::npos && !r.ends_with(":creating")) ends.insert(r);
  }
  static const std::pair<std::string_view, std::string_view> kAlso[] = {{"ping", "pong"},
                                                                         {"auth0:getStatus", "auth0:status"},
                                                                         {"session:message", "session:message-sent"},
                                                                         {"settings:getModels", "settings:models"}};
  for (auto [t, also] : kAlso) {
    if (t == type) ends.insert(std::string(also));
  }
  bool open = replies.empty();
  std::string req = string_or_empty(sent, "requestId"), session = string_or_empty(sent, "sessionId");
  return [type, ends = std::move(ends), open, req, session](const json& m) -> daemon::Verdict {
    std::string t = string_or_empty(m, "type");
    if (t.empty() || t == "server:hello" || t == "db:query") return {};
    // Another call's message, or news of another session: not this call's answer.
    if (!req.empty()) {
      if (auto it = m.find("requestId"); it != m.end() && it->is_string() && *it != req) return {};
    }
    if (!session.empty() && t != "session:created") {
      std::string other = string_or_empty(m, "sessionId");
      if (auto s = m.find("session"); other.empty() && s != m.end() && s->is_object())
        other = string_or_empty(*s, "id");
      if (!other.empty() && other != session) return {};
    }
    if (t.find("progress") != std::string::npos || t.ends_with(":creating")) return {.done = false, .more = true, .error = {}};
    if (t == "error" || t.ends_with(":error")) {
      std::string text = string_or_empty(m, "message");
      if (text.empty()) text = string_or_empty(m, "error");
      if (text.empty()) text = "The Mac could not do that.";
      return {.done = false, .more = false, .error = daemon::failure({"daemon", text, true, ""})};
    }
    if (ends.contains(t)) return {.done = true, .more = false, .error = {}};
    if (open) {
      std::string orig = string_or_empty(m, "originalType");
      if (orig.empty() || orig == type) return {.done = true, .more = false, .error = {}};
    }
    return {};
  };
}

Result<json> Desk::call(const Context& ctx, const json& msg, const daemon::Opt& opt) {
  if (!deps_.daemon) return std::unexpected(daemon::failure({"pelk_quit", "Pelk is not running.", false, ""}));
  return deps_.daemon->call(ctx, msg, opt);
}

std::optional<json> Desk::session_raw(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  json req = {{"type", "session:get"}, {"sessionId", id}};
  auto reply = deps_.sessions ? deps_.sessions->call(r.ctx, req, kSessionWait)
                              : call(r.ctx, req, daemon::Opt{.timeout = kSessionWait, .match = {}});
  if (!reply) {
    write_daemon(w, r, reply.error());
    return std::nullopt;
  }
  auto it = reply->find("session");
  if (it == reply->end() || !it->is_object()) {
    write_err(w, r, 404, "not_found", "That session is not on this Mac.");
    return std::nullopt;
  }
  return *it;
}

std::optional<std::string> Desk::lookup_cli(net::ResponseWriter& w, net::Request& r, std::string_view type,
                                            const json& fields) {
  std::string id = string_or_empty(fields, "sessionId");
  if (!valid_id(id)) {
    write_err(w, r, 400, "bad_request", "That session is not usable.");
    return std::nullopt;
  }
  auto s = session_raw(w, r, id);
  if (!s) return std::nullopt;
  std::string cli(str::trim(string_or_empty(*s, "cliSessionId")));
  if (cli.empty()) {
    const char* verb = type.find("fork") != std::string_view::npos     ? "fork"
                       : type.find("resume") != std::string_view::npos ? "resume"
                                                                       : "use";
    write_err(w, r, 409, "conflict", std::string("This session has no CLI session to ") + verb + ".");
    return std::nullopt;
  }
  return cli;
}

bool Desk::fill_desk(net::ResponseWriter& w, net::Request& r, const daemon::Action& a, json& fields) {
  bool needed = has_fill(a, "worktreePath") || has_fill(a, "cliSessionId") ||
                (!fields.contains("projectId") && fields.contains("sessionId") && !fields["sessionId"].is_null() &&
                 declares(a, "projectId"));
  std::optional<json> s;
  if (needed && valid_id(string_or_empty(fields, "sessionId"))) {
    s = session_raw(w, r, string_or_empty(fields, "sessionId"));
    if (!s) return false;
  }
  auto from_session = [&](const char* key) {
    return s ? std::string(str::trim(string_or_empty(*s, key))) : std::string();
  };
  if (has_fill(a, "cliSessionId")) {
    std::string cli = from_session("cliSessionId");
    if (cli.empty()) {
      write_err(w, r, 409, "conflict", "This session has no CLI session to use.");
      return false;
    }
    fields["cliSessionId"] = cli;
  }
  if (has_fill(a, "worktreePath")) {
    if (std::string wt = from_session("worktreePath"); !wt.empty()) fields["worktreePath"] = wt;
  }
  if (s && declares(a, "projectId") && !fields.contains("projectId")) {
    if (std::string p = from_session("projectId"); !p.empty()) fields["projectId"] = p;
  }
  if (has_fill(a, "requestId") && !fields.contains("requestId")) {
    std::string raw = crypto::random_bytes(16);
    if (raw.size() != 16) {
      write_err(w, r, 502, "daemon", "Could not start that action.");
      return false;
    }
    fields["requestId"] = crypto::hex_encode(raw);
  }
  return true;
}

void Desk::desk_call(net::ResponseWriter& w, net::Request& r) {
  auto body = read_body(r);
  if (!body) {
    write_err(w, r, 400, "bad_request", "That request could not be read.");
    return;
  }
  const std::string& type = body->type;
  if (!daemon::speakable(type)) {
    write_err(w, r, 400, "bad_request", "That action is not available.");
    return;
  }
  auto who = caller(r);
  if (!who || who->role != "owner") {
    if (auto no = not_for_members(type, body->params)) {
      write_refusal(w, r, *no);
      return;
    }
  }
  const std::string& home = deps_.home;
  Prepared prep = prepare_desk(type, body->params, home);
  if (prep.status != 0) {
    write_err(w, r, prep.status, "bad_request", prep.message);
    return;
  }
  json& fields = prep.fields;
  if (!desk_secrets(w, r, type, fields)) return;
  const daemon::Action* a = daemon::action_for(type);
  if (a && has_fill(*a, "cliSessionId") && !lookup_cli(w, r, type, fields)) return;

  std::string cls = daemon::class_of(type);
  std::string bound;
  try {
    bound = fields.dump();  // compact, keys in byte order
  } catch (const json::exception&) {
    write_err(w, r, 400, "bad_request", "That request could not be read.");
    return;
  }
  if (cls != "read") {
    std::string scope = desk_scope(fields), op = "desk:" + type;
    if (body->token.empty()) {
      auto token = confirms_->issue(scope, op, bound);
      if (!token) {
        write_err(w, r, 502, "daemon", "Could not start the confirmation.");
        return;
      }
      std::string title = a && !a->title.empty() ? a->title : type;
      write_json(w, 200, nlohmann::ordered_json{{"needsConfirm", true},
                                                {"confirmToken", *token},
                                                {"title", title},
                                                {"detail", prep.detail},
                                                {"danger", cls}});
      return;
    }
    if (!confirms_->redeem(body->token, scope, op, bound)) {
      write_err(w, r, 409, "confirm_mismatch", "That confirmation does not match. Review it again.");
      return;
    }
  }
  if (a) {
    if (!fill_desk(w, r, *a, fields)) return;
    if (has_fill(*a, "cliSessionId") && !declares(*a, "sessionId")) fields.erase("sessionId");
  }
  json msg = std::move(fields);
  msg["type"] = type;
  static const std::vector<std::string> kNone;
  auto match = match_speak(type, a ? a->replies : kNone, msg);
  auto reply = call(r.ctx, msg, daemon::Opt{.timeout = desk_timeout(type), .match = std::move(match)});
  if (!reply) {
    write_daemon(w, r, reply.error());
    return;
  }
  // A setting's read answers with its form, taken from the raw reply before it is scrubbed.
  const daemon::Action* twin = a && cls == "read" ? daemon::set_for_get(type) : nullptr;
  json raw_form = twin ? daemon::preference_form(*twin, *reply) : json();
  bool altered = false;
  json result = scrub_value(std::move(*reply), home, &altered);
  if (!result.is_object()) result = json::object();
  if (cls != "read" && deps_.sessions) deps_.sessions->drop_lists();
  json out = json::object();
  out["ok"] = true;
  if (altered) out["altered"] = true;
  if (twin) out["form"] = keep_unchanged(daemon::preference_form(*twin, result), raw_form);
  out["result"] = std::move(result);
  write_json(w, 200, out);
}

}  // namespace tolvo::httpapi
