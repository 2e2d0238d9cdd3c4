#include "internal/relay/announce.hpp"

#include "internal/diag/guard.hpp"
#include "internal/relay/agent_impl.hpp"
#include "lib/base/tasks.hpp"
#include "lib/proc/proc.hpp"
#include "platform/dnssd/dnssd.hpp"

namespace tolvo::relay {

namespace {

dnssd::Service service_of(const discovery::Announcement& a) {
  return {.instance = a.instance,
          .type = a.service,
          .port = a.port,
          .host = a.host,
          .addr = a.addr.to_string(),
          .txt = a.txt};
}

std::chrono::seconds backoff(int failures) {
  std::chrono::seconds d = kPrivateBackoffMin;
  for (int i = 1; i < failures && d < kPrivateBackoffMax; ++i) d *= 2;
  return std::min(d, kPrivateBackoffMax);
}

}  // namespace

std::vector<std::string> private_args(const discovery::Announcement& a) { return dnssd::dns_sd_args(service_of(a)); }

Status private_publish(const Context& ctx, const discovery::Announcement& a, const std::vector<std::string>& environ) {
  TRY_STATUS(a.check());
  return dnssd::publish(ctx, service_of(a), proc::plain_env(environ));
}

struct PrivateRunner::Publishing {
  std::string key;
  discovery::Time started;
  Context ctx;
  std::optional<Status> result;  // [PrivateRunner::mu_] set once Publish returned
  TaskGroup task{diag::guarded};  // last: it writes result
};

PrivateRunner::PrivateRunner(PrivateConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.addr) cfg_.addr = [] { return discovery::system_lan_addr(); };
  if (!cfg_.clock) cfg_.clock = [] { return discovery::Time::clock::now(); };
  if (!cfg_.rand) cfg_.rand = e2e::secure_random();
  if (!cfg_.publish) {
    cfg_.publish = [environ = cfg_.environ](const Context& ctx, const discovery::Announcement& a) {
      return private_publish(ctx, a, environ);
    };
  }
  if (cfg_.addr_every <= std::chrono::nanoseconds::zero()) cfg_.addr_every = kPrivateAddrEvery;
}

void PrivateRunner::changed() {
  std::lock_guard l(mu_);
  changed_ = true;
  cv_.notify_all();
}

Result<discovery::Announcement> PrivateRunner::plan(discovery::Time now) {
  auto addr = cfg_.addr();
  if (!addr) return fail(discovery::ErrNothing);
  if (!cfg_.mac) return fail("relay: no end-to-end key to announce with");
  std::vector<discovery::Grant> grants;
  if (cfg_.grants) grants = cfg_.grants();
  return discovery::plan(cfg_.mac, cfg_.computer_id, grants, cfg_.port, *addr, now, cfg_.rand);
}

std::unique_ptr<PrivateRunner::Publishing> PrivateRunner::start(const Context& ctx, const discovery::Announcement& rec,
                                                               discovery::Time now) {
  auto p = std::make_unique<Publishing>(rec.key, now, ctx.child());
  p->task.start("private-publish", [this, pub = p.get(), rec] {
    Status st = cfg_.publish(pub->ctx, rec);
    std::lock_guard l(mu_);
    pub->result = std::move(st);
    cv_.notify_all();
  });
  return p;
}

void PrivateRunner::stop(std::unique_ptr<Publishing>& p) {
  if (!p) return;
  p->ctx.cancel();
  p->task.join();
  p.reset();
}

void PrivateRunner::run(const Context& ctx) {
  auto woken = ctx.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_ptr<Publishing> cur;
  int failures = 0;
  discovery::Time no_start{};  // no publication starts before it; zero: none pending
  uint64_t turn = 0;
  while (!ctx.done()) {
    const discovery::Time now = cfg_.clock();
    discovery::Time wake = now + std::chrono::duration_cast<discovery::Time::duration>(cfg_.addr_every);
    auto rec = plan(now);
    if (!rec) {
      // No address or no phone: nothing is announced, and the next good plan starts at once.
      stop(cur);
      failures = 0;
      no_start = {};
    } else if (cur && cur->key == rec->key) {
      // The same record: the publication runs on undisturbed.
    } else if (now < no_start) {
      stop(cur);
      wake = std::min(wake, no_start);
    } else {
      stop(cur);
      cur = start(ctx, *rec, now);
    }
    if (rec) wake = std::min(wake, rec->until);

    const auto wait = std::max(wake - now, discovery::Time::duration::zero());
    const uint64_t mine = ++turn;
    std::shared_ptr<void> timer;
    if (cfg_.after) {
      timer = cfg_.after(wait, [this, mine] {
        std::lock_guard l(mu_);
        fired_ = mine;
        cv_.notify_all();
      });
    }
    bool ended = false;
    {
      std::unique_lock l(mu_);
      auto woke = [&] { return ctx.done() || changed_ || fired_ == mine || (cur && cur->result); };
      if (cfg_.after) {
        cv_.wait(l, woke);
      } else {
        cv_.wait_for(l, wait, woke);
      }
      ended = cur && cur->result;
      changed_ = false;  // the coming turn re-plans anyway
    }
    timer.reset();
    if (ended) {
      const discovery::Time t = cfg_.clock();
      if (t - cur->started >= kPrivateHealthy) failures = 0;
      ++failures;
      no_start = t + backoff(failures);
      stop(cur);
    }
  }
  stop(cur);
}

void Agent::Impl::keep_private(const Context& ctx, const std::string& computer_id) {
  if (announcing && announcing->id != computer_id) stop_private();
  if (announcing || !cfg.grants || !cfg.mac_key) return;
  PrivateConfig pc;
  pc.mac = cfg.mac_key;
  pc.computer_id = computer_id;
  pc.port = cfg.port;
  pc.grants = cfg.grants;
  pc.addr = cfg.lan_addr;
  pc.publish = cfg.publish;
  pc.environ = cfg.environ;
  auto a = std::make_unique<Announcing>(std::make_shared<PrivateRunner>(std::move(pc)), ctx.child(), computer_id);
  a->task.start("private-announce", [runner = a->runner, actx = a->ctx] { runner->run(actx); });
  {
    std::lock_guard l(mu);
    private_runner = a->runner;
  }
  announcing = std::move(a);
}

void Agent::Impl::stop_private() {
  if (!announcing) return;
  {
    std::lock_guard l(mu);
    private_runner.reset();
  }
  announcing->ctx.cancel();
  announcing->task.join();
  announcing.reset();
}

void Agent::Impl::tell_private() {
  std::shared_ptr<PrivateRunner> r;
  {
    std::lock_guard l(mu);
    r = private_runner;
  }
  if (r) r->changed();
}

}  // namespace tolvo::relay
