// Thread terminals: a login shell in the thread's folder with the thread's sign-in, started
// with its agent, ended with its thread, and taken back after a bridge restart.
#include "internal/accounts/accounts.hpp"
#include "internal/accounts/env.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/starts/text.hpp"
#include "internal/httpapi/threads/queue.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/pane/tmux.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {
using namespace std::chrono_literals;
constexpr auto kTermWait = 5s;
constexpr auto kAdoptWait = 20s;

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

std::string Starts::header_for(const acp::State& st) {
  std::string label;
  if (!st.account.empty()) {
    auto a = deps_.accounts ? deps_.accounts->get(st.account) : std::nullopt;
    label = a ? a->label : "an account no longer here";
  } else {
    auto d = deps_.accounts ? deps_.accounts->default_for(st.agent) : std::nullopt;
    label = d ? d->label : "this computer's own login";
  }
  return "Tolvo direct thread · " + starts_text::title(st.agent) + " · " + label;
}

std::vector<std::string> Starts::term_env(const acp::State& st) {
  // No secret of the bridge or of an account reaches a terminal: a login account's tool finds
  // its sign-in through its home folder.
  std::vector<std::string> env = accounts::strip_auth(deps_.environ, accounts::Runtime{deps_.bridge_secrets, {}});
  if (st.account.empty()) {
    for (const auto& e : deps_.environ) {
      std::string n = name_of(e);
      if (std::find(accounts::kHomeVars.begin(), accounts::kHomeVars.end(), n) != accounts::kHomeVars.end()) {
        env.push_back(e);
      }
    }
    return env;
  }
  auto a = deps_.accounts ? deps_.accounts->get(st.account) : std::nullopt;
  if (a && a->kind == "login" && !a->home.empty()) {
    std::string var = accounts::home_var(a->provider);
    if (!var.empty()) env.push_back(var + "=" + a->home);
  }
  return env;
}

void Starts::term_known(const std::string& id, bool present) {
  std::lock_guard lk(mu_);
  if (present) {
    terms_known_.insert(id);
  } else {
    terms_known_.erase(id);
  }
}

bool Starts::acp_has_term(const std::string& id) {
  std::lock_guard lk(mu_);
  return terms_known_.contains(id);
}

bool Starts::acp_term_start(const Context& ctx, const acp::SessionPtr& s) {
  if (!deps_.terms || !deps_.acp) return false;
  acp::State st = s->state();
  term::Thread t{term::thread_name(s->id()), st.cwd, header_for(st), term_env(st), deps_.term_mark};
  Status started = deps_.terms->start_thread(ctx, t);
  if (!started) logger()->info("term", {{"result", "no thread terminal"}, {"err", started.error()}});
  term_known(s->id(), bool(started));
  return bool(started);
}

void Starts::acp_term_end(const std::string& id) {
  term_known(id, false);
  if (!deps_.terms) return;
  // Ending never fails its caller: a terminal already gone is what was wanted.
  std::ignore = deps_.terms->end_thread(life_.with_timeout(kTermWait), term::thread_name(id));
}

void Starts::adopt_thread_terms(const Context& ctx) {
  if (!deps_.terms || !deps_.acp) return;
  auto limited = ctx.with_timeout(kAdoptWait);
  std::map<std::string, acp::SessionPtr> by_name;
  for (const auto& s : deps_.acp->sessions()) by_name[term::thread_name(s->id())] = s;
  if (int n = deps_.terms->adopt_legacy_threads(limited, deps_.term_marks, deps_.term_mark); n > 0) {
    logger()->info("term", {{"result", "0.9 thread terminals renamed"}, {"count", n}});
  }
  int kept = 0, ended = 0;
  for (const auto& name : deps_.terms->threads(limited, deps_.term_mark)) {
    auto it = by_name.find(name);
    if (it != by_name.end() && it->second->state().continued_to.empty()) {
      term_known(it->second->id(), true);
      ++kept;
    } else if (deps_.terms->end_thread(limited, name)) {
      ++ended;
    }
  }
  if (kept + ended > 0) logger()->info("term", {{"result", "thread terminals adopted"}, {"kept", kept}, {"ended", ended}});
}

Result<term::TermPtr> Starts::acp_term_open(const Context& ctx, const std::string& id) {
  auto s = deps_.acp && is_acp(id) ? deps_.acp->session(id.substr(4)) : nullptr;
  if (!s || !deps_.terms) return fail(term::ErrTarget);
  const std::string name = term::thread_name(s->id());
  if (deps_.terms->has_thread(ctx, name)) return deps_.terms->attach_thread(ctx, name);
  acp::State st = s->state();
  // An asleep thread gets its terminal back without its agent being woken.
  if ((st.live || st.starting || st.asleep) && st.continued_to.empty() && acp_term_start(ctx, s)) {
    refresh();
    return deps_.terms->attach_thread(ctx, name);
  }
  bool was = acp_has_term(s->id());
  term_known(s->id(), false);
  if (was) refresh();
  return fail(term::ErrTarget);
}

std::string Starts::acp_term_for(const net::Request& r, const acp::SessionPtr& s) {
  auto who = caller(r);
  if (!who) return "";
  if (!(deps_.terminal_allowed ? deps_.terminal_allowed(*who) : who->role == "owner")) return "";
  if (!deps_.terms || !acp_has_term(s->id())) return "";
  return term::thread_name(s->id());
}

void Starts::acp_pane_key(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string&) {
  auto body = read_object(r, {.max = kAcpBody, .keys = {"key"}, .values = BodyRules::Values::TextOrNull});
  std::string key = body ? tolvo::json::string_or_empty(*body, "key") : std::string();
  if (!body || !pane::tmux_key(str::lower(str::trim(key)))) return write_err(w, r, 400, "bad_request", "unknown key");
  auto who = caller(r);
  if (!who || !(deps_.terminal_allowed ? deps_.terminal_allowed(*who) : who->role == "owner")) {
    return write_err(w, r, 403, "owner_only", "Only this Mac's owner can type into a direct thread's terminal.");
  }
  std::string name = acp_term_for(r, s);
  if (name.empty()) return write_err(w, r, 400, "bad_request", "This session has no pane.");
  if (!deps_.terms->send_key(r.ctx, name, key)) return write_err(w, r, 502, "pane", "The key could not be sent.");
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

Result<Reply> Starts::acp_attach_screen(const net::Request& r, const std::string& id, const std::string& text) {
  auto s = deps_.acp && is_acp(id) ? deps_.acp->session(id.substr(4)) : nullptr;
  if (!s) return reject(404, "not_found", "session not found");
  acp::State st = s->state();
  if (!st.live && !st.starting && !st.asleep) return reject(acp_refusal(acp::ErrStopped));
  Status sent = s->prompt_from(r.ctx, text, "");
  if (sent) {
    refresh();
    return Reply::json(200, nlohmann::json{{"ok", true}, {"acked", true}});
  }
  const Error& e = sent.error();
  if ((e.is(acp::ErrBusy) || e.is(acp::ErrFrozen)) && deps_.queues) {
    auto queued = deps_.queues->enqueue(r, id, text);
    deps_.queues->follow_queue(s);
    return queued;
  }
  return reject(acp_refusal(e));
}

}  // namespace tolvo::httpapi
