// Starting a thread's agent: spawn, handshake, rejoin, held prompts, sleep, wake and relaunch.
#include <random>

#include <openssl/rand.h>

#include "internal/acp/session.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

std::string client_version = "0.0.0";

namespace {

const char kForgot[] = "The agent started again without the conversation before; it does not remember it.";

std::chrono::nanoseconds since(Steady::time_point t) { return Steady::now() - t; }

// err with the agent's last output on the lines after it.
Error with_tail(const Error& err, const std::string& tail) {
  if (tail.empty()) return err;
  return Error::with_text(err.message() + "\n" + tail, err);
}

json session_params(const std::string& sid, const std::string& cwd) {
  json p = json::object();
  if (!sid.empty()) p["sessionId"] = sid;
  p["cwd"] = cwd;
  p["mcpServers"] = json::array();
  return p;
}

}  // namespace

std::string new_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

bool valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Error setup_err(const std::string& method, const Error& err) {
  if (const auto* r = err.detail<RPCError>(); r && r->code == -32000)
    return Error::with_text(ErrAuthRequired.message() + ": " + r->message, ErrAuthRequired);
  if (err.is(ErrClosed)) return Error("acp: the agent exited before it was ready");
  return Error::wrap("acp: " + method, err);
}

Result<AgentInfo> initialize(const Context& ctx, Conn& conn) {
  json params = {
      {"protocolVersion", 1},
      {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
      {"clientInfo", {{"name", "tolvo"}, {"title", "Tolvo"}, {"version", client_version}}},
  };
  json result;
  if (auto st = conn.call(ctx, "initialize", params, result); !st) return fail(setup_err("initialize", st.error()));
  AgentInfo info;
  info.resume = json(json::value_t::discarded);
  try {
    if (result.is_object()) {
      if (auto v = result.find("protocolVersion"); v != result.end() && !v->is_null())
        info.protocol_version = v->get<int64_t>();
      if (auto caps = result.find("agentCapabilities"); caps != result.end() && caps->is_object()) {
        if (auto l = caps->find("loadSession"); l != caps->end() && !l->is_null()) info.load_session = l->get<bool>();
        if (auto sc = caps->find("sessionCapabilities"); sc != caps->end() && sc->is_object())
          if (auto r = sc->find("resume"); r != sc->end()) info.resume = *r;
      }
    }
  } catch (const json::exception& e) {
    return fail(setup_err("initialize", Error(fmt::format("bad initialize result: {}", e.what()))));
  }
  if (info.protocol_version != 1)
    return failf("acp: the agent speaks ACP version {}; the bridge speaks {}", info.protocol_version, 1);
  return info;
}

Conn* Session::conn_locked() const { return proc_ ? &proc_->conn() : nullptr; }

void Session::note_caps(const AgentInfo& info) {
  std::lock_guard lock(mu_);
  // Only a value counts; null and an absent key do not.
  can_resume_ = !info.resume.is_discarded() && !info.resume.is_null();
  can_load_ = info.load_session;
}

Status Session::handshake_new(const Context& ctx, Timing& t) {
  std::shared_ptr<Process> proc;
  std::string cwd;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
    cwd = made_.cwd;
  }
  auto begun = Steady::now();
  json result;
  auto st = proc->conn().call(ctx, "session/new", session_params("", cwd), result);
  t.session = since(begun);
  if (!st) return fail(setup_err("session/new", st.error()));
  std::string sid;
  if (result.is_object() && result.contains("sessionId") && result["sessionId"].is_string())
    sid = result["sessionId"].get<std::string>();
  if (sid.empty()) return fail("acp: session/new returned no sessionId");
  std::lock_guard lock(mu_);
  agent_session_ = sid;
  if (auto s = session_models_from(result)) note_models(*s);
  write_meta();
  return {};
}

Result<std::shared_ptr<Process>> Session::greet(const Context& ctx, Timing& t) {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  auto begun = Steady::now();
  auto info = initialize(ctx, proc->conn());
  t.initialize = since(begun);
  if (!info) return fail(info.error());
  note_caps(*info);
  return proc;
}

Status Session::handshake(const Context& ctx, Timing& t) {
  TRY(greet(ctx, t));
  return handshake_new(ctx, t);
}

Status Session::rejoin_new(const Context& ctx, Timing& t) {
  t.rejoin = "new";
  TRY_STATUS(handshake_new(ctx, t));
  std::lock_guard lock(mu_);
  note(kForgot);
  return {};
}

Status Session::rejoin(const Context& ctx, Timing& t) {
  std::shared_ptr<Process> proc = TRY(greet(ctx, t));
  std::string sid, cwd;
  bool resume, load;
  {
    std::lock_guard lock(mu_);
    sid = agent_session_;
    cwd = made_.cwd;
    resume = can_resume_;
    load = can_load_;
  }
  if (sid.empty() || (!resume && !load)) return rejoin_new(ctx, t);
  std::string method = resume ? "session/resume" : "session/load";
  t.rejoin = resume ? "resume" : "load";
  json result;
  auto begun = Steady::now();
  if (!resume) {
    std::lock_guard lock(mu_);
    replaying_ = true;
  }
  auto st = proc->conn().call(ctx, method, session_params(sid, cwd), result);
  if (!resume) {
    std::lock_guard lock(mu_);
    replaying_ = false;
  }
  t.session = since(begun);
  if (!st) {
    Error err = setup_err(method, st.error());
    if (!err.is(ErrAuthRequired) && !ctx.done() && !proc->conn().is_closed()) {
      log::info(fmt::format("acp: session {}: the agent did not take up its session ({}): {}", id_, t.rejoin,
                            err.message()));
      return rejoin_new(ctx, t);
    }
    return fail(err);
  }
  std::lock_guard lock(mu_);
  if (auto s = session_models_from(result)) note_models(*s);
  return {};
}

Status Session::boot_with(const Context& ctx, const Spec& spec, const std::string& model, bool wake) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrStopped);
  }
  TRY_STATUS(in_folder());
  Timing t;
  std::string cwd;
  {
    std::lock_guard lock(mu_);
    cwd = made_.cwd;
  }
  auto begun = Steady::now();
  std::shared_ptr<Process> proc = TRY_WRAP(Process::spawn(spec, cwd, made_.environ, attach(), on_exit()), "acp: start " + spec.name);
  t.spawn = since(begun);
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      proc->kill();
      return fail(ErrStopped);
    }
    proc_ = proc;
    live_ = true;
    timing_ = t;
    last_spec_ = spec;
    ping_locked();
  }
  Status st = wake ? rejoin(ctx, t) : handshake(ctx, t);
  if (st) st = apply_mode(ctx);
  auto store = [&] {
    std::lock_guard lock(mu_);
    timing_ = t;
  };
  if (!st) {
    proc->stop();
    Error err = st.error();
    if (!err.is(ErrStopped) && !err.is(ErrNoMode)) err = with_tail(err, proc->ring().tail(kTailBytes));
    store();
    return fail(err);
  }
  std::string want = model;
  if (want.empty() && wake) {
    std::lock_guard lock(mu_);
    want = want_model_;
    want_model_.clear();
  }
  if (!want.empty()) {
    auto mbegun = Steady::now();
    Status ms = set_model_live(ctx, want);
    t.model = since(mbegun);
    store();
    if (!ms) {
      if (wake) {
        log::info(fmt::format("acp: session {}: the model picked while it slept was not set: {}", id_,
                              ms.error().message()));
      } else {
        proc->stop();
        return fail(Error::wrapf(ms.error(), "acp: the agent did not take the model {}", ::tolvo::str::quote(want)));
      }
    }
  }
  store();
  return {};
}

Status Session::boot(const Context& ctx, const Spec& spec, const Explain& explain) {
  std::string model;
  {
    std::lock_guard lock(mu_);
    model = made_.start_model;
  }
  if (auto st = boot_with(ctx, spec, model, false); !st) {
    fail_start(explain ? explain(st.error()) : st.error().message());
    return st;
  }
  ready();
  return {};
}

void Session::ready() {
  std::unique_lock lock(mu_);
  if (!live_) {
    lock.unlock();
    fail_start("acp: the agent exited as it started");
    return;
  }
  starting_ = waking_ = false;
  crashed_ = hooks_.crash_hook;
  if (stopping_) {
    if (unsend_held_locked()) save_state();
    changed_locked();
    auto proc = proc_;
    lock.unlock();
    proc->stop();
    return;
  }
  std::string held = std::move(held_);
  held_.clear();
  if (held.empty()) {
    changed_locked();
    return;
  }
  TurnStart t = turn_locked(held, held_seq_, "");
  lock.unlock();
  std::ignore = send_turn(t, held);  // a failure is noted in the thread
}

void Session::fail_start(const std::string& why) {
  std::lock_guard lock(mu_);
  starting_ = waking_ = sleeping_ = asleep_ = live_ = false;
  reopen_locked();
  if (stopping_) {
    note("Stopped.");
  } else {
    failed_ = true;
    done_ = false;
    note(why);
  }
  unsend_held_locked();
  save_state();
  changed_locked();
  if (log_) log_->close();
}

bool Session::unsend_held_locked() {
  if (held_.empty()) return false;
  unsent_ = std::move(held_);
  held_.clear();
  note("Your message was not sent.");
  return true;
}

void Session::abort(const std::string& why) {
  bool starting;
  {
    std::lock_guard lock(mu_);
    starting = starting_;
  }
  if (starting) fail_start(why);
}

void Session::reopen_locked() {
  if (path_.empty() || (log_ && log_->is_open())) return;
  auto l = append_log(path_);
  if (!l) {
    log::info(fmt::format("acp: transcript {}: {}", path_, l.error().message()));
    return;
  }
  log_ = std::move(*l);
}

Status Session::hold_locked(std::unique_lock<std::mutex>& lock, const std::string& text, const std::string& origin) {
  if (!held_.empty() || !continued_to_.empty() || (stopping_ && !sleeping_)) {
    bool stopped = !continued_to_.empty() || stopping_;
    lock.unlock();
    return fail(stopped ? ErrStopped : ErrBusy);
  }
  bool reopen = asleep_ && !sleeping_;
  if (reopen) reopen_locked();
  held_ = text;
  held_seq_ = add(make_entry("user", text, origin));
  unsent_.clear();
  save_state();
  if (reopen) {
    asleep_ = stopping_ = false;
    starting_ = waking_ = true;
  }
  changed_locked();
  lock.unlock();
  if (reopen) start_task([this] { call_wake(); });
  return {};
}

void Session::start_wake_locked(std::unique_lock<std::mutex>& lock) {
  reopen_locked();
  asleep_ = stopping_ = false;
  starting_ = waking_ = true;
  changed_locked();
  lock.unlock();
  start_task([this] { call_wake(); });
}

void Session::call_wake() {
  auto self = weak_from_this().lock();
  if (self && hooks_.wake_hook) {
    hooks_.wake_hook(self);
    return;
  }
  fail_start(ErrStopped.message());
}

Status Session::wake(const Context& ctx, const Spec& spec, const Explain& explain) {
  {
    std::lock_guard lock(mu_);
    if (!starting_ || !waking_) return fail(ErrBusy);
    reopen_locked();
  }
  if (auto st = boot_with(ctx, spec, "", true); !st) {
    fail_start(explain ? explain(st.error()) : st.error().message());
    return st;
  }
  ready();
  return {};
}

Result<bool> Session::rouse_or_why() {
  std::unique_lock lock(mu_);
  if (!continued_to_.empty()) return fail(ErrContinued);
  if (frozen_) return fail(ErrFrozen);
  if (asleep_ && !sleeping_ && !starting_) {
    start_wake_locked(lock);
    return true;
  }
  return false;
}

bool Session::sleep() {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    if (!live_ || !proc_ || starting_ || working_ || relaunching_ || stopping_ || sleeping_ || !asks_.empty() ||
        !continued_to_.empty())
      return false;
    sleeping_ = true;
    proc = proc_;
  }
  proc->stop();
  return true;
}

Status Session::relaunch(const Context& ctx, const Spec& spec, const std::string& model) {
  std::shared_ptr<Process> old;
  std::string sid, cwd;
  {
    std::lock_guard lock(mu_);
    if (!live_ || !proc_) return fail(ErrStopped);
    if (frozen_) return fail(ErrFrozen);
    if (working_ || relaunching_ || sleeping_ || !asks_.empty()) return fail(ErrBusy);
    if (agent_session_.empty()) return fail(ErrNoResume);
    relaunching_ = true;
    old = proc_;
    sid = agent_session_;
    cwd = made_.cwd;
  }
  struct Clear {
    Session* s;
    ~Clear() {
      std::lock_guard lock(s->mu_);
      s->relaunching_ = false;
    }
  } clear{this};
  TRY_STATUS(in_folder());
  std::shared_ptr<Process> proc = TRY_WRAP(Process::spawn(spec, cwd, made_.environ, attach(), on_exit()), "acp: start " + spec.name);
  std::optional<SessionModels> answer;
  auto exchange = [&]() -> Status {
    auto info = TRY(initialize(ctx, proc->conn()));
    if (info.resume.is_discarded() || info.resume.is_null()) return fail(ErrNoResume);
    json result;
    if (auto st = proc->conn().call(ctx, "session/resume", session_params(sid, cwd), result); !st)
      return fail(setup_err("session/resume", st.error()));
    if (auto s = session_models_from(result)) answer = std::move(*s);
    std::string mode;
    ModeOffer offer;
    {
      std::lock_guard lock(mu_);
      mode = made_.mode;
      offer = mode_offer_;
    }
    if (answer)
      if (auto o = offer_of(*answer)) offer = *o;
    return set_mode(ctx, proc->conn(), sid, offer, mode);
  };
  if (auto st = exchange(); !st) {
    proc->stop();
    Error err = st.error();
    if (!err.is(ErrNoResume)) err = with_tail(err, proc->ring().tail(kTailBytes));
    return fail(err);
  }
  {
    std::unique_lock lock(mu_);
    if (!live_ || proc_ != old) {
      lock.unlock();
      proc->stop();
      return fail(ErrStopped);
    }
    proc_ = proc;
    command_ = shown_command(spec.command);
    env_names_ = env_names(spec.env);
    if (answer) note_models(*answer);
    models_.pinned = model;
    write_meta();
    changed_locked();
  }
  old->stop();
  return {};
}

}  // namespace tolvo::acp
