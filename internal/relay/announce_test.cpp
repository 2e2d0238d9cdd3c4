#include "internal/relay/announce.hpp"
#include "internal/relay/relay.hpp"

#include <future>

#include <fmt/ranges.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

using namespace std::chrono_literals;
using discovery::Time;
using testing::wait_until;

const std::string kId(64, 'b');
const Time kEpochStart = discovery::epoch_start(1'950'000);

e2e::PrivateKey key_of(uint8_t n) {
  e2e::PrivateKey k;
  k.bytes.fill(n);
  return k;
}

discovery::Grant owner(uint8_t n) {
  auto pub = key_of(n).public_key().bytes;
  return {.e2e = crypto::base64_encode(crypto::as_text(pub)), .role = "owner"};
}

// A clock, timers and a publisher under the test's hand. Timers fire only when the test says so.
class Rig {
 public:
  struct Timer {
    uint64_t seq = 0;
    Time at;
    std::function<void()> fire;
    std::weak_ptr<void> alive;
  };
  struct Pub {
    discovery::Announcement rec;
    Time at;
    Context ctx;
    std::optional<Status> exit;  // set by the test: the publisher ends with it
    bool returned = false;
  };

  PrivateConfig config() {
    PrivateConfig c;
    c.mac = key_of(7);
    c.computer_id = kId;
    c.port = 8787;
    c.grants = [this] {
      std::lock_guard l(mu_);
      return grants_;
    };
    c.addr = [this]() -> std::optional<discovery::Addr> {
      std::lock_guard l(mu_);
      return addr_;
    };
    c.clock = [this] {
      std::lock_guard l(mu_);
      return now_;
    };
    c.after = [this](std::chrono::nanoseconds d, std::function<void()> fire) {
      auto handle = std::make_shared<int>(0);
      std::lock_guard l(mu_);
      timers_.push_back({++seq_, now_ + std::chrono::duration_cast<Time::duration>(d), std::move(fire), handle});
      return std::shared_ptr<void>(handle);
    };
    c.publish = [this](const Context& ctx, const discovery::Announcement& rec) -> Status {
      std::shared_ptr<Pub> p;
      {
        std::lock_guard l(mu_);
        p = pubs_.emplace_back(std::make_shared<Pub>(Pub{rec, now_, ctx, std::nullopt}));
        if (exit_at_once_) p->exit = fail("dns-sd: exited");
      }
      Status st;
      for (;;) {
        {
          std::lock_guard l(mu_);
          if (p->exit) {
            st = *p->exit;
            break;
          }
        }
        if (ctx.wait_for(1ms)) {
          st = fail("killed");
          break;
        }
      }
      std::lock_guard l(mu_);
      p->returned = true;
      return st;
    };
    return c;
  }

  void set_grants(std::vector<discovery::Grant> g) {
    std::lock_guard l(mu_);
    grants_ = std::move(g);
  }
  void set_addr(std::optional<discovery::Addr> a) {
    std::lock_guard l(mu_);
    addr_ = a;
  }
  void set_now(Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  Time now() {
    std::lock_guard l(mu_);
    return now_;
  }
  std::vector<std::shared_ptr<Pub>> pubs() {
    std::lock_guard l(mu_);
    return pubs_;
  }
  size_t running() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& p : pubs_) n += p->returned ? 0 : 1;
    return n;
  }
  void end_current(Status with) {
    std::lock_guard l(mu_);
    ASSERT_FALSE(pubs_.empty());
    pubs_.back()->exit = std::move(with);
  }
  void exit_at_once(bool on) {
    std::lock_guard l(mu_);
    exit_at_once_ = on;
  }

  // The timer of the loop's next wait once it waits again after the turn of timer `after`, with
  // `pubs` publications started by then (a publication records itself on its own thread).
  Timer settle(uint64_t after, size_t pubs) {
    Timer out;
    bool ok = wait_until(
        [&] {
          std::lock_guard l(mu_);
          if (timers_.empty() || timers_.back().seq <= after || timers_.back().alive.expired()) return false;
          out = timers_.back();
          return pubs_.size() == pubs;
        },
        10s, 1ms);
    EXPECT_TRUE(ok) << "after timer " << after << ": no wait with " << pubs << " publications started";
    return out;
  }
  // Moves the clock to the timer and fires it; the timer of the following wait.
  Timer fire(const Timer& t, size_t pubs) {
    set_now(t.at);
    t.fire();
    return settle(t.seq, pubs);
  }

 private:
  std::mutex mu_;
  Time now_ = kEpochStart + 10s;
  std::vector<discovery::Grant> grants_ = {owner(1)};
  std::optional<discovery::Addr> addr_ = boost::asio::ip::make_address("10.0.0.2");
  std::vector<Timer> timers_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Pub>> pubs_;
  bool exit_at_once_ = false;
};

// The runner on its own thread, stopped and joined at the end of the test.
class Running {
 public:
  explicit Running(PrivateConfig c) : runner(std::move(c)) {
    th_ = std::thread([this] { runner.run(ctx_); });
  }
  ~Running() { stop(); }
  void stop() {
    ctx_.cancel();
    if (th_.joinable()) th_.join();
  }
  PrivateRunner runner;

 private:
  Context ctx_ = Context::background().child();
  std::thread th_;
};

TEST(PrivateRunner, KeepsOnePublicationAcrossReplansAndRestartsOnceAtTheEpochEnd) {
  Rig rig;
  auto cfg = rig.config();
  cfg.addr_every = 0s;  // the default of 30 s
  Running r(cfg);
  auto t = rig.settle(0, 1);
  EXPECT_EQ(t.at, rig.now() + 30s);
  for (int i = 0; i < 5; ++i) {
    r.runner.changed();
    t = rig.settle(t.seq, 1);
  }
  while (t.at < kEpochStart + 900s) t = rig.fire(t, 1);
  EXPECT_EQ(t.at, kEpochStart + 900s) << "a timer at the epoch's end";
  t = rig.fire(t, 2);
  auto pubs = rig.pubs();
  EXPECT_TRUE(pubs[0]->ctx.done());
  EXPECT_EQ(rig.running(), 1u);
  EXPECT_NE(pubs[0]->rec.instance, pubs[1]->rec.instance);
  EXPECT_EQ(pubs[1]->rec.epoch, pubs[0]->rec.epoch + 1);
}

TEST(PrivateRunner, StopsWithTheLastPhoneAndStartsAtOnceWithANewOne) {
  Rig rig;
  Running r(rig.config());
  auto t = rig.settle(0, 1);
  rig.set_grants({});
  r.runner.changed();
  t = rig.settle(t.seq, 1);
  EXPECT_EQ(rig.running(), 0u);
  rig.set_grants({owner(2)});
  r.runner.changed();
  t = rig.settle(t.seq, 2);
  EXPECT_TRUE(wait_until([&] { return rig.running() == 1; }, 5s));
}

TEST(PrivateRunner, BacksOffADyingPublisherAndResetsAfterAHealthyRun) {
  Rig rig;
  Running r(rig.config());
  auto t = rig.settle(0, 1);
  // Ends the running publisher and checks that the next one starts exactly `delay` later.
  auto restarts_after = [&](std::chrono::seconds delay) {
    size_t had = rig.pubs().size();
    Time ended = rig.now();
    rig.end_current(fail("dns-sd: exited"));
    t = rig.settle(t.seq, had);
    while (t.at < ended + delay) t = rig.fire(t, had);
    EXPECT_EQ(t.at, ended + delay);
    t = rig.fire(t, had + 1);
  };
  for (auto d : {2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s}) {
    SCOPED_TRACE(d.count());
    restarts_after(d);
  }
  // Running a minute or more resets the count.
  size_t n = rig.pubs().size();
  while (rig.now() < rig.pubs().back()->at + 60s) t = rig.fire(t, n);
  restarts_after(2s);
}

TEST(PrivateRunner, StartsNothingDuringABackoffUntilAPlanFails) {
  Rig rig;
  Running r(rig.config());
  auto t = rig.settle(0, 1);
  rig.end_current(fail("dns-sd: exited"));
  t = rig.settle(t.seq, 1);
  EXPECT_EQ(t.at, rig.now() + 2s);
  rig.set_grants({owner(1), owner(3)});  // a changed record does not shorten the back-off
  r.runner.changed();
  t = rig.settle(t.seq, 1);
  rig.set_addr(std::nullopt);  // a failed plan clears it
  r.runner.changed();
  t = rig.settle(t.seq, 1);
  rig.set_addr(boost::asio::ip::make_address("10.0.0.2"));
  r.runner.changed();
  t = rig.settle(t.seq, 2);
  EXPECT_EQ(rig.pubs().back()->at, rig.pubs().front()->at) << "started with no time passing";
}

TEST(PrivateRunner, ReplansWhenAGuestsAccessEnds) {
  Rig rig;
  auto cfg = rig.config();
  cfg.addr_every = 24h;
  Time ends = rig.now() + 100s;
  auto guest = owner(4);
  guest.role = "guest";
  guest.ends = timefmt::wide(ends);
  rig.set_grants({owner(1), guest});
  Running r(cfg);
  auto t = rig.settle(0, 1);
  EXPECT_EQ(t.at, ends);
  t = rig.fire(t, 2);
  auto pubs = rig.pubs();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_NE(pubs[0]->rec.key, pubs[1]->rec.key);
  EXPECT_EQ(t.at, kEpochStart + 900s);
}

TEST(PrivateRunner, EndingTheContextEndsThePublicationFirst) {
  Rig rig;
  Running r(rig.config());
  rig.settle(0, 1);
  r.stop();
  auto pubs = rig.pubs();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_TRUE(pubs[0]->returned);
}

TEST(PrivateRunner, RealTimersAndTheDefaultPublisherStart) {
  // Without a timer hook the loop waits on its own; the nudge still wakes it.
  Rig rig;
  auto cfg = rig.config();
  cfg.after = nullptr;
  rig.exit_at_once(true);
  Running r(cfg);
  ASSERT_TRUE(wait_until([&] { return rig.pubs().size() == 1; }, 5s));
  rig.exit_at_once(false);
  rig.set_now(rig.now() + 3s);  // past the back-off of 2 s
  r.runner.changed();
  EXPECT_TRUE(wait_until([&] { return rig.pubs().size() == 2 && rig.running() == 1; }, 5s));
}

// The relay agent's loop with no relay origin: it turns every 50 ms here.
class AgentAnnouncing : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.port = 8787;
    c.mac_key = key_of(7);
    c.phones = [] { return std::vector<Phone>{}; };
    c.grants = [this] {
      std::lock_guard l(mu_);
      return grants_;
    };
    c.lan_addr = [] { return std::optional<discovery::Addr>(boost::asio::ip::make_address("10.0.0.2")); };
    c.publish = [this](const Context& ctx, const discovery::Announcement& rec) -> Status {
      {
        std::lock_guard l(mu_);
        records_.push_back(rec);
        ++running_;
      }
      ctx.wait();
      std::lock_guard l(mu_);
      --running_;
      return fail("killed");
    };
    c.files.remote_on = [this] { return remote_.load(); };
    c.files.load_computer = [this]() -> Result<Files::Computer> {
      std::lock_guard l(mu_);
      return Files::Computer{id_, std::string(64, 'f')};
    };
    c.sleep = [](const Context& ctx, std::chrono::steady_clock::duration d) {
      return !ctx.wait_for(std::min<std::chrono::steady_clock::duration>(d, 50ms));
    };
    return c;
  }
  size_t records() {
    std::lock_guard l(mu_);
    return records_.size();
  }
  int running() {
    std::lock_guard l(mu_);
    return running_;
  }
  void set(std::vector<discovery::Grant> g, std::string id) {
    std::lock_guard l(mu_);
    grants_ = std::move(g);
    id_ = std::move(id);
  }

  std::atomic<bool> remote_{true};
  std::mutex mu_;
  std::vector<discovery::Grant> grants_ = {owner(1)};
  std::string id_ = kId;
  std::vector<discovery::Announcement> records_;
  int running_ = 0;
};

TEST_F(AgentAnnouncing, FollowsThePhonesTheRemoteSwitchAndTheComputerId) {
  Agent agent(config());
  auto ctx = Context::background().child();
  std::thread th([&] { agent.run(ctx); });
  EXPECT_TRUE(wait_until([&] { return records() == 1 && running() == 1; }, 5s));
  set({owner(1), owner(2)}, kId);  // the phone watcher's nudge re-plans
  EXPECT_TRUE(wait_until([&] { return records() == 2 && running() == 1; }, 5s));
  remote_ = false;
  EXPECT_TRUE(wait_until([&] { return running() == 0; }, 5s)) << "still announced with the switch off";
  remote_ = true;
  EXPECT_TRUE(wait_until([&] { return records() == 3 && running() == 1; }, 5s));
  set({owner(1), owner(2)}, std::string(64, 'e'));  // a new identity: a new announcer
  EXPECT_TRUE(wait_until([&] { return records() == 4 && running() == 1; }, 5s));
  ctx.cancel();
  th.join();
  EXPECT_EQ(running(), 0);
}

TEST_F(AgentAnnouncing, NothingWithoutGrantsOrKey) {
  for (int i = 0; i < 2; ++i) {
    Config c = config();
    if (i == 0) c.grants = nullptr;
    if (i == 1) c.mac_key.reset();
    Agent agent(std::move(c));
    auto ctx = Context::background().child();
    std::thread th([&] { agent.run(ctx); });
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
    th.join();
  }
  EXPECT_EQ(records(), 0u);
}

TEST(PrivatePublish, RunsDnsSdWithTheRecordAndAPlainEnvironment) {
  testing::FakePrograms fakes;
  testing::TempDir out;
  auto argv_file = out.path() / "argv";
  auto env_file = out.path() / "env";
  fakes.add("dns-sd", "printf '%s\\n' \"$@\" > " + argv_file.string() + ".tmp\nenv > " + env_file.string() +
                          "\nmv " + argv_file.string() + ".tmp " + argv_file.string() + "\nexec sleep 600\n");
  fakes.put_first();
  const auto bridge = proc::merge_env(proc::current_env(), {"TOLVO_KEY=pairing-secret", "LC_ALL=C"});

  auto rec = discovery::plan(key_of(7), kId, {owner(1)}, 8787, boost::asio::ip::make_address("192.168.1.20"),
                             kEpochStart + 10s, e2e::secure_random());
  ASSERT_TRUE(rec);
  auto args = private_args(*rec);
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9),
            (std::vector<std::string>{"dns-sd", "-P", rec->instance, "_tolvoprv._tcp", "local", "8787", rec->host,
                                      "192.168.1.20", "v=2"}));
  EXPECT_EQ(args[9], rec->txt[1]);

  auto ctx = Context::background().child();
  auto done = std::async(std::launch::async, [&] { return private_publish(ctx, *rec, bridge); });
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(argv_file); }, 10s));
  std::string seen = testing::read_file(argv_file);
  EXPECT_EQ(seen, fmt::format("{}\n", fmt::join(args.begin() + 1, args.end(), "\n")));
  std::string envs = testing::read_file(env_file);
  EXPECT_THAT(envs, ::testing::Not(::testing::HasSubstr("TOLVO_KEY")));
  EXPECT_THAT(envs, ::testing::HasSubstr("LC_ALL=C"));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  auto bad = *rec;
  bad.host = "annas-mac.local";
  auto st = private_publish(Context::background(), bad, bridge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "discovery: the host is not the instance's neutral name");
}

}  // namespace
}  // namespace tolvo::relay
