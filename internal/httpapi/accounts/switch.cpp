// Moving a direct thread to another account: a new thread on that account in the same folder,
// told what the old one was doing, takes its waiting messages; the old one is marked continued
// and stopped. The owner asks for it, or a usage limit does (automatic switch).
#include <algorithm>

#include "internal/accounts/handoff.hpp"
#include "internal/acp/spec.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/threads/queue.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/review/review.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kQuoteBudget = 12000;
constexpr size_t kQuoteEntryMost = 2000;
constexpr int kQuoteThreads = 16;
constexpr auto kHandoffWait = std::chrono::seconds(30);
constexpr auto kGitWait = std::chrono::seconds(10);
constexpr auto kLimitHold = std::chrono::hours(5);
constexpr auto kAutoAgain = std::chrono::minutes(10);

const char* kSwitching = "This thread is already moving to another account.";
const char* kContinued = "This thread already goes on in another thread.";

bool subscription(std::string_view kind) { return kind == "login" || kind == "token"; }

bool known_agent(std::string_view agent) {
  for (auto name : {"claude", "codex", "gemini", "grok", "cursor"})
    if (agent == name) return true;
  return false;
}

// The short git status of a work tree, and whether the folder is one.
// The folder's `git status --short` for the hand-off, through the hardened runner: the
// repository's own filters and fsmonitor never run for it.
std::pair<std::string, bool> git_state(const std::string& dir) {
  Context ctx = Context::background().with_timeout(kGitWait);
  review::Git git(proc::current_env());
  git.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGitWait);
  return git.status_short(ctx, dir);
}

std::vector<accounts::TranscriptEntry> prompt_entries(const std::vector<acp::Entry>& entries) {
  std::vector<accounts::TranscriptEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    accounts::TranscriptEntry t{.role = e.role, .text = e.text};
    if (e.tool) t.tool_title = e.tool->title;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// ---- the route ----

void Accounts::acp_switch(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string&) {
  if (!accounts_allowed(w, r)) return;
  auto body = read_object(r, {.max = kAcpBody, .keys = {"account"}, .values = BodyRules::Values::TextOrNull});
  std::string id;
  if (body && body->contains("account") && (*body)["account"].is_string()) {
    id = std::string(str::trim((*body)["account"].get<std::string>()));
  }
  if (id.empty()) return write_err(w, r, 400, "bad_request", "account is required");
  auto to = account_for(w, r, id);
  if (!to) return;
  // Not the request's context: a phone that goes away does not cut the hand-over short.
  auto moved = switch_acp(deps_.base, s, *to, "switch");
  if (!moved) return write_refusal(w, r, moved.error());
  nlohmann::json row = deps_.moves.rows ? deps_.moves.rows->acp_row_for(r, moved->thread) : nlohmann::json(nullptr);
  write_json(w, 200, nlohmann::ordered_json{{"id", "acp-" + moved->thread->id()},
                                            {"sameVendor", moved->same_vendor},
                                            {"session", row}});
}

// ---- the hand-over ----

bool Accounts::claim_switch(const std::string& bare) {
  if (deps_.moves.claim) return deps_.moves.claim(bare);
  std::lock_guard lock(mu_);
  return switching_.insert(bare).second;
}

void Accounts::release_switch(const std::string& bare) {
  if (deps_.moves.release) return deps_.moves.release(bare);
  std::lock_guard lock(mu_);
  switching_.erase(bare);
}

std::optional<ThreadAccount> Accounts::thread_account(const acp::State& st) const {
  if (!st.account.empty()) {
    auto a = deps_.store ? deps_.store->get(st.account) : std::nullopt;
    if (!a) return std::nullopt;
    return ThreadAccount{a->id, a->provider, a->kind};
  }
  ThreadAccount own{"", st.agent, "login"};
  if (deps_.store) {
    if (auto d = deps_.store->default_for(st.agent)) own.id = d->id;
  }
  return own;
}

std::vector<acp::Entry> Accounts::thread_entries(const acp::SessionPtr& old) const {
  std::vector<acp::Entry> out;
  long budget = static_cast<long>(kQuoteBudget);
  acp::SessionPtr s = old;
  for (int i = 0; i < kQuoteThreads && s; i++) {
    auto entries = s->transcript(0);
    // The first request is the goal, or in a continued thread the hand-over it was given.
    auto first = std::find_if(entries.begin(), entries.end(), [](const acp::Entry& e) { return e.role == "user"; });
    auto from = first == entries.end() ? entries.begin() : first + 1;
    for (auto it = from; it != entries.end(); ++it) budget -= static_cast<long>(std::min(it->text.size(), kQuoteEntryMost));
    out.insert(out.begin(), from, entries.end());
    std::string prev = s->state().continued_from;
    if (budget <= 0 || prev.empty() || !deps_.acp) break;
    s = deps_.acp->session(prev);
  }
  return out;
}

std::expected<Accounts::Switched, Refusal> Accounts::switch_acp(const Context& ctx, const acp::SessionPtr& old,
                                                                const accounts::Account& to, const std::string& cause) {
  const std::string bare = old->id();
  if (!claim_switch(bare)) return std::unexpected(Refusal{409, "switching", kSwitching});
  struct Release {
    Accounts* g;
    std::string id;
    ~Release() { g->release_switch(id); }
  } release{this, bare};

  acp::State st = old->state();
  if (!st.continued_to.empty()) return std::unexpected(Refusal{409, "continued", kContinued});
  auto thaw = old->freeze();
  if (!thaw) {
    if (thaw.error().is(acp::ErrNotQuiet)) {
      return std::unexpected(Refusal{409, "not_quiet",
                                     "This thread is working or waiting for your answer. Let it finish or answer it, "
                                     "then switch."});
    }
    if (thaw.error().is(acp::ErrContinued)) return std::unexpected(Refusal{409, "continued", kContinued});
    return std::unexpected(Refusal{409, "switching", kSwitching});
  }
  struct Thaw {
    std::function<void()> fn;
    ~Thaw() {
      if (fn) fn();
    }
  } unfreeze{std::move(*thaw)};
  return hand_over(ctx, old, old->state(), to, cause);
}

std::expected<Accounts::Switched, Refusal> Accounts::hand_over(const Context& ctx, const acp::SessionPtr& old,
                                                               const acp::State& st, const accounts::Account& to,
                                                               const std::string& cause) {
  const auto& m = deps_.moves;
  std::string why = cause == "limit" ? "its usage limit" : "the person switched";
  ThreadAccount from = thread_account(st).value_or(ThreadAccount{"", st.agent, "login"});
  auto spec = m.spec ? m.spec(to.provider) : acp::find(to.provider);
  if (!spec) {
    return std::unexpected(
        Refusal{409, "conflict", "This computer does not know the agent " + first_chars(to.provider, 40) + "."});
  }
  std::string label;
  if (!st.account.empty()) {
    if (auto a = deps_.store->get(st.account)) label = a->label;
  } else if (auto d = deps_.store->default_for(st.agent)) {
    label = d->label;
  }
  std::string goal = m.rows ? std::string(m.rows->acp_head_hop(old, st, 0)) : std::string();
  auto entries = thread_entries(old);
  auto [git_status, in_git] = git_state(st.cwd);
  std::string prompt = accounts::handoff(accounts::Thread{.agent = st.agent, .label = label, .why = why, .goal = goal,
                                                          .entries = prompt_entries(entries), .in_git = in_git,
                                                          .git_status = git_status});
  acp::Launch l;
  l.continued_from = old->id();
  l.cause = cause;
  l.started_by = st.started_by;
  l.mode = st.mode;
  l.project = m.project ? m.project(old) : st.project;
  if (m.goes_on) {
    if (auto refused = m.goes_on(old, l)) return std::unexpected(*refused);
  }
  if (!m.launch) return std::unexpected(Refusal{503, "no_acp", "This computer runs no agents of its own."});
  auto [fresh, refused] = m.launch(ctx, to.provider, *spec, st.cwd, to, std::move(l));
  if (refused) return std::unexpected(*refused);
  if (!fresh) return std::unexpected(Refusal{502, "acp", "The agent did not start."});
  if (!goal.empty() && m.rows) m.rows->keep_head(fresh->id(), goal);

  Context wait = ctx.with_timeout(kHandoffWait);
  Status took = fresh->prompt_from(wait, prompt, "handoff");
  wait.cancel();
  if (!took) {
    // The stopped thread must not claim to carry on the old one, which goes on untouched.
    fresh->drop_continued_from();
    fresh->stop();
    if (m.term_end) m.term_end(fresh->id());
    if (m.live) m.live->refresh_stream();
    return std::unexpected(Refusal{502, "acp", "The agent started but did not take the handoff: " +
                                                   acp_text(took.error(), m.redact)});
  }

  // From here the switch has happened; what fails is only logged.
  if (auto st2 = old->continued(fresh->id(), "Continued on " + accounts::title(to.provider) + " (" + to.label + ")");
      !st2) {
    logger().warn("acp", {{"result", "not marked continued"}, {"err", st2.error()}});
  }
  if (m.queues) m.queues->carry("acp-" + old->id(), "acp-" + fresh->id());
  old->stop();
  if (m.queues) m.queues->follow_queue(old);
  if (m.term_end) m.term_end(old->id());
  if (m.live) m.live->refresh_stream();
  logger().info("acp", {{"result", "switched"}, {"from", st.agent}, {"to", to.provider}, {"kind", to.kind}});
  return Switched{fresh, subscription(from.kind) && subscription(to.kind) && from.provider == to.provider};
}

// ---- the automatic switch ----

std::optional<std::string> no_switch_before_mark(const LimitFacts& f) {
  if (!f.has_store) return "no accounts";
  if (!f.limit) return "not limited";
  if (f.limit->source != "error") return "the limit is only in the agent's text";
  if (!f.known_agent) return "not a known agent";
  if (!f.account_found) return "its account is gone";
  return std::nullopt;
}

std::optional<std::string> no_switch_after_mark(const LimitFacts& f) {
  if (!f.auto_switch) return "auto-switch is off";
  if (f.started_by_role != "owner") return "the owner did not start it";
  if (!f.continued_to.empty()) return "it went on elsewhere";
  if (f.continued_why == "limit" && f.now - f.started < kAutoAgain) return "it moved on by itself too recently";
  return std::nullopt;
}

std::optional<std::string> switch_candidate(const std::vector<std::string>& chain,
                                            const std::vector<accounts::Account>& all,
                                            const std::map<std::string, std::string>& statuses,
                                            const ThreadAccount& current) {
  for (const auto& id : chain) {
    auto a = std::find_if(all.begin(), all.end(), [&](const accounts::Account& x) { return x.id == id; });
    if (a == all.end() || id == current.id) continue;
    auto st = statuses.find(id);
    if (st == statuses.end() || st->second != "ready") continue;
    // A second login or token of the same provider shares the plan's limit; keys do not.
    if (a->provider != current.provider || a->kind == "apikey" || a->kind == "bedrock") return id;
  }
  return std::nullopt;
}

bool Accounts::first_try(const std::string& bare, timefmt::Time seen) {
  std::lock_guard lock(mu_);
  auto [it, made] = acp_auto_.try_emplace(bare, seen);
  if (made) return true;
  if (it->second == seen) return false;
  it->second = seen;
  return true;
}

void Accounts::forget_try(const std::string& bare, timefmt::Time seen) {
  std::lock_guard lock(mu_);
  if (auto it = acp_auto_.find(bare); it != acp_auto_.end() && it->second == seen) acp_auto_.erase(it);
}

std::optional<std::string> Accounts::auto_switch(const acp::SessionPtr& s) {
  acp::State st = s->state();
  LimitFacts f{.has_store = deps_.store != nullptr, .limit = st.limit, .known_agent = known_agent(st.agent)};
  std::optional<ThreadAccount> current;
  if (f.has_store && f.limit && f.known_agent) {
    current = thread_account(st);
    f.account_found = current.has_value();
  }
  if (auto no = no_switch_before_mark(f)) return no;
  if (!current->id.empty()) {
    deps_.store->mark_limited(current->id, st.limit->until.value_or(st.limit->seen + kLimitHold), st.limit->text);
  }
  f.auto_switch = deps_.store->auto_switch();
  f.started_by_role = st.started_by.role;
  f.continued_to = st.continued_to;
  f.continued_why = st.continued_why;
  f.started = st.started;
  f.now = now();
  if (auto no = no_switch_after_mark(f)) return no;
  // The book keeps no threads the runtime has let go.
  if (deps_.acp) {
    std::set<std::string> live;
    for (const auto& t : deps_.acp->sessions()) live.insert(t->id());
    std::lock_guard lock(mu_);
    std::erase_if(acp_auto_, [&](const auto& e) { return !live.contains(e.first); });
  }
  if (!first_try(s->id(), st.limit->seen)) return "tried for this limit";
  auto checks = account_checks_now();
  auto t = now();
  auto all = deps_.store->list();
  auto statuses = deps_.store->statuses(checks, t);
  auto pick = switch_candidate(deps_.store->chain(), all, statuses, *current);
  if (!pick) {
    logger().info("acp", {{"result", "limited, no account to switch to"}});
    return "no usable account";
  }
  auto to = std::find_if(all.begin(), all.end(), [&](const accounts::Account& a) { return a.id == *pick; });
  auto moved = switch_acp(deps_.base, s, *to, "limit");
  if (!moved) {
    logger().info("acp", {{"result", "auto-switch failed"}, {"code", moved.error().code}});
    if (moved.error().code == "not_quiet") forget_try(s->id(), st.limit->seen);
    return moved.error().code;
  }
  return std::nullopt;
}

void install_limit_hook(const std::shared_ptr<Accounts>& g) {
  if (!g->deps().acp) return;
  std::weak_ptr<Accounts> weak = g;
  g->deps().acp->on_limit([weak](const acp::SessionPtr& s) {
    if (auto live = weak.lock()) live->acp_limit_hit(s);
  });
}

void Accounts::acp_limit_hit(const acp::SessionPtr& s) {
  auto outcome = auto_switch(s);
  if (deps_.moves.after_auto_switch) deps_.moves.after_auto_switch(s->id(), outcome);
}

}  // namespace tolvo::httpapi
