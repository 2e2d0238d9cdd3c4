// A direct thread: snapshots, turns, cancels, answers, freezing, continuation, stop and exit.
#include "internal/acp/session.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "lib/base/strings.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

using nlohmann::json;

SessionPtr Session::make(std::string id, std::string path, Made m) {
  SessionPtr s(new Session());
  s->id_ = std::move(id);
  s->path_ = std::move(path);
  s->now_ = [] { return std::chrono::system_clock::now(); };
  s->made_ = std::move(m);
  return s;
}

SessionPtr Session::create(std::string id, std::string path, Made m, const Spec& spec,
                           std::unique_ptr<LogFile> log) {
  SessionPtr s = make(std::move(id), std::move(path), std::move(m));
  std::lock_guard lock(s->mu_);
  s->made_.started = s->now_();
  s->command_ = shown_command(spec.command);
  s->env_names_ = env_names(spec.env);
  s->log_ = std::move(log);
  s->starting_ = true;
  s->write_meta();
  return s;
}

SessionPtr Session::probe(Made m) {
  SessionPtr s = make(new_id(), "", std::move(m));
  std::lock_guard lock(s->mu_);
  s->live_ = true;
  return s;
}

Status Session::offer(const Context& ctx, const Spec& spec) {
  std::shared_ptr<Process> p = TRY_WRAP(Process::spawn(spec, made_.cwd, made_.environ, attach(), on_exit()),
                                        "acp: start " + spec.name);
  {
    std::lock_guard lock(mu_);
    proc_ = p;
    stopping_ = true;
  }
  Timing t;
  Status st = handshake(ctx, t);
  if (ctx.done()) {
    p->kill();
  } else {
    p->stop();
  }
  close_tasks();
  return st;
}

void Session::discard() {
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    if (log_) log_->close();
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  close_tasks();
}

Session::~Session() {
  life_.cancel();
  tasks_.join();
}

void Session::close_tasks() {
  life_.cancel();
  tasks_.join();
}

State Session::state() {
  State s;
  state_into(s);
  return s;
}

void Session::state_into(State& s) {
  std::lock_guard lock(mu_);
  s.working = working_;
  s.failed = failed_;
  s.done = done_;
  s.live = live_;
  s.starting = starting_;
  s.asleep = asleep_ || sleeping_;
  s.unsent = unsent_;
  if (!asks_.empty()) {
    s.prompt = asks_.front().perm;
  } else {
    s.prompt.reset();
  }
  s.stop_reason = stop_;
  s.title = title_;
  s.agent = made_.agent;
  s.cwd = made_.cwd;
  s.started = made_.started;
  s.updated = updated_;
  s.entries = int64_t(entries_.size());
  s.rev = rev_;
  s.account = made_.account;
  s.continued_from = made_.continued_from;
  s.continued_why = made_.continued_why;
  s.continued_to = continued_to_;
  s.started_by = made_.started_by;
  bool limited = false;
  if (limit_) {
    Time ends = limit_->until ? *limit_->until : limit_->seen + kLimitHold;
    limited = now_() < ends;
  }
  if (limited) {
    s.limit = limit_;
  } else {
    s.limit.reset();
  }
  s.model = models_.now();
  s.model_name.clear();
  for (const auto& m : models_.list) {
    if (m.id == s.model && !m.name.empty()) {
      s.model_name = m.name;
      break;
    }
  }
  s.mode = made_.mode;
  s.current_mode = mode_offer_.current;
  s.project = made_.project;
  if (!usage_.zero()) {
    s.usage = usage_;
  } else {
    s.usage.reset();
  }
  s.command = command_;
  s.env_names = env_names_;
}

Time Session::started() {
  std::lock_guard lock(mu_);
  return made_.started;
}

std::optional<struct ::stat> Session::folder() {
  std::lock_guard lock(mu_);
  return made_.folder;
}

std::vector<Entry> Session::transcript(int64_t from) {
  std::lock_guard lock(mu_);
  if (from < 0) from = 0;
  if (from >= int64_t(entries_.size())) return {};
  return std::vector<Entry>(entries_.begin() + from, entries_.end());
}

std::vector<Entry> Session::range(int64_t from, int64_t to) {
  std::lock_guard lock(mu_);
  if (from < 0) from = 0;
  if (to > int64_t(entries_.size())) to = int64_t(entries_.size());
  if (to <= from) return {};
  return std::vector<Entry>(entries_.begin() + from, entries_.begin() + to);
}

Timing Session::timing() {
  std::lock_guard lock(mu_);
  return timing_;
}

bool Session::can_rejoin() {
  std::lock_guard lock(mu_);
  return can_resume_ || can_load_;
}

Spec Session::last_spec() {
  std::lock_guard lock(mu_);
  return last_spec_;
}

Status Session::in_folder() {
  std::string cwd;
  std::optional<struct ::stat> folder;
  {
    std::lock_guard lock(mu_);
    cwd = made_.cwd;
    folder = made_.folder;
  }
  if (folder) {
    struct ::stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || st.st_dev != folder->st_dev || st.st_ino != folder->st_ino)
      return fail(ErrFolderMoved);
    return {};
  }
  std::error_code ec;
  auto real = std::filesystem::canonical(cwd, ec);
  if (ec || real.string() != cwd) return fail(ErrFolderMoved);
  return {};
}

bool Session::idle_for(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  return live_ && !starting_ && !working_ && !sleeping_ && !relaunching_ && asks_.empty() && now_() - updated_ >= d;
}

Status Session::prompt_from(const Context& ctx, const std::string& text, const std::string& origin) {
  if (auto e = ctx.err()) return fail(*e);
  if (::tolvo::str::trim(text).empty()) return fail(ErrEmpty);
  std::unique_lock lock(mu_);
  if (frozen_) return fail(ErrFrozen);
  if (starting_ || asleep_ || sleeping_) return hold_locked(lock, text, origin);
  if (!live_ || !proc_) return fail(ErrStopped);
  if (working_ || relaunching_) return fail(ErrBusy);
  TurnStart t = turn_locked(text, -1, origin);
  lock.unlock();
  return send_turn(t, text);
}

Session::TurnStart Session::turn_locked(const std::string& text, int64_t seq, const std::string& origin) {
  working_ = true;
  failed_ = done_ = cancelling_ = false;
  stop_.clear();
  limit_.reset();
  plan_seq_ = -1;
  if (seq < 0 || seq >= int64_t(entries_.size())) seq = add(make_entry("user", text, origin));
  turn_start_ = seq;
  unsent_.clear();
  prompt_at_ = now_();
  echo_ = text;
  save_state();
  changed_locked();
  return TurnStart{proc_ ? &proc_->conn() : nullptr, proc_, agent_session_};
}

Status Session::send_turn(const TurnStart& t, const std::string& text) {
  Result<std::shared_ptr<ReplySlot>> slot = fail(ErrStopped);
  if (t.conn) {
    json params = {{"sessionId", t.session}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}};
    slot = t.conn->send("session/prompt", params);
  }
  if (!slot) {
    std::lock_guard lock(mu_);
    if (live_) {
      working_ = false;
      failed_ = true;
      note("The message could not be sent: " + err_text(slot.error()));
      save_state();
      changed_locked();
    }
    return fail(slot.error());
  }
  start_task([this, s = *slot, proc = t.proc] { await(s); });
  return {};
}

void Session::await(std::shared_ptr<ReplySlot> slot) {
  auto reply = slot->wait(life_);
  if (!reply) return;  // the thread is closing
  if (reply->err && reply->err->is(ErrClosed)) return;
  std::vector<Ask> asks;
  Turn turn;
  ThreadHook hit;
  TurnHook turned;
  bool failed_turn = false;
  {
    std::lock_guard lock(mu_);
    asks.swap(asks_);
    working_ = false;
    cancelling_ = false;
    Time now = now_();
    json result = reply->result ? *reply->result : json();
    TurnTokens used = end_turn_usage(reply->err ? json() : result);
    if (reply->err) {
      failed_turn = true;
      failed_ = true;
      limit_ = limit_from_error(reply->err, now);
      note("The turn failed: " + err_text(*reply->err));
    } else {
      std::string reason;
      if (result.is_object()) {
        auto it = result.find("stopReason");
        if (it != result.end() && it->is_string()) reason = it->get<std::string>();
      }
      done_ = true;
      stop_ = reason;
      if (reason == "cancelled") {
        cancel_tools();
      } else {
        limit_ = limit_from_message(last_agent_text(), now);
      }
      if (reason == "refusal") {
        note("The agent refused to continue.");
      } else if (reason == "cancelled") {
        note("Cancelled.");
      } else if (reason == "max_tokens") {
        note("Stopped: the agent reached its token limit.");
      } else if (reason == "max_turn_requests") {
        note("Stopped: the agent reached its request limit for one turn.");
      } else if (!reason.empty() && reason != "end_turn") {
        note("Stopped: " + reason + ".");
      }
    }
    turn.ended = true;
    turn.at = now;
    if (prompt_at_ != Time{} && now > prompt_at_) turn.took = now - prompt_at_;
    turn.used = used.tokens;
    turn.bare = !used.ok && !reply->err;
    turn.limit = limit_;
    save_state();
    changed_locked();
    hit = hooks_.hit;
    turned = hooks_.turned;
  }
  for (auto& a : asks) a.respond(cancelled_result(), std::nullopt);
  auto self = weak_from_this().lock();
  if (!self) return;
  if (turn.limit && hit) start_task([self, hit] { hit(self); });
  if (turned) start_task([self, turned, turn] { turned(self, turn); });
  if (failed_turn) start_task([this] { std::ignore = sleep(); });
}

Status Session::cancel() {
  std::vector<Ask> asks;
  std::shared_ptr<Process> proc;
  std::string sid;
  {
    std::lock_guard lock(mu_);
    if (!live_ || !proc_) return fail(ErrStopped);
    if (!working_) return {};
    cancelling_ = true;
    asks.swap(asks_);
    cancel_tools();
    changed_locked();
    proc = proc_;
    sid = agent_session_;
  }
  Status st = proc->conn().notify("session/cancel", {{"sessionId", sid}});
  for (auto& a : asks) a.respond(cancelled_result(), std::nullopt);
  return st;
}

Status Session::answer(const std::string& prompt_id, const std::string& option_id) {
  Conn::Respond respond;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) { return a.perm.id == prompt_id; });
    if (it == asks_.end()) return fail(ErrNoPrompt);
    const auto& opts = it->perm.options;
    if (std::none_of(opts.begin(), opts.end(), [&](const Option& o) { return o.id == option_id; }))
      return fail(ErrBadOption);
    respond = std::move(it->respond);
    asks_.erase(it);
    changed_locked();
  }
  respond(permission_result(option_id), std::nullopt);
  return {};
}

Result<std::function<void()>> Session::freeze() {
  std::lock_guard lock(mu_);
  if (!continued_to_.empty()) return fail(ErrContinued);
  if (frozen_) return fail(ErrFrozen);
  if (working_ || relaunching_ || starting_ || !held_.empty() || !asks_.empty()) return fail(ErrNotQuiet);
  uint64_t gen = ++freeze_gen_;
  frozen_ = true;
  std::weak_ptr<Session> weak = weak_from_this();
  return std::function<void()>([weak, gen] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu_);
    if (s->frozen_ && s->freeze_gen_ == gen) s->frozen_ = false;
  });
}

Status Session::continued(const std::string& to, const std::string& note_text) {
  std::lock_guard lock(mu_);
  if (!continued_to_.empty()) return fail(ErrContinued);
  bool reopened = false;
  if (!live_ && !path_.empty() && !(log_ && log_->is_open())) {
    auto l = append_log(path_);
    if (l) {
      log_ = std::move(*l);
      reopened = true;
    } else {
      log::info(fmt::format("acp: transcript {}: {}", path_, l.error().message()));
    }
  }
  continued_to_ = to;
  write_meta();
  if (!note_text.empty()) note(note_text);
  changed_locked();
  if (reopened) log_->close();
  return {};
}

void Session::drop_continued_from() {
  std::lock_guard lock(mu_);
  if (made_.continued_from.empty()) return;
  // A stopped thread's log is closed: open it for the one record.
  bool reopened = !live_ && !(log_ && log_->is_open());
  if (reopened) reopen_locked();
  reopened = reopened && log_ && log_->is_open();
  made_.continued_from.clear();
  made_.continued_why.clear();
  write_meta();
  changed_locked();
  if (reopened) log_->close();
}

void Session::stop() {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    if (asleep_ && !starting_) {
      asleep_ = false;
      reopen_locked();
      note("Stopped.");
      save_state();
      changed_locked();
      if (log_) log_->close();
      return;
    }
    if (starting_ || (live_ && proc_)) {
      stopping_ = true;
      if (live_) proc = proc_;
    }
  }
  if (proc) proc->stop();
}

void Session::exited(Process& p, const Status& st, Ring& ring) {
  std::lock_guard lock(mu_);
  if (proc_.get() != &p) return;
  live_ = working_ = cancelling_ = false;
  asks_.clear();
  if (starting_) {
    changed_locked();
    return;
  }
  if (sleeping_ && !stopping_) {
    sleeping_ = false;
    asleep_ = true;
    if (!held_.empty()) {
      asleep_ = false;
      starting_ = waking_ = true;
      ping_locked();
      start_task([this] { call_wake(); });
    } else {
      ping_locked();
      if (log_) log_->close();
    }
    return;
  }
  sleeping_ = false;
  if (stopping_) {
    note("Stopped.");
  } else {
    failed_ = true;
    std::string text = "The agent exited";
    if (!st) text += " (" + st.error().message() + ")";
    text += ".";
    if (auto tail = ring.tail(kTailBytes); !tail.empty()) text += "\n" + tail;
    note(text);
    if (!st && crashed_) {
      auto hook = crashed_;
      start_task([hook, agent = made_.agent, err = st.error(), tail = ring.tail(kCrashTailBytes)] { hook(agent, err, tail); });
    }
  }
  save_state();
  changed_locked();
  if (log_) log_->close();
}

Process::Setup Session::attach() {
  std::weak_ptr<Session> weak = weak_from_this();
  return [weak](Conn& c) {
    c.on_request([weak](const json& id, const std::string& method, const json& params, Conn::Respond r) {
      if (auto s = weak.lock()) {
        s->handle_request(id, method, params, std::move(r));
      } else {
        r(nullptr, RPCError{kCodeInternal, "acp: the thread is gone"});
      }
    });
    c.on_notify([weak](const std::string& method, const json& params) {
      if (method != "session/update") return;
      if (auto s = weak.lock()) s->handle_update(params);
    });
  };
}

Process::OnExit Session::on_exit() {
  std::weak_ptr<Session> weak = weak_from_this();
  return [weak](Process& p, const Status& st, Ring& ring) {
    if (auto s = weak.lock()) s->exited(p, st, ring);
  };
}

}  // namespace tolvo::acp
