// The automatic switch's choices: which chain account a limited thread moves to, why it does
// not move, and the book of limits already tried.
#include <gtest/gtest.h>

#include "internal/httpapi/accounts/accounts.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;

accounts::Account acct(std::string id, std::string provider, std::string kind) {
  accounts::Account a;
  a.id = std::move(id);
  a.provider = std::move(provider);
  a.kind = std::move(kind);
  return a;
}

TEST(AutoSwitch, Candidates) {
  const std::vector<accounts::Account> all = {
      acct("a", "claude", "login"),  acct("b", "claude", "login"), acct("c", "claude", "apikey"),
      acct("d", "claude", "bedrock"), acct("e", "codex", "login"), acct("f", "claude", "token"),
      acct("g", "gemini", "apikey"),
  };
  std::map<std::string, std::string> ready;
  for (const auto& a : all) ready[a.id] = "ready";
  auto with = [&](std::map<std::string, std::string> changes) {
    auto m = ready;
    for (auto& [k, v] : changes) m[k] = v;
    return m;
  };
  const ThreadAccount on_a{"a", "claude", "login"}, own_claude{"", "claude", "login"};
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::map<std::string, std::string> statuses;
    ThreadAccount current;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a second login shares the plan's limit; a key does not", {"a", "b", "c"}, ready, on_a, "c"},
      {"a token of the same provider shares it too", {"f", "d"}, ready, on_a, "d"},
      {"another provider's login", {"b", "e"}, ready, on_a, "e"},
      {"only another account that needs its sign-in", {"a", "e"}, with({{"e", "needs_login"}}), on_a, std::nullopt},
      {"limited and keyless accounts are passed over", {"c", "g", "e"},
       with({{"c", "limited"}, {"g", "missing_key"}}), on_a, "e"},
      {"its own account, though ready, is skipped", {"a"}, ready, on_a, std::nullopt},
      {"an id that names no account", {"zz", "g"}, ready, on_a, "g"},
      {"the tool's own sign-in moves to a key", {"b", "c"}, ready, own_claude, "c"},
      {"an empty chain", {}, ready, on_a, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(switch_candidate(c.chain, all, c.statuses, c.current), c.want) << c.what;
  }
}

TEST(AutoSwitch, ReasonsInOrder) {
  const timefmt::Time now = timefmt::Time(std::chrono::seconds(1'800'000'000));
  acp::Limit limit{"Usage limit reached", std::nullopt, now, "error"};
  LimitFacts go{.has_store = true, .limit = limit, .known_agent = true, .account_found = true, .auto_switch = true,
                .started_by_role = "owner", .started = now - 1h, .now = now};
  auto with = [&](auto change) {
    LimitFacts f = go;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    LimitFacts facts;
    std::optional<std::string> before, after;
  };
  const Case cases[] = {
      {"moves", go, std::nullopt, std::nullopt},
      {"no store", with([](LimitFacts& f) { f.has_store = false; }), "no accounts", std::nullopt},
      {"no limit", with([](LimitFacts& f) { f.limit.reset(); }), "not limited", std::nullopt},
      {"only in the text", with([](LimitFacts& f) { f.limit->source = "message"; }),
       "the limit is only in the agent's text", std::nullopt},
      // The first failing test names the reason, though later ones fail too.
      {"text beats agent", with([](LimitFacts& f) { f.limit->source = "message"; f.known_agent = false; }),
       "the limit is only in the agent's text", std::nullopt},
      {"unknown agent", with([](LimitFacts& f) { f.known_agent = false; }), "not a known agent", std::nullopt},
      {"account gone", with([](LimitFacts& f) { f.account_found = false; }), "its account is gone", std::nullopt},
      {"switching off", with([](LimitFacts& f) { f.auto_switch = false; }), std::nullopt, "auto-switch is off"},
      {"a guest's thread", with([](LimitFacts& f) { f.started_by_role = "guest"; }), std::nullopt,
       "the owner did not start it"},
      {"went on", with([](LimitFacts& f) { f.continued_to = "x"; }), std::nullopt, "it went on elsewhere"},
      {"moved by itself 9 minutes ago",
       with([&](LimitFacts& f) { f.continued_why = "limit"; f.started = now - 9min; }), std::nullopt,
       "it moved on by itself too recently"},
      {"moved by itself 11 minutes ago",
       with([&](LimitFacts& f) { f.continued_why = "limit"; f.started = now - 11min; }), std::nullopt, std::nullopt},
      {"moved by hand 1 minute ago",
       with([&](LimitFacts& f) { f.continued_why = "switch"; f.started = now - 1min; }), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_switch_before_mark(c.facts), c.before) << c.what;
    if (!c.before) {
      EXPECT_EQ(no_switch_after_mark(c.facts), c.after) << c.what;
    }
  }
}

TEST(AutoSwitch, EachLimitIsTriedOnce) {
  Accounts g(Accounts::Deps{});
  const timefmt::Time seen = timefmt::Time(std::chrono::seconds(1'800'000'000));
  EXPECT_TRUE(g.first_try("t1", seen));
  EXPECT_FALSE(g.first_try("t1", seen));
  EXPECT_TRUE(g.first_try("t2", seen));
  // A refusal for a busy thread forgets the try, so the next report of that limit tries again.
  g.forget_try("t1", seen);
  EXPECT_TRUE(g.first_try("t1", seen));
  // Forgetting another limit's time leaves this one.
  g.forget_try("t1", seen - 1s);
  EXPECT_FALSE(g.first_try("t1", seen));
  EXPECT_TRUE(g.first_try("t1", seen + 1s));
}

}  // namespace
}  // namespace tolvo::httpapi
