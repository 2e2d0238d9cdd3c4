// The agents' model lists: one in-memory book per bridge. Lists are reused for 10 minutes,
// refreshed in the background, and read by short probes of the agent (at most 2 at a time,
// 1 per agent) that step aside whenever a thread starts.
#include <condition_variable>

#include "internal/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/starts/text.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

using namespace std::chrono_literals;
namespace text = starts_text;

constexpr auto kModelsFresh = 10min;
constexpr auto kProbeWait = 45s;
constexpr auto kAskWait = 10s;
constexpr auto kSetModelWait = 30s;
constexpr size_t kBookMax = 32;
constexpr int kProbeRetries = 3;
constexpr size_t kModelMax = 200;

}  // namespace

// A counting semaphore whose waits end with a context.
class Starts::Sem {
 public:
  explicit Sem(int n) : free_(n) {}
  bool acquire(const Context& ctx, std::optional<std::chrono::nanoseconds> within = std::nullopt) {
    auto cb = ctx.on_done([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto ready = [&] { return free_ > 0 || ctx.done(); };
    if (within) {
      cv_.wait_for(lk, *within, ready);
    } else {
      cv_.wait(lk, ready);
    }
    if (free_ == 0 || ctx.done()) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

struct Starts::Probe {
  Event done;
  Status err;
  bool yielded = false;  // under models_mu_
};

std::optional<Starts::ModelsSeen> Starts::models_for(const ModelsKey& k) {
  std::lock_guard lk(models_mu_);
  if (auto it = seen_.find(k); it != seen_.end()) return it->second;
  const ModelsSeen* best = nullptr;
  for (const auto& [key, seen] : seen_) {
    if (key.agent != k.agent || key.account != k.account || key.dir == kBedrockDir) continue;
    if (!best || seen.at > best->at) best = &seen;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<Starts::ModelsSeen> Starts::kept_models(const ModelsKey& k) {
  Time t = now();
  std::lock_guard lk(models_mu_);
  auto it = seen_.find(k);
  if (it == seen_.end() || t - it->second.at > kModelsFresh) return std::nullopt;
  return it->second;
}

void Starts::keep_models(const ModelsKey& k, ModelsSeen seen) {
  std::lock_guard lk(models_mu_);
  seen_[k] = std::move(seen);
  while (seen_.size() > kBookMax) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    seen_.erase(oldest);
  }
}

void Starts::forget_models(const std::string& account) {
  std::lock_guard lk(models_mu_);
  std::erase_if(seen_, [&](const auto& e) { return e.first.account == account; });
}

void Starts::yield_probes() {
  std::lock_guard lk(models_mu_);
  for (auto& [p, ctx] : running_) {
    p->yielded = true;
    ctx.cancel();
  }
}

std::shared_ptr<Starts::Probe> Starts::probe_models(const ModelsKey& k, const acp::Spec& spec) {
  std::shared_ptr<Probe> p;
  std::shared_ptr<Sem> agent, slots;
  {
    std::lock_guard lk(models_mu_);
    if (!slots_) slots_ = std::make_shared<Sem>(2);
    if (auto it = probes_.find(k); it != probes_.end()) return it->second;
    p = std::make_shared<Probe>();
    probes_[k] = p;
    probed_[{k.agent, k.account}] = now();
    auto& a = agent_slot_[k.agent];
    if (!a) a = std::make_shared<Sem>(1);
    agent = a;
    slots = slots_;
  }
  tasks_.start("model probe", [this, k, spec, p, agent, slots] {
    if (!agent->acquire(life_)) {
      p->err = fail(ErrCanceled);
    } else {
      if (!slots->acquire(life_)) {
        p->err = fail(ErrCanceled);
      } else {
        p->err = run_probe(k, spec, p);
        slots->release();
      }
      agent->release();
    }
    {
      std::lock_guard lk(models_mu_);
      if (auto it = probes_.find(k); it != probes_.end() && it->second == p) probes_.erase(it);
    }
    p->done.fire();
  });
  return p;
}

Status Starts::run_probe(const ModelsKey& k, const acp::Spec& spec, const std::shared_ptr<Probe>& p) {
  for (int attempt = 0;;) {
    // Probes never compete with a user's start.
    auto idle = starts_idle();
    while (!idle->wait_for(100ms)) {
      if (life_.done()) return fail(ErrCanceled);
    }
    auto ctx = life_.with_timeout(kProbeWait);
    {
      std::lock_guard lk(models_mu_);
      running_.insert_or_assign(p.get(), ctx);
      p->yielded = false;
    }
    auto leave = [&] {
      std::lock_guard lk(models_mu_);
      running_.erase(p.get());
      ctx.cancel();
      return p->yielded;
    };
    if (!starts_idle()->fired()) {
      leave();
      continue;
    }
    auto folder = acp_run_folder(k.dir);
    if (folder.refusal || folder.folder != k.dir) {
      leave();
      return fail(acp::ErrFolderMoved);
    }
    auto offer = deps_.acp->offered(ctx, spec, k.dir);
    bool yielded = leave();
    if (yielded && attempt < kProbeRetries) {
      ++attempt;
      continue;
    }
    if (!offer) {
      if (!offer.error().is(acp::ErrAuthRequired)) {
        logger()->warn("acp", {{"result", "models not read"}, {"agent", k.agent}, {"err", offer.error()}});
      }
      return fail(offer.error());
    }
    keep_models(k, {now(), offer->models, offer->current});
    return {};
  }
}

void Starts::refresh_models(const ModelsKey& k, const acp::Spec& spec) {
  {
    std::lock_guard lk(models_mu_);
    auto it = probed_.find({k.agent, k.account});
    if (it != probed_.end() && now() - it->second < kModelsFresh) return;
  }
  std::ignore = probe_models(k, spec);  // runs on; the next GET answers its list
}

Starts::Ask Starts::ask_models(const Context& ctx, const ModelsKey& k) {
  std::shared_ptr<Sem> slots;
  std::shared_ptr<Event> mine;
  {
    std::unique_lock lk(models_mu_);
    if (!slots_) slots_ = std::make_shared<Sem>(2);
    slots = slots_;
    if (auto it = asking_.find(k); it != asking_.end()) {
      auto other = it->second;
      lk.unlock();
      // Whichever ends first: the caller's context or the holder's signal.
      while (!other->wait_for(50ms)) {
        if (ctx.done()) return {};
      }
      return {nullptr, true, true};
    }
    mine = std::make_shared<Event>();
    asking_[k] = mine;
  }
  auto done = [this, k, mine] {
    {
      std::lock_guard lk(models_mu_);
      if (auto it = asking_.find(k); it != asking_.end() && it->second == mine) asking_.erase(it);
    }
    mine->fire();
  };
  if (slots->acquire(ctx, kAskWait)) {
    auto once = std::make_shared<std::once_flag>();
    return {[slots, done, once] {
              std::call_once(*once, [&] {
                slots->release();
                done();
              });
            },
            false, true};
  }
  done();
  return {};
}

namespace {

nlohmann::ordered_json models_json(const Starts::ModelsSeen& seen) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : seen.models) {
    nlohmann::ordered_json j{{"id", m.id}};
    if (!m.name.empty()) j["name"] = m.name;
    list.push_back(std::move(j));
  }
  return nlohmann::ordered_json{{"models", list}, {"current", seen.current}};
}

}  // namespace

Result<Reply> Starts::acp_models_get(net::Request& r) {
  if (!deps_.acp) return reject(text::no_acp());
  const std::string account = r.query("account");
  auto pick = TRY(pick_agent(r, r.query("agent"), account));
  const std::string& agent = pick.agent;
  const auto& spec = pick.spec;
  const auto& acct = pick.acct;
  auto who = caller(r);
  const bool fresh = r.query("fresh") == "1" && who && who->role == "owner";
  // Bedrock lists come from the accounts service.
  if (acct && acct->kind == "bedrock") {
    if (deps_.bedrock_models_get) return deps_.bedrock_models_get(r, *acct, fresh);
    return reject(501, "not_built", "This is not built yet.");
  }
  if (!acct && own_login(agent) == accounts::Own::SignedOut) return reject(own_signed_out(agent));
  Folder f = acp_folder(r.ctx, r.query("projectId"));
  if (f.refusal) return reject(*f.refusal);
  if (f.err) return reject(daemon_refusal(*f.err));
  if (!f.found) return reject(400, "bad_request", "unknown project");
  const ModelsKey key{agent, account, f.folder};
  auto found = models_for(key);
  if (!fresh && found && now() - found->at < kModelsFresh) return Reply::json(200, models_json(*found));
  if (auto known = acp::find(agent); known && !known->command.empty()) {
    if (!acp_look_path(known->command[0])) return reject(acp_missing(agent, known->command[0]));
  }
  acp::Spec run = spec;
  if (acct) {
    std::vector<std::string> env;
    if (auto refusal = account_env_for(*acct, env)) return reject(*refusal);
    run.env.insert(run.env.end(), env.begin(), env.end());
    run.unset = accounts::kAuthVars;
  }
  if (deps_.bins) {
    auto resolved = deps_.bins->resolve(run.command, run.env);
    run.command = std::move(resolved.command);
    run.env = std::move(resolved.env);
  }
  if (!fresh && found) {
    refresh_models(key, run);
    return Reply::json(200, models_json(*found));
  }
  auto probe = probe_models(key, run);
  while (!probe->done.wait_for(50ms)) {
    if (r.ctx.done()) {
      // The probe goes on and keeps its list. A caller that is gone gets nothing either way;
      // one still there, when the bridge ends the request, learns that it ran out of time.
      return reject(504, "timeout", "The models were not read in time.");
    }
  }
  if (!probe->err) {
    const Error& e = probe->err.error();
    if (e.is(acp::ErrAuthRequired)) {
      return reject(409, "agent_signed_out",
                    text::title(agent) + " needs signing in on the Mac before it can list its models.");
    }
    if (e.is(acp::ErrFolderMoved)) {
      return reject(409, "folder_moved", "This project's folder changed while its models were read. Ask again.");
    }
    return reject(502, "acp", text::title(agent) + " did not say which models it offers.");
  }
  return Reply::json(200, models_json(models_for(key).value_or(ModelsSeen{})));
}

void Starts::acp_model_post(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string&) {
  acp::State st = s->state();
  if (auto no = spend_refusal(r, st.account, "change its model")) return write_refusal(w, r, *no);
  auto body = read_object(r, {.max = kAcpBody, .keys = {"model"}, .values = BodyRules::Values::TextOrNull});
  std::string model = body ? tolvo::json::string_or_empty(*body, "model") : std::string();
  if (str::trim(model).empty() || model.size() > kModelMax) {
    return write_err(w, r, 400, "bad_request", "model is required");
  }
  if (!st.account.empty() && deps_.accounts) {
    auto a = deps_.accounts->get(st.account);
    auto offered = s->models().first;
    bool known = std::any_of(offered.begin(), offered.end(), [&](const acp::Model& m) { return m.id == model; });
    // A Bedrock thread changes model by relaunching on it, which the accounts service does.
    if (a && a->kind == "bedrock" && !known) {
      // A change that has begun runs to its end even when the phone goes away.
      if (auto f = bedrock_model_change(life_, s, *a, model)) return write_err(w, r, f->status, f->code, f->text);
      refresh();
      return write_json(w, 200, nlohmann::json{{"ok", true}, {"session", row_for(r, s)}});
    }
  }
  if (Status st2 = s->set_model(r.ctx.with_timeout(kSetModelWait), model); !st2) {
    const Error& e = st2.error();
    if (e.is(acp::ErrUnknownModel)) return write_err(w, r, 400, "bad_request", "This agent does not offer that model.");
    if (e.is(acp::ErrNoModels)) return write_err(w, r, 409, "no_models", "This agent offers no choice of model.");
    return write_acp_err(w, r, e);
  }
  refresh();
  write_json(w, 200, nlohmann::json{{"ok", true}, {"session", row_for(r, s)}});
}

}  // namespace tolvo::httpapi
