#include <gtest/gtest.h>

#include "internal/httpapi/machine.hpp"

namespace tolvo::httpapi {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A daemon link that answers the ping as told; with signed_in set it also offers the sign-in
// question.
class StateDaemon : public daemon::Caller {
 public:
  std::optional<daemon::Failure> fails;
  int pings = 0;
  Result<json> call(const Context&, const json& req, const daemon::Opt& opt) override {
    EXPECT_EQ(req, (json{{"type", "ping"}}));
    EXPECT_EQ(opt.timeout, 5s);
    ++pings;
    if (fails) return fail(daemon::failure(*fails));
    return json{{"type", "pong"}};
  }
  daemon::Snapshot snapshot() override { return {}; }
};

class SignedDaemon : public StateDaemon, public daemon::SignIn {
 public:
  bool signed_in = true;
  std::pair<std::string, bool> call_sign_in(const Context&) override {
    return {signed_in ? "a@b" : "", signed_in};
  }
};

TEST(Machine, StateWords) {
  struct Case {
    const char* name;
    bool host;
    bool has_daemon;
    std::optional<daemon::Failure> fails;
    std::optional<bool> installed;
    std::optional<bool> signed_in;  // nullopt: no sign-in question
    std::string want;
  } cases[] = {
      {"host", true, true, std::nullopt, std::nullopt, true, "absent"},
      {"no link", false, false, std::nullopt, std::nullopt, std::nullopt, "closed"},
      {"up", false, true, std::nullopt, std::nullopt, true, "up"},
      {"signed out", false, true, std::nullopt, std::nullopt, false, "signed-out"},
      {"no question", false, true, std::nullopt, std::nullopt, std::nullopt, "up"},
      {"quit, installed", false, true, daemon::Failure{"pelk_quit", "", false, ""}, true, true, "closed"},
      {"quit, no hook", false, true, daemon::Failure{"pelk_quit", "", false, ""}, std::nullopt, true, "closed"},
      {"quit, not installed", false, true, daemon::Failure{"pelk_quit", "", false, ""}, false, true, "absent"},
      {"unreachable", false, true, daemon::Failure{"daemon_unreachable", "", false, ""}, false, true, "closed"},
      {"timeout", false, true, daemon::Failure{"timeout", "", true, ""}, std::nullopt, true, ""},
      {"refused", false, true, daemon::Failure{"unauthorized", "", true, ""}, std::nullopt, true, ""},
      {"no code", false, true, daemon::Failure{"", "x", true, ""}, std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    Machine::Deps d;
    d.host_mode = c.host;
    if (c.has_daemon) {
      std::shared_ptr<StateDaemon> link;
      if (c.signed_in) {
        auto s = std::make_shared<SignedDaemon>();
        s->signed_in = *c.signed_in;
        link = s;
      } else {
        link = std::make_shared<StateDaemon>();
      }
      link->fails = c.fails;
      d.daemon = link;
    }
    if (c.installed) d.pelk_installed = [v = *c.installed] { return v; };
    Machine m(d);
    EXPECT_EQ(m.pelk_state(Context::background()), c.want) << c.name;
  }
}

TEST(Machine, CachedWord) {
  auto link = std::make_shared<StateDaemon>();
  auto t = std::make_shared<Machine::Time>(std::chrono::system_clock::now());
  Machine m({.daemon = link, .clock = [t] { return *t; }});
  EXPECT_EQ(m.pelk_now(Context::background()), "up");
  *t += 4s;
  EXPECT_EQ(m.pelk_now(Context::background()), "up");
  EXPECT_EQ(link->pings, 1);
  *t += 2s;
  link->fails = daemon::Failure{"timeout", "", true, ""};
  EXPECT_EQ(m.pelk_now(Context::background()), "up");  // unknown keeps the last word
  EXPECT_EQ(link->pings, 2);
  link->fails = daemon::Failure{"daemon_unreachable", "", false, ""};
  EXPECT_EQ(m.pelk_now(Context::background()), "closed");  // the unknown answer did not renew the age
  EXPECT_EQ(link->pings, 3);

  auto quiet = std::make_shared<StateDaemon>();
  quiet->fails = daemon::Failure{"timeout", "", true, ""};
  Machine fresh({.daemon = quiet});
  EXPECT_EQ(fresh.pelk_now(Context::background()), "up");  // never empty
}

TEST(Machine, Object) {
  Machine bare({.version = "1.2.3"});
  EXPECT_EQ(bare.machine_object("up"), (json{{"name", "This Mac"}, {"version", "1.2.3"}, {"pelk", "up"}, {"remote", "local"}}));
  Machine host({.host_mode = true, .computer_name = [] { return std::string("   "); },
                .remote_state = [] { return std::string(); }, .screen = true});
  EXPECT_EQ(host.machine_object("up"),
            (json{{"name", "This Mac"}, {"version", ""}, {"pelk", "absent"}, {"remote", "local"}, {"screen", "off"}}));
  Machine mac({.computer_name = [] { return std::string(" Studio\n"); }, .remote_state = [] { return std::string("relay"); },
               .screen = true, .screen_on = [] { return true; }});
  json o = mac.machine_object("closed");
  EXPECT_EQ(o["name"], "Studio");
  EXPECT_EQ(o["remote"], "relay");
  EXPECT_EQ(o["pelk"], "closed");
  EXPECT_EQ(o["screen"], "on");
}

}  // namespace
}  // namespace tolvo::httpapi
