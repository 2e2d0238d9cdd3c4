// POST /api/sessions for direct threads, and the road of every agent start: the start book,
// the preparation, the launch, the background boot and the wake.
#include "internal/httpapi/starts/starts.hpp"

#include <cstring>
#include <thread>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/env.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/starts/text.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {

namespace {

using namespace std::chrono_literals;
namespace text = starts_text;

constexpr auto kStartWait = 180s;
constexpr size_t kCreateBody = 16384;
constexpr size_t kGoalMax = 8000;
constexpr size_t kModelMax = 200;
constexpr const char* kMovedText =
    "This folder changed: it was replaced, or a link was put in its place. Start a new thread in the project.";

// The agents a guest may start, with the mode that makes them ask before acting.
const std::map<std::string, std::string> kGuestModes = {{"claude", "default"}, {"gemini", "default"}};

std::shared_ptr<const Event> fired_event() {
  static const auto e = [] {
    auto ev = std::make_shared<Event>();
    ev->fire();
    return ev;
  }();
  return e;
}

long long ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Starts::Starts(Deps deps) : deps_(std::move(deps)) {}

Starts::~Starts() { close(); }

void Starts::close() {
  life_.cancel();
  tasks_.join();
}

std::shared_ptr<log::Logger> Starts::logger() const { return deps_.log ? deps_.log : log::default_logger(); }

void Starts::refresh() {
  if (deps_.live) deps_.live->refresh_stream();
}

void Starts::install_hooks() {
  if (!deps_.acp) return;
  deps_.acp->on_wake([this](const acp::SessionPtr& s) { acp_wake(s); });
}

std::optional<acp::Spec> Starts::acp_spec(std::string_view agent) const {
  return deps_.find ? deps_.find(agent) : acp::find(agent);
}

Result<std::string> Starts::acp_look_path(const std::string& program) const {
  if (deps_.look) return deps_.look(program);
  auto p = proc::look_path(program);
  if (!p) return fail(Error::format("httpapi: {} not found on PATH", program));
  return p->string();
}

folders::Allowed Starts::acp_run_folder(const std::string& folder) const {
  return folders::acp_run_folder(deps_.places, folder);
}

// ---- start book ----

std::function<void()> Starts::start_begins() {
  {
    std::lock_guard lk(book_mu_);
    if (starting_ == 0) idle_ = std::make_shared<Event>();
    ++starting_;
  }
  yield_probes();
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      std::lock_guard lk(book_mu_);
      if (--starting_ == 0 && idle_) idle_->fire();
    });
  };
}

std::shared_ptr<const Event> Starts::starts_idle() {
  std::lock_guard lk(book_mu_);
  return starting_ == 0 ? fired_event() : idle_;
}

bool Starts::acp_quiet() { return starts_idle()->fired(); }

// ---- preparation ----

std::optional<Refusal> Starts::account_env_for(const accounts::Account& a, std::vector<std::string>& env) {
  if (deps_.account_env) {
    auto [e, refusal] = deps_.account_env(a);
    if (refusal) return refusal;
    env = std::move(e);
    return std::nullopt;
  }
  // Until the accounts API lands: the account's entries with its stored secret.
  std::string key;
  if (a.kind == "bedrock" && !a.bedrock) {
    return Refusal{409, "missing_key",
                   "That account has lost its Amazon Bedrock settings. Add it again in the companion's Accounts."};
  }
  if (a.keyed()) {
    auto got = deps_.accounts && deps_.accounts->keys ? deps_.accounts->keys->get(a.id)
                                                      : Result<std::string>(std::unexpected(Error("no keys")));
    if (!got || got->empty()) {
      if (a.kind == "token") return Refusal{409, "needs_token", "That account's token is gone. Copy it here again."};
      if (a.kind == "bedrock") {
        return Refusal{409, "missing_key",
                       "That account has no AWS credentials yet. Add them in the companion's Accounts."};
      }
      return Refusal{409, "missing_key", "That account has no API key yet. Add one in the companion's Accounts."};
    }
    key = *got;
  }
  env = accounts::env(a, key);
  return std::nullopt;
}

std::pair<std::optional<Starts::Prepared>, std::optional<Refusal>> Starts::acp_prepare(
    const Context&, const std::string& agent, acp::Spec spec, const std::string& dir,
    const std::optional<accounts::Account>& acct, acp::Launch launch) {
  // The known command is looked up, not the given spec: an adapter copy still needs npx's node.
  if (auto known = acp::find(agent); known && !known->command.empty()) {
    if (!acp_look_path(known->command[0])) return {std::nullopt, acp_missing(agent, known->command[0])};
  }
  auto folder = acp_run_folder(dir);
  if (folder.refusal) return {std::nullopt, Refusal{folder.refusal->status, folder.refusal->code, folder.refusal->text}};
  launch.checked = true;
  Prepared p;
  p.agent = agent;
  p.dir = folder.folder;
  p.acct = acct;
  if (!acct && own_login(agent) == accounts::Own::SignedOut) return {std::nullopt, own_signed_out(agent)};
  launch.account.clear();
  if (!acct) {
    if (deps_.accounts) {
      if (auto d = deps_.accounts->default_for(agent)) p.login = d->id;
    }
  } else {
    std::vector<std::string> env;
    if (auto refusal = account_env_for(*acct, env)) return {std::nullopt, refusal};
    if (acct->kind == "bedrock" && !launch.model.empty()) {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("ANTHROPIC_MODEL="); });
      env.push_back("ANTHROPIC_MODEL=" + launch.model);
      launch.model.clear();
    }
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.unset = accounts::kAuthVars;
    launch.account = acct->id;
    p.login = acct->id;
  }
  auto began = std::chrono::steady_clock::now();
  if (deps_.bins) {
    auto resolved = deps_.bins->resolve(spec.command, spec.env);
    spec.command = std::move(resolved.command);
    spec.env = std::move(resolved.env);
    p.via = resolved.how;
    p.resolve = std::chrono::steady_clock::now() - began;
  }
  p.spec = std::move(spec);
  p.launch = std::move(launch);
  return {std::move(p), std::nullopt};
}

Refusal Starts::acp_fail_for(const Prepared& p, const Error& err) const {
  if (err.is(acp::ErrAuthRequired)) {
    if (p.acct) return {409, "agent_signed_out", "That account needs signing in on the Mac. Open the companion's Accounts."};
    return {409, "agent_signed_out", text::title(p.agent) + " is not signed in on this computer. Sign in there once."};
  }
  if (str::lower(err.message()).find(str::lower(std::strerror(ENOENT))) != std::string::npos) {
    std::string program = p.agent;
    if (!p.spec.command.empty()) {
      const std::string& w = p.spec.command[0];
      program = w.substr(w.rfind('/') == std::string::npos ? 0 : w.rfind('/') + 1);
    }
    return acp_missing(p.agent, program);
  }
  if (err.is(acp::ErrStopped)) return {409, "stopped", "Stopped."};
  if (err.is(acp::ErrFolderMoved)) return {409, "folder_moved", kMovedText};
  return {502, "acp_start", text::title(p.agent) + " could not start: " + acp_text(err)};
}

// ---- starts ----

std::pair<acp::SessionPtr, std::optional<Refusal>> Starts::acp_begin(const Context& ctx, const std::string& agent,
                                                                     const acp::Spec& spec, const std::string& dir,
                                                                     const std::optional<accounts::Account>& acct,
                                                                     acp::Launch launch, const std::string& first) {
  auto [p, refusal] = acp_prepare(ctx, agent, spec, dir, acct, std::move(launch));
  if (refusal) return {nullptr, refusal};
  auto made = deps_.acp->begin(p->spec, p->dir, p->launch);
  if (!made) return {nullptr, acp_fail_for(*p, made.error())};
  acp::SessionPtr s = *made;
  if (!first.empty()) {
    if (deps_.rows) deps_.rows->keep_head(s->id(), first_chars(first, kGoalMax));
    // Held inside the thread until its agent is ready.
    if (Status st = s->prompt_from(life_, first, ""); !st) {
      logger()->info("acp", {{"result", "first message not taken"}, {"err", st.error()}});
    }
  }
  auto done = start_begins();
  tasks_.start("boot", [this, s, prep = *p, done] {
    acp_boot(s, prep);
    done();
  });
  refresh();
  return {s, std::nullopt};
}

void Starts::acp_boot(const acp::SessionPtr& s, const Prepared& p) {
  auto ctx = life_.with_timeout(kStartWait);
  if (acp_term_start(ctx, s)) refresh();
  auto began = std::chrono::steady_clock::now();
  Status st = s->boot(ctx, p.spec, [this, &p](const Error& e) { return acp_fail_for(p, e).text; });
  after_start(p, s, st, std::chrono::steady_clock::now() - began);
  if (!st) acp_term_end(s->id());
  refresh();
}

std::pair<acp::SessionPtr, std::optional<Refusal>> Starts::acp_launch(const Context& ctx, const std::string& agent,
                                                                      const acp::Spec& spec, const std::string& dir,
                                                                      const std::optional<accounts::Account>& acct,
                                                                      acp::Launch launch) {
  auto [p, refusal] = acp_prepare(ctx, agent, spec, dir, acct, std::move(launch));
  if (refusal) return {nullptr, refusal};
  auto done = start_begins();
  struct End {
    std::function<void()> f;
    ~End() { f(); }
  } end{done};
  auto limited = ctx.with_timeout(kStartWait);
  auto began = std::chrono::steady_clock::now();
  auto made = deps_.acp->start_with(limited, p->spec, p->dir, p->launch);
  auto took = std::chrono::steady_clock::now() - began;
  if (!made) {
    logger()->debug("acp", {{"result", "start timing"}, {"agent", p->agent}, {"via", p->via}, {"ok", false},
                            {"resolve_ms", ms(p->resolve)}, {"total_ms", ms(took)}});
    after_start_failed(*p, made.error());
    return {nullptr, acp_fail_for(*p, made.error())};
  }
  after_start(*p, *made, {}, took);
  acp_term_start(limited, *made);
  refresh();
  return {*made, std::nullopt};
}

std::optional<Refusal> Starts::bedrock_model_change(const Context& ctx, const acp::SessionPtr& s,
                                                    const accounts::Account& acct, const std::string& model) {
  // Everything is checked before the old process is touched.
  if (!accounts::valid_model(model)) return Refusal{400, "bad_request", "This agent does not offer that model."};
  if (!deps_.bedrock_models) return Refusal{501, "not_built", "This is not built yet."};
  auto [listed, refusal] = deps_.bedrock_models(ctx, acct, false);
  if (refusal) return refusal;
  if (std::none_of(listed.begin(), listed.end(), [&](const acp::Model& m) { return m.id == model; })) {
    return Refusal{400, "bad_request", "Amazon Bedrock does not list that model for this account."};
  }
  acp::State st = s->state();
  auto spec = acp_spec(st.agent);
  if (!spec) return Refusal{409, "conflict", "This computer does not know the agent " + first_chars(st.agent, 40) + "."};
  if (auto folder = acp_run_folder(st.cwd); folder.refusal) {
    return Refusal{folder.refusal->status, folder.refusal->code, folder.refusal->text};
  }
  // The account's environment carries the aliases of its saved model; only the model moves.
  std::vector<std::string> env;
  if (auto refused = account_env_for(acct, env)) return refused;
  std::erase_if(env, [](const std::string& e) { return e.starts_with("ANTHROPIC_MODEL="); });
  env.push_back("ANTHROPIC_MODEL=" + model);
  spec->env.insert(spec->env.end(), env.begin(), env.end());
  spec->unset = accounts::kAuthVars;
  if (deps_.bins) {
    auto resolved = deps_.bins->resolve(spec->command, spec->env);
    spec->command = std::move(resolved.command);
    spec->env = std::move(resolved.env);
  }
  Status done = s->relaunch(ctx.with_timeout(kStartWait), *spec, model);
  if (done) {
    logger()->info("acp", {{"result", "relaunched on a Bedrock model"}, {"agent", st.agent}});
    return std::nullopt;
  }
  const Error& e = done.error();
  std::string title = text::title(st.agent);
  if (e.is(acp::ErrBusy)) return Refusal{409, "busy", "The agent is working. Change the model once its turn ends."};
  if (e.is(acp::ErrFrozen)) {
    return Refusal{409, "switching", "This thread is moving to another account. Try again in a moment."};
  }
  if (e.is(acp::ErrStopped)) return Refusal{409, "stopped", "This agent is not running. Resume it to go on."};
  if (e.is(acp::ErrFolderMoved)) return Refusal{409, "folder_moved", kMovedText};
  if (e.is(acp::ErrNoResume)) {
    return Refusal{409, "no_resume", title + " cannot change to that model while the thread runs. Start a new thread on it."};
  }
  if (e.is(acp::ErrAuthRequired)) {
    return Refusal{409, "agent_signed_out", "That account needs signing in on the Mac. Open the companion's Accounts."};
  }
  logger()->info("acp", {{"result", "not relaunched"}, {"agent", st.agent}});
  return Refusal{502, "acp", title + " did not start again on that model, so the thread stays on its model: " + acp_text(e)};
}

void Starts::acp_wake(const acp::SessionPtr& s) {
  auto ctx = life_.with_timeout(kStartWait);
  acp::State st = s->state();
  auto give_up = [&](const std::string& note) {
    s->abort(note);
    refresh();
  };
  auto spec = acp_spec(st.agent);
  if (!spec) return give_up("This computer does not know the agent " + first_chars(st.agent, 40) + ".");
  std::optional<accounts::Account> acct;
  if (!st.account.empty()) {
    if (deps_.accounts) acct = deps_.accounts->get(st.account);
    if (!acct) return give_up("The account this thread ran on was removed. Switch the thread to another account.");
  }
  acp::Launch l;
  if (acct && acct->kind == "bedrock") l.model = st.model;
  auto [p, refusal] = acp_prepare(ctx, st.agent, *spec, st.cwd, acct, std::move(l));
  if (refusal) return give_up(refusal->text);
  auto done = start_begins();
  refresh();
  auto began = std::chrono::steady_clock::now();
  Status woke = s->wake(ctx, p->spec, [this, &p](const Error& e) { return acp_fail_for(*p, e).text; });
  after_start(*p, s, woke, std::chrono::steady_clock::now() - began);
  done();
  refresh();
}

void Starts::after_start(const Prepared& p, const acp::SessionPtr& s, const Status& err,
                         std::chrono::nanoseconds took) {
  acp::Timing t = s->timing();
  logger()->debug("acp", {{"result", "start timing"}, {"agent", p.agent}, {"via", p.via}, {"wake", t.rejoin},
                          {"ok", bool(err)}, {"resolve_ms", ms(p.resolve)}, {"spawn_ms", ms(t.spawn)},
                          {"initialize_ms", ms(t.initialize)}, {"session_ms", ms(t.session)},
                          {"model_ms", ms(t.model)}, {"total_ms", ms(took)}});
  if (err) {
    if (!p.login.empty() && deps_.accounts) deps_.accounts->clear_signed_out(p.login);
    if (t.rejoin.empty() && p.launch.model.empty()) {
      auto [models, current] = s->models();
      if (!models.empty() && !(p.acct && p.acct->kind == "bedrock")) {
        keep_models({p.agent, p.acct ? p.acct->id : "", p.dir}, {now(), models, current});
      }
    }
    return;
  }
  if (err.error().is(acp::ErrAuthRequired)) {
    if (!p.login.empty() && deps_.accounts) deps_.accounts->mark_signed_out(p.login);
    return;
  }
  if (err.error().is(acp::ErrStopped)) return;
  logger()->info("acp", {{"result", "not started"}, {"agent", p.agent}});
}

void Starts::after_start_failed(const Prepared& p, const Error& err) {
  if (err.is(acp::ErrAuthRequired)) {
    if (!p.login.empty() && deps_.accounts) deps_.accounts->mark_signed_out(p.login);
    return;
  }
  logger()->info("acp", {{"result", "not started"}, {"agent", p.agent}});
}

std::optional<Refusal> Starts::acp_goes_on(const acp::SessionPtr& old, acp::Launch& l) {
  if (auto f = old->folder()) {
    l.folder = f;
    return std::nullopt;
  }
  std::string cwd = old->state().cwd;
  auto a = acp_run_folder(cwd);
  if (a.refusal) return std::nullopt;  // the start that follows answers it
  if (a.folder != cwd) return Refusal{409, "folder_moved", kMovedText};
  return std::nullopt;
}

// ---- POST /api/sessions ----

namespace {

// The body's text fields, trimmed; false when a field has another type.
bool text_field(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = std::string(str::trim(it->get<std::string>()));
  return true;
}

}  // namespace

Result<Reply> Starts::create(net::Request& r) {
  if (auto no = deps_.start_guard ? deps_.start_guard(r) : std::nullopt) return reject(*no);
  nlohmann::json body = read_object(r, {.max = kCreateBody}).value_or(nlohmann::json());
  bool ok = body.is_object();
  std::string project, goal, agent, model, base, runtime, account, name, stack;
  for (auto [key, out] : {std::pair{"projectId", &project}, {"goal", &goal}, {"agent", &agent}, {"model", &model},
                          {"baseBranch", &base}, {"runtime", &runtime}, {"account", &account}, {"name", &name},
                          {"stackParentSessionId", &stack}}) {
    ok = ok && text_field(body, key, *out);
  }
  if (ok && body.contains("worktree") && !body["worktree"].is_null() && !body["worktree"].is_boolean()) ok = false;
  if (ok && body.contains("options") && !body["options"].is_null() && !body["options"].is_object()) ok = false;
  if (!ok) return reject(400, "bad_request", "bad body");
  const bool direct = runtime == "acp" || (runtime.empty() && project.starts_with("acp-"));
  if (!account.empty() && !direct) {
    return reject(400, "bad_request", "Only a direct (ACP) thread runs on an account.");
  }
  if (direct) {
    body["projectId"] = project;
    body["goal"] = goal;
    body["agent"] = agent;
    body["model"] = model;
    body["account"] = account;
    return acp_create(r, body);
  }
  if (runtime != "pelk" && !runtime.empty()) return reject(400, "bad_request", "runtime must be pelk or acp");
  // Desktop-app sessions start through the daemon link.
  if (!deps_.pelk_create) return reject(501, "not_built", "This is not built yet.");
  for (auto [key, value] : {std::pair{"projectId", &project}, {"goal", &goal}, {"agent", &agent}, {"model", &model},
                            {"baseBranch", &base}, {"runtime", &runtime}, {"account", &account}}) {
    body[key] = *value;
  }
  return deps_.pelk_create(r, body);
}

Result<Reply> Starts::acp_create(const net::Request& r, nlohmann::json& body) {
  if (!deps_.acp) return reject(text::no_acp());
  const std::string project = body["projectId"], goal = body["goal"], model = body["model"],
                    account = body["account"];
  auto who = caller(r);
  const bool guest = who && who->role == "guest";  // the gate kept it to its own projects
  size_t n = text::chars(goal);
  if (n < 1 || n > kGoalMax) return reject(400, "bad_request", "goal must be 1 to 8000 characters");
  Folder f = acp_folder(r.ctx, project);
  if (f.refusal) return reject(*f.refusal);
  if (f.err) return reject(daemon_refusal(*f.err));
  if (!f.found) return reject(400, "bad_request", "unknown project");
  auto pick = TRY(pick_agent(r, body["agent"], account));
  const std::string& agent = pick.agent;
  const auto& acct = pick.acct;
  acp::Launch l;
  if (who) l.started_by = {who->role, who->name};
  l.model = model;
  l.project = project;
  if (guest) {
    auto mode = kGuestModes.find(agent);
    if (mode == kGuestModes.end()) {
      return reject(403, "guest_agent",
                    "A guest cannot start " + agent + " here: this computer cannot make it ask before acting.");
    }
    l.mode = mode->second;
  }
  if (model.size() > kModelMax) return reject(400, "bad_request", "model is too long");
  if (acct && acct->kind == "bedrock") {
    if (!model.empty() && !accounts::valid_model(model)) {
      return reject(400, "bad_request",
                    "Give a Bedrock model ID such as us.anthropic.claude-sonnet-4-5-20250929-v1:0, or none.");
    }
  } else if (!model.empty()) {
    auto seen = models_for({agent, account, f.folder});
    bool offered = false;
    if (seen) {
      for (const auto& m : seen->models) offered = offered || m.id == model;
    }
    if (!offered && (guest || (seen && !seen->models.empty()))) {
      return reject(400, "bad_request", "This agent does not offer that model.");
    }
  }
  // The boot goes on after the answer, whether or not the phone stays.
  auto [s, refusal] = acp_begin(life_, agent, pick.spec, f.folder, acct, std::move(l), goal);
  if (refusal) return reject(*refusal);
  return Reply::json(200, nlohmann::json{{"id", "acp-" + s->id()}, {"session", row_for(r, s)}});
}

nlohmann::json Starts::row_for(const net::Request& r, const acp::SessionPtr& s) {
  if (deps_.rows) return deps_.rows->acp_row_for(r, s);
  return nlohmann::json{{"id", "acp-" + s->id()}, {"runtime", "acp"}};
}

Result<Starts::Pick> Starts::pick_agent(const net::Request& r, std::string agent, const std::string& account) {
  std::optional<accounts::Account> acct;
  if (!account.empty()) {
    acct = TRY(account_for(r, account));
    if (agent.empty()) agent = acct->provider;
  }
  if (agent.empty()) agent = "claude";
  auto spec = acp_spec(agent);
  if (!spec) return reject(400, "bad_request", "agent must be one of " + acp_names());
  if (acct && acct->provider != agent) {
    return reject(400, "bad_request",
                  "That account is for " + text::title(acct->provider) + ", not " + text::title(agent) + ".");
  }
  return Pick{agent, *spec, acct};
}

Result<accounts::Account> Starts::account_for(const net::Request& r, const std::string& id) {
  if (!deps_.accounts) return reject(503, "no_accounts", "This computer keeps no accounts.");
  auto who = caller(r);
  if (!who || who->role != "owner") return reject(403, "owner_only", "Only this Mac's owner can use its accounts.");
  auto a = deps_.accounts->get(std::string(str::trim(id)));
  if (!a) return reject(400, "bad_request", "There is no such account on this computer.");
  return *a;
}

Starts::Folder Starts::project_folder(const Context& ctx, const std::string& project) {
  if (deps_.projects) {
    if (auto p = deps_.projects->get(project)) return {p->path, true, {}, {}};
  }
  if (deps_.host_mode) return {};
  if (project.starts_with("acp-") || project.size() < 8 || project.size() > 80) return {};
  for (char c : project) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
  }
  if (!deps_.load_projects) return {};
  auto rows = deps_.load_projects(ctx);
  if (!rows) return {"", false, {}, rows.error()};
  if (!rows->is_array()) return {};
  for (const auto& row : *rows) {
    if (!row.is_object() || row.value("id", nlohmann::json()) != project) continue;
    auto path = row.value("path", nlohmann::json());
    if (!path.is_string()) return {};
    std::string p = path.get<std::string>();
    if (p.empty() || !p.starts_with("/")) return {};
    return {folders::clean(p), true, {}, {}};
  }
  return {};
}

Starts::Folder Starts::acp_folder(const Context& ctx, const std::string& project) {
  Folder f = project_folder(ctx, project);
  if (f.err || !f.found) return {"", f.found, {}, f.err};
  auto a = acp_run_folder(f.folder);
  if (a.refusal) return {"", true, Refusal{a.refusal->status, a.refusal->code, a.refusal->text}, {}};
  return {a.folder, true, {}, {}};
}

}  // namespace tolvo::httpapi
