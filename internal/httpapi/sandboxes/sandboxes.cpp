#include "internal/httpapi/sandboxes/sandboxes.hpp"

#include <filesystem>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kSessionBody = 1024;
constexpr size_t kRuntimeBody = 256;
constexpr size_t kSwitchBody = 64;
constexpr auto kToolWait = std::chrono::seconds(900);
constexpr auto kOverviewWait = std::chrono::seconds(10);
constexpr auto kAgentsWait = std::chrono::seconds(60);
constexpr auto kRemoveWait = std::chrono::seconds(60);

// The body's first JSON value within cap bytes, as an object; what follows it is not read.
std::optional<nlohmann::json> read_body(net::ResponseWriter& w, net::Request& r, size_t cap) {
  auto j = read_object(r, BodyRules{.max = cap, .first = true, .null = true});
  if (!j) write_err(w, r, 400, "bad_request", "bad body");
  return j;
}

using tolvo::json::text_member;

bool bool_of(const nlohmann::json& j, const char* key, bool& out) { return json::bool_member(j, key, out); }

ojson listed_json(const sandbox::Listed& l) {
  ojson o = ojson::object();
  o["session"] = l.session;
  o["state"] = l.state;
  o["keep"] = l.keep;
  o["watching"] = l.watching;
  if (!l.reason.empty()) o["reason"] = l.reason;
  return o;
}

ojson choice_json(const sandbox::RuntimeChoice& c) {
  ojson o = ojson::object();
  o["id"] = c.id;
  o["supported"] = c.supported;
  if (!c.why.empty()) o["why"] = c.why;
  o["installed"] = c.installed;
  o["running"] = c.running;
  o["recommended"] = c.recommended;
  o["chosen"] = c.chosen;
  if (c.size != 0) o["size"] = c.size;
  return o;
}

ojson install_json(const sandbox::Install& i) {
  ojson o = ojson::object();
  if (!i.runtime.empty()) o["runtime"] = i.runtime;
  if (!i.step.empty()) o["step"] = i.step;
  if (i.progress != 0) o["progress"] = i.progress;
  if (!i.note.empty()) o["note"] = i.note;
  return o;
}

ojson agents_json(const std::map<std::string, bool>& m) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

Sandboxes::Sandboxes(Deps deps) : deps_(std::move(deps)), tasks_(deps_.guard) {}

Sandboxes::~Sandboxes() { tasks_.join(); }

log::Logger& Sandboxes::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

Result<std::string> Sandboxes::self() const {
  if (deps_.self) return deps_.self();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find executable path");
  auto real = std::filesystem::canonical(exe, ec);
  return ec ? exe.string() : real.string();
}

bool Sandboxes::sandbox_local(net::ResponseWriter& w, const net::Request& r) const {
  if (!deps_.guards) {
    not_found(w);
    return false;
  }
  if (!deps_.guards->local_guard(w, r)) return false;
  if (!deps_.sandboxes) {
    write_err(w, r, 503, "no_sandbox", "This computer cannot run sandboxes.");
    return false;
  }
  return true;
}

std::string Sandboxes::session_of_tmux(const Context& ctx, const std::string& tmux) {
  if (!deps_.running) return "";
  auto rows = deps_.running(ctx);
  if (!rows) return "";
  const Time now = deps_.guards ? deps_.guards->now() : Clock::now();
  for (const auto& row : *rows) {
    std::string id = json::string_or_empty(row, "id");
    std::string name = json::string_or_empty(row, "tmuxSession");
    if (name.empty() && deps_.tmux_name_of) name = deps_.tmux_name_of(ctx, id, now);
    if (!name.empty() && name == tmux) return id;
  }
  return "";
}

void Sandboxes::companion_sandbox_tool(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kSessionBody);
  if (!body) return;
  std::string session, tmux, kind;
  if (!text_member(*body, "session", session) || !text_member(*body, "tmux", tmux) ||
      !text_member(*body, "kind", kind)) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  // A named session wins; the tmux name is looked at only without one.
  if (session.empty() && pane::valid_target(tmux)) session = session_of_tmux(r.ctx, tmux);
  if (!valid_id(session)) {
    return write_err(w, r, 404, "no_session", "The browser tool could not tell which session it belongs to.");
  }
  Context ctx = r.ctx.with_timeout(kToolWait);
  auto box = deps_.sandboxes->ready(ctx, session);
  if (!box) {
    std::string text = box.error().message();
    if (box.error().is(ErrDeadline) || text.empty()) text = "The sandbox did not start in time.";
    return write_err(w, r, 409, "sandbox", text);
  }
  auto argv = deps_.sandboxes->tool_argv(**box, kind == "desktop" ? "desktop" : "browser");
  if (argv.empty()) return write_err(w, r, 409, "sandbox", "The sandbox is not running.");
  logger().info("sandbox", {{"session", session}, {"tool", "connected"}});
  ojson out = ojson::object();
  out["session"] = session;
  out["argv"] = argv;
  write_json(w, 200, out);
}

void Sandboxes::companion_sandbox_touch(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kSessionBody);
  if (!body) return;
  std::string session;
  if (!text_member(*body, "session", session) || !valid_id(session))
    return write_err(w, r, 400, "bad_request", "bad body");
  deps_.sandboxes->tool_used(session);
  w.write_header(204);
}

void Sandboxes::companion_sandbox_stop(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kSessionBody);
  if (!body) return;
  std::string session;
  bool discard = false;
  if (!text_member(*body, "session", session) || !bool_of(*body, "discard", discard) || !valid_id(session)) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  auto st = discard ? deps_.sandboxes->remove(r.ctx, session) : deps_.sandboxes->stop(r.ctx, session);
  if (!st) {
    if (st.error().is(sandbox::ErrNotFound)) return write_err(w, r, 404, "not_found", "That session has no sandbox.");
    return write_err(w, r, 409, "sandbox", "The sandbox could not stop now.");
  }
  w.write_header(204);
}

void Sandboxes::companion_sandboxes(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  Context ctx = r.ctx.with_timeout(kOverviewWait);
  auto& m = *deps_.sandboxes;
  sandbox::Setup s = m.setup(ctx);
  ojson out = ojson::object();
  ojson rows = ojson::array();
  for (const auto& l : m.list()) rows.push_back(listed_json(l));
  out["sandboxes"] = std::move(rows);
  out["runtime"] = s.runtime;
  out["service"] = s.service;
  out["docker"] = s.docker;
  out["image"] = s.image;
  out["progress"] = s.progress;
  out["download"] = s.download;
  out["want"] = s.want;
  out["note"] = s.note;
  out["agents"] = agents_json(tool_agents(deps_.home));
  ojson choices = ojson::array();
  for (const auto& c : m.choices(ctx)) choices.push_back(choice_json(c));
  out["choices"] = std::move(choices);
  out["install"] = install_json(m.installing());
  write_json(w, 200, out);
}

void Sandboxes::companion_sandbox_runtime(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kRuntimeBody);
  if (!body) return;
  std::string action, runtime;
  if (!text_member(*body, "action", action) || !text_member(*body, "runtime", runtime)) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  auto& m = *deps_.sandboxes;
  // The serve context: activation and installs outlive the request.
  Status st;
  if (action == "use") {
    st = m.use(runtime);
    if (st) m.activate(deps_.base, runtime);
  } else if (action == "open") {
    if (runtime == "container" || runtime == "docker") {
      m.activate(deps_.base, runtime);
    } else {
      st = fail("sandbox: no such runtime");
    }
  } else if (action == "install") {
    st = m.install_runtime(deps_.base, runtime);
  } else {
    return write_err(w, r, 400, "bad_request", "action is install, use or open");
  }
  if (!st) return write_err(w, r, 409, "runtime", st.error().message());
  w.write_header(202);
}

void Sandboxes::companion_sandbox_image(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kSwitchBody);
  if (!body) return;
  std::string action;
  if (!text_member(*body, "action", action)) return write_err(w, r, 400, "bad_request", "bad body");
  if (action == "build" || action == "download") {
    tasks_.start("sandbox image", [this, m = deps_.sandboxes, base = deps_.base] {
      if (auto st = m->build(base); !st) logger().warn("sandbox", {{"image", "build"}, {"err", st.error()}});
    });
    w.write_header(202);
    return;
  }
  if (action == "remove") {
    if (!deps_.sandboxes->remove_image(r.ctx.with_timeout(kRemoveWait))) {
      return write_err(w, r, 409, "in_use", "The image could not be removed; a sandbox may be using it.");
    }
    w.write_header(204);
    return;
  }
  write_err(w, r, 400, "bad_request", "action is build or remove");
}

void Sandboxes::companion_sandbox_agents(net::ResponseWriter& w, net::Request& r) {
  if (!sandbox_local(w, r)) return;
  auto body = read_body(w, r, kSwitchBody);
  if (!body) return;
  bool on = false;
  if (!bool_of(*body, "on", on)) return write_err(w, r, 400, "bad_request", "bad body");
  auto me = self();
  if (!me) return write_err(w, r, 500, "sandbox", "The bridge could not find itself.");
  auto done = set_tool_servers(r.ctx.with_timeout(kAgentsWait), on, deps_.home, *me);
  logger().info("sandbox", {{"tool", "agents"}, {"on", on}, {"done", json::text(agents_json(done))}});
  ojson out = ojson::object();
  out["agents"] = agents_json(tool_agents(deps_.home));
  write_json(w, 200, out);
}

void Sandboxes::move_tool_servers(const Context& ctx) {
  if (!names_retired_desktop_tool(deps_.home)) return;
  auto me = self();
  std::map<std::string, bool> moved;
  if (me) moved = set_tool_servers(ctx.with_timeout(kAgentsWait), true, deps_.home, *me);
  logger().info("sandbox", {{"tool", "agents"},
                            {"moved", json::text(agents_json(moved))},
                            {"err", me ? std::string() : me.error().message()}});
}

}  // namespace tolvo::httpapi
