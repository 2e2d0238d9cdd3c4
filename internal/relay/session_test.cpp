#include <gtest/gtest.h>

#include "internal/relay/test_rig.hpp"

namespace tolvo::relay::test {
namespace {

TEST(Session, HelloThenLinksAndListThenPingPong) {
  Rig rig;
  rig.phones = {{std::string(64, '1'), "owner", false}, {std::string(64, '2'), "member", true},
                {"short", "member", false}};
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.urls().at(0), "ws://127.0.0.1:9/mac");
  auto hello = r->text("hello");
  EXPECT_EQ(hello.dump(), nlohmann::json({{"t", "hello"}, {"computerId", std::string(64, 'a')}, {"name", "Desk"},
                                          {"account", "acct-1"}, {"secret", kSecret}, {"caps", {"stream"}},
                                          {"version", "0.21.0"}})
                              .dump());
  // Only the phone that is not shared is linked; the list has both, in order.
  auto link = r->text("link");
  EXPECT_EQ(link["keyHash"], std::string(64, '1'));
  EXPECT_EQ(link["role"], "owner");
  auto sync = r->text("sync");
  EXPECT_EQ(sync["hashes"], nlohmann::json({std::string(64, '1'), std::string(64, '2')}));
  int links = 0;
  for (const auto& f : r->frames()) links += f["t"] == "link";
  EXPECT_EQ(links, 1);
  EXPECT_TRUE(testing::wait_until([&] { return rig.agent->state() == "up"; }, 2s));
  r->send({{"t", "ping"}, {"id", "x"}});
  EXPECT_EQ(r->text("pong").dump(), "{\"t\":\"pong\"}");
}

TEST(Session, LinksQueuedBeforeAFlushAreWrittenOnceEach) {
  Rig rig;
  rig.make();
  const std::string h(64, '3');
  rig.agent->link(h, "member");
  rig.agent->link(h, "member");
  rig.agent->link(h, "guest");
  rig.agent->link("too-short", "member");
  rig.agent->ended(h);
  rig.agent->unlink(std::string(64, '4'));
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->text("sync").is_null());
  std::vector<std::string> got;
  for (const auto& f : r->frames()) {
    if (f["t"] == "link" || f["t"] == "unlink") got.push_back(f.dump());
  }
  // Frames from more than one flush may land; each change appears exactly once.
  std::vector<std::string> want = {
      nlohmann::json({{"t", "link"}, {"keyHash", h}, {"role", "member"}}).dump(),
      nlohmann::json({{"t", "link"}, {"keyHash", h}, {"role", "guest"}}).dump(),
      nlohmann::json({{"t", "unlink"}, {"keyHash", h}, {"why", "ended"}}).dump(),
  };
  ASSERT_TRUE(testing::wait_until(
      [&] {
        got.clear();
        for (const auto& f : r->frames()) {
          if (f["t"] == "link" || f["t"] == "unlink") got.push_back(f.dump());
        }
        return got.size() >= 4;
      },
      2s));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[2], want[2]);
  EXPECT_EQ(got[3], nlohmann::json({{"t", "unlink"}, {"keyHash", std::string(64, '4')}}).dump());
}

TEST(Session, EmptyPhoneListIsAnEmptyArray) {
  Rig rig;
  rig.cfg.mac_key.reset();
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->text("hello").contains("caps"));
  EXPECT_EQ(r->text("sync").dump(), "{\"hashes\":[],\"t\":\"sync\"}");
}

// The loop's waits go through the sleep hook, so each refusal's wait and state show at once.
struct Waits {
  std::mutex mu;
  std::vector<std::pair<long, std::string>> seen;  // seconds, state word at the wait
  // Held here, not on the test's stack: the agent's tasks still call the hook while the rig
  // that outlives such a local ends them.
  std::atomic<Agent*> agent{nullptr};
};

TEST(Session, RefusalsAndBackOff) {
  struct Case {
    int code;
    std::string reason;
    std::string state;  // during the wait
    long wait;
    std::string logged;
  };
  const Case cases[] = {
      {1008, "group full", "full", 60, "result=full"},
      {1013, "busy", "limited", 60, "result=limited"},
      {1008, "group ful", "local", 1, "result=retry"},
      {1008, "Group full", "local", 1, "result=retry"},
      // No new identity (a phone knows this one): the link is not up during the wait.
      {1008, "bad hello", "local", 60, "result=\"bad hello\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig rig;
    rig.phones = {{std::string(64, '1'), "owner", false}};
    rig.cfg.make_account = true;
    rig.cfg.files.new_computer = [] { return Result<std::string>(std::string(64, 'b')); };
    auto waits = std::make_shared<Waits>();
    rig.cfg.sleep = [waits](const Context& ctx, std::chrono::steady_clock::duration d) {
      {
        std::lock_guard l(waits->mu);
        waits->seen.push_back(
            {std::chrono::duration_cast<std::chrono::seconds>(d).count(), waits->agent.load()->state()});
      }
      return !ctx.wait_for(std::min<std::chrono::steady_clock::duration>(d, 5ms));
    };
    rig.make();
    waits->agent = rig.agent.get();
    rig.start();
    auto r = rig.next();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->text("hello").is_null());
    ASSERT_TRUE(r->sock->close(Context::background(), c.code, c.reason));
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::lock_guard l(waits->mu);
          for (const auto& [s, w] : waits->seen) {
            if (s != 0 && s != 2) return true;
          }
          return false;
        },
        3s));
    {
      std::lock_guard l(waits->mu);
      for (const auto& [s, w] : waits->seen) {
        if (s == 0 || s == 2) continue;  // the phone watcher's ticks
        EXPECT_EQ(s, c.wait);
        EXPECT_EQ(w, c.state);
        break;
      }
    }
    EXPECT_TRUE(testing::wait_until([&] { return rig.log.text().find(c.logged) != std::string::npos; }, 2s))
        << rig.log.text();
  }
}

TEST(Session, BackOffDoublesToThirtyTwo) {
  Rig rig;
  std::mutex mu;
  std::vector<long> waits;
  rig.cfg.dial = [](const Context&, const std::string&) -> Result<std::shared_ptr<Socket>> {
    return fail("relay: nothing there");
  };
  rig.cfg.phones = nullptr;  // no watcher
  rig.cfg.sleep = [&](const Context& ctx, std::chrono::steady_clock::duration d) {
    std::lock_guard l(mu);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return !ctx.done() && waits.size() < 8;
  };
  rig.start();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard l(mu);
        return waits.size() >= 8;
      },
      3s));
  std::lock_guard l(mu);
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 7), (std::vector<long>{1, 2, 4, 8, 16, 32, 32}));
}

TEST(Session, FallbackOnlyWhenThePrimaryFailsAndABadPrimaryIsNotPassed) {
  Rig rig;
  rig.cfg.origin = "https://primary.invalid";
  rig.cfg.fallback = "https://second.invalid:8443/x?y";
  auto inner = rig.cfg.dial;
  rig.cfg.dial = [&, inner](const Context& ctx, const std::string& url) -> Result<std::shared_ptr<Socket>> {
    if (url.find("primary") != std::string::npos) return fail("relay: unreachable");
    return inner(ctx, url);
  };
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(rig.urls().back(), "wss://second.invalid:8443/mac");
  EXPECT_TRUE(testing::wait_until(
      [&] { return rig.log.text().find("result=\"fallback address\"") != std::string::npos; }, 2s));

  Rig bad;
  bad.cfg.origin = "http://example.com";
  bad.cfg.fallback = "http://127.0.0.1:9";
  std::atomic<int> long_waits{0};
  bad.cfg.sleep = [&](const Context& ctx, std::chrono::steady_clock::duration d) {
    if (d >= 60s) long_waits++;
    return !ctx.wait_for(5ms);
  };
  bad.start();
  EXPECT_TRUE(testing::wait_until([&] { return long_waits >= 2; }, 3s));
  EXPECT_TRUE(bad.urls().empty());
  EXPECT_TRUE(testing::wait_until([&] { return bad.agent->state() == "local"; }, testing::slack(2s)))
      << bad.agent->state();
  auto text = bad.log.text();
  auto first = text.find("result=\"unusable origin\"");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("why=\"relay origin must be https\""), std::string::npos) << text;
  EXPECT_EQ(text.find("unusable origin", first + 20), std::string::npos) << "logged once";
}

TEST(Session, UnsavedReSendsAfterGrowingDelays) {
  Rig rig;
  std::mutex mu;
  std::vector<long> delays;
  auto clock = std::make_shared<std::atomic<long>>(0);  // seconds
  rig.cfg.clock = [clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
  rig.cfg.sleep = [&](const Context& ctx, std::chrono::steady_clock::duration d) {
    long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s >= 10) {
      std::lock_guard l(mu);
      delays.push_back(s);
    }
    return !ctx.wait_for(std::min<std::chrono::steady_clock::duration>(d, 5ms));
  };
  rig.phones = {{std::string(64, '1'), "owner", false}};
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->text("sync").is_null());
  auto count = [&] {
    std::lock_guard l(mu);
    return delays.size();
  };
  for (int i = 0; i < 3; ++i) r->send({{"t", "unsaved"}, {"of", "sync"}});
  ASSERT_TRUE(testing::wait_until([&] { return count() >= 1; }, 2s));
  // The re-send links the phone again and writes the whole list.
  EXPECT_FALSE(r->text("link").is_null());
  EXPECT_FALSE(r->text("sync").is_null());
  clock->store(5);
  r->send({{"t", "unsaved"}, {"of", "unlink"}, {"keyHash", std::string(64, '9')}});
  ASSERT_TRUE(testing::wait_until([&] { return count() >= 2; }, 2s));
  EXPECT_EQ(r->text("unlink")["keyHash"], std::string(64, '9'));
  r->send({{"t", "unsaved"}, {"of", "unlink"}, {"keyHash", std::string(63, '9')}});
  clock->store(5 + 31 * 60);
  r->send({{"t", "unsaved"}, {"of", "link"}});
  ASSERT_TRUE(testing::wait_until([&] { return count() >= 3; }, 2s));
  std::lock_guard l(mu);
  EXPECT_EQ(delays, (std::vector<long>{10, 20, 10}));
}

TEST(Session, PushGoneTokensAreChecked) {
  Rig rig;
  std::mutex mu;
  std::vector<std::string> gone;
  rig.cfg.on_push_gone = [&](const std::string& t) {
    std::lock_guard l(mu);
    gone.push_back(t);
  };
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  const std::string good(32, 'a');
  for (const auto& t : {std::string(31, 'a'), std::string(201, 'a'), std::string(31, 'a') + "A", good}) {
    r->send({{"t", "push-gone"}, {"token", t}});
  }
  r->send({{"t", "ping"}});
  ASSERT_FALSE(r->text("pong").is_null());
  std::lock_guard l(mu);
  EXPECT_EQ(gone, std::vector<std::string>{good});
}

TEST(Origins, SocketAndBrowserAddresses) {
  struct Case {
    const char* origin;
    const char* socket;  // "" when refused
    const char* browser;
  };
  const Case cases[] = {
      {"https://relay.example", "wss://relay.example/mac", "https://relay.example/app/"},
      {"https://relay.example:8443/", "wss://relay.example:8443/mac", "https://relay.example:8443/app/"},
      {"https://u@relay.example/p?q=1#f", "wss://relay.example/mac", ""},
      {"https://relay.example/p", "wss://relay.example/mac", ""},
      {"https://relay.example?", "wss://relay.example/mac", ""},
      {"http://localhost:8080", "ws://localhost:8080/mac", ""},
      {"http://127.0.0.1:5", "ws://127.0.0.1:5/mac", ""},
      {"http://example.com", "", ""},
      {"ftp://relay.example", "", ""},
      {"not a url", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto s = socket_url(c.origin);
    EXPECT_EQ(s ? *s : std::string(), c.socket);
    EXPECT_EQ(browser_client_url(c.origin), c.browser);
  }
  EXPECT_EQ(socket_url("http://example.com").error().message(), "relay origin must be https");
}

TEST(HashKey, EmptyTextIsTheHashOfNoBytes) {
  EXPECT_EQ(hash_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(State, StartsOffOrLocalByTheSwitch) {
  for (bool on : {true, false}) {
    Config c;
    c.files.remote_on = [on] { return on; };
    Agent a(c);
    EXPECT_EQ(a.state(), on ? "local" : "off");
  }
}

}  // namespace
}  // namespace tolvo::relay::test

namespace tolvo::relay::test {
namespace {

TEST(Session, EndsWhenTheSwitchGoesOffOrTheNameChanges) {
  Rig rig;
  std::atomic<bool> on{true};
  auto name = std::make_shared<std::string>("Desk");
  std::mutex mu;
  rig.cfg.files.remote_on = [&] { return on.load(); };
  rig.cfg.name = [&mu, name] {
    std::lock_guard l(mu);
    return *name;
  };
  rig.cfg.timing.sync_every = 100ms;
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->text("hello")["name"], "Desk");
  {
    std::lock_guard l(mu);
    *name = "Study";
  }
  // The next connection follows at once, saying the new name.
  auto again = rig.next(1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text("hello")["name"], "Study");
  EXPECT_EQ(r->closed()->code, 1000);
  on = false;
  EXPECT_TRUE(testing::wait_until([&] { return rig.agent->state() == "off"; }, 2s)) << rig.agent->state();
  EXPECT_EQ(again->closed()->code, 1000);
}

TEST(Session, BadHelloMakesANewIdentityOnlyForAMacNoPhoneKnows) {
  Rig rig;
  rig.cfg.make_account = true;
  std::atomic<int> made{0};
  rig.cfg.files.new_computer = [&]() -> Result<std::string> {
    made++;
    return std::string(64, 'b');
  };
  rig.cfg.sleep = [](const Context& ctx, std::chrono::steady_clock::duration d) {
    return !ctx.wait_for(std::min<std::chrono::steady_clock::duration>(d, 5ms));
  };
  rig.start();
  auto first = rig.next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->text("hello").is_null());
  ASSERT_TRUE(first->sock->close(Context::background(), 1008, "bad hello"));
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(made.load(), 1);
  ASSERT_FALSE(second->text("hello").is_null());
  // Within 600 s of the first, no second identity.
  ASSERT_TRUE(second->sock->close(Context::background(), 1008, "bad hello"));
  ASSERT_TRUE(rig.next());
  EXPECT_EQ(made.load(), 1);
  EXPECT_NE(rig.log.text().find("new_id=bbbbbbbb"), std::string::npos) << rig.log.text();
}

}  // namespace
}  // namespace tolvo::relay::test

namespace tolvo::relay::test {
namespace {

TEST(Session, SendersWriteOnTheLiveConnectionOnly) {
  Rig rig;
  rig.make();
  notify::Push push{.token = std::string(64, 'a'), .env = "sandbox", .sealed = "c2VhbGVk", .collapse = "",
                    .category = "done"};
  EXPECT_FALSE(rig.agent->send_push(push));
  EXPECT_TRUE(rig.agent->send_pairbox(std::string(32, 'a'), "AAAA").error().is(ErrNotUp));
  rig.start();
  auto r = rig.next();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->text("sync").is_null());
  ASSERT_TRUE(testing::wait_until([&] { return rig.agent->live_computer() == std::string(64, 'a'); }, 2s));
  EXPECT_TRUE(rig.agent->send_push(push));
  EXPECT_EQ(r->text("push")["category"], "done");
  EXPECT_TRUE(rig.agent->send_activity(std::string(64, 'b'), "production", {{"needs", 2}}, 99));
  auto act = r->text("activity");
  EXPECT_EQ(act["computerId"], std::string(64, 'a'));
  EXPECT_EQ(act["state"]["needs"], 2);
  EXPECT_TRUE(rig.agent->send_pairbox(std::string(32, 'a'), "AAAA"));
  EXPECT_EQ(r->text("pairbox")["pairing"], std::string(32, 'a'));
}

}  // namespace
}  // namespace tolvo::relay::test
