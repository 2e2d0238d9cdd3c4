#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/accounts/usage.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

TEST(AccountsListRead, BadRowsAndFieldsFallBackOneByOne) {
  auto l = AccountsList::read(json::parse(R"({
    "accounts": [{"provider": "claude"}, {"id": "a1", "kind": 7, "default": true, "isDefault": false,
                  "threads": "2", "made": "yes", "portable": true, "usage": {"meter": {"name": "5-hour"}}}],
    "chain": ["a1", 3], "autoSwitch": "on", "found": {"provider": "claude"}, "awsProfiles": null})"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->accounts.size(), 1u);
  const auto& a = l->accounts[0];
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.kind, "");
  EXPECT_TRUE(a.is_default);
  EXPECT_EQ(a.threads, 0);
  EXPECT_EQ(a.made, std::nullopt);
  EXPECT_TRUE(a.portable);
  ASSERT_TRUE(a.usage);  // a headline whose meter is refused keeps the rest
  EXPECT_FALSE(a.usage->meter);
  EXPECT_EQ(l->chain, std::vector<std::string>{"a1"});
  EXPECT_FALSE(l->auto_switch);
  EXPECT_TRUE(l->found.empty());
  EXPECT_TRUE(l->aws_profiles.empty());

  EXPECT_FALSE(AccountsList::read(json::array()));
  EXPECT_TRUE(AccountsList::read(json::object()));
}

TEST(AccountsListRead, FoundLoginsNeedAProviderAndAHomeOrTheDefault) {
  auto l = AccountsList::read(json::parse(R"({"found": [
    {"provider": "claude", "home": ""}, {"home": "/h/x"}, {"provider": "codex", "default": true},
    {"provider": "claude", "default": true, "home": "/h/.claude", "signedIn": true},
    {"provider": "gemini", "home": "/h/g"}]})"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->found.size(), 3u);
  EXPECT_EQ(l->found[0].id(), "codex|default");
  EXPECT_EQ(l->found[0].adopt_home(), "default");
  EXPECT_EQ(l->found[1].id(), "claude|default");
  EXPECT_TRUE(l->found[1].signed_in);
  EXPECT_EQ(l->found[2].id(), "gemini|/h/g");
  EXPECT_EQ(l->found[2].adopt_home(), "/h/g");
  auto refused = FoundLogin::read(json::parse(R"({"provider": "claude"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a found login names no home");
}

TEST(CompanionAccount, KindsAndBedrockKeys) {
  struct Case {
    const char* row;
    bool login, token, bedrock, keyed;
  };
  const Case cases[] = {
      {R"({"id":"x"})", true, false, false, false},
      {R"({"id":"x","kind":"APIKEY"})", true, false, false, false},
      {R"({"id":"x","kind":"Token"})", true, false, false, false},
      {R"({"id":"x","kind":"apikey"})", false, false, false, false},
      {R"({"id":"x","kind":"token"})", false, true, false, false},
      {R"({"id":"x","kind":"bedrock"})", false, false, true, true},
      {R"({"id":"x","kind":"bedrock","bedrock":{"auth":"profile","region":"us-east-1"}})", false, false, true, false},
      {R"({"id":"x","kind":"bedrock","bedrock":{"auth":3}})", false, false, true, true},
  };
  for (const auto& c : cases) {
    auto a = CompanionAccount::read(json::parse(c.row));
    ASSERT_TRUE(a) << c.row;
    EXPECT_EQ(a->is_login(), c.login) << c.row;
    EXPECT_EQ(a->is_token(), c.token) << c.row;
    EXPECT_EQ(a->is_bedrock(), c.bedrock) << c.row;
    EXPECT_EQ(a->bedrock_keyed(), c.keyed) << c.row;
  }
  auto a = CompanionAccount::read(json::parse(R"({"id":"x","bedrock":{"auth":3,"region":"eu-west-1"}})"));
  ASSERT_TRUE(a && a->bedrock);
  EXPECT_EQ(*a->bedrock, (CompanionBedrock{"eu-west-1", "", "", ""}));
}

TEST(AccountProvider, NamesSymbolsAndMarks) {
  EXPECT_EQ(AccountProvider::name("CLAUDE"), "Claude");
  EXPECT_EQ(AccountProvider::name(""), "Agent");
  EXPECT_EQ(AccountProvider::name("aider"), "Aider");
  EXPECT_EQ(AccountProvider::symbol("Codex"), "chevron.left.forwardslash.chevron.right");
  EXPECT_EQ(AccountProvider::symbol("aider"), "person.crop.circle");
  EXPECT_EQ(AccountProvider::mark("gemini", "bedrock"), "mark-bedrock");
  EXPECT_EQ(AccountProvider::mark("aider", "login"), std::nullopt);
  EXPECT_EQ(AccountProvider::mark("Grok", "login"), "mark-grok");
  EXPECT_EQ(AccountProvider::from("Claude"), std::nullopt);
  ASSERT_EQ(AccountProvider::all_cases().size(), 5u);
  EXPECT_FALSE(AccountProvider::from("cursor")->takes_new_login());
  EXPECT_EQ(AccountProvider::from("cursor")->default_home(), "Cursor's own sign-in");
}

TEST(PortableToken, AnswersAreStrict) {
  auto failed = PortableToken::Answer::read(json::parse(R"({"state":"failed","message":"  \n"})"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failed(), "No token was made. Try again.");
  auto worded = PortableToken::Answer::read(json::parse(R"({"state":"failed","message":" Denied. "})"));
  EXPECT_EQ(worded->failed(), "Denied.");
  auto none = PortableToken::Answer::read(json::parse(R"({"state":"none","message":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->is_ready() || none->is_waiting() || none->failed());
  EXPECT_FALSE(PortableToken::Answer::read(json::parse(R"({"state":"ready","message":5})")));
  EXPECT_FALSE(PortableToken::Answer::read(json::parse(R"({"message":"x"})")));

  CompanionAccount claude{.id = "a", .provider = "claude", .kind = "login"};
  EXPECT_TRUE(PortableToken::applies(claude));
  claude.kind = "";
  EXPECT_FALSE(PortableToken::applies(claude));
}

TEST(CreatedAccount, WrappedOrBare) {
  auto wrapped = CreatedAccount::read(json::parse(R"({"account":{"id":"n1","label":"Work"}})"));
  auto bare = CreatedAccount::read(json::parse(R"({"id":"n1","label":"Work"})"));
  ASSERT_TRUE(wrapped && bare);
  EXPECT_EQ(wrapped->account, bare->account);
  EXPECT_FALSE(CreatedAccount::read(json::parse(R"({"account":{"label":"x"}})")));
  EXPECT_FALSE(CreatedAccount::read(json::parse(R"("n1")")));
}

TEST(UsageListRead, EntriesMetersDaysAndTallies) {
  EXPECT_FALSE(UsageList::read(json::array()));
  auto empty = UsageList::read(json::parse(R"({"accounts": 3})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->accounts.empty() && empty->defaults.empty());

  auto l = UsageList::read(json::parse(R"({
    "accounts": [{"id": "a", "plan": " pro ", "meters": [{"name": "5-hour"}, {"usedPercent": "9"}, {"usedPercent": 40}],
                  "days": [{"day": "2026-12-14", "turns": 3, "costUSD": -1}, {"turns": 1}],
                  "tallies": [{"span": "24 h", "model": ""}, {"span": "7 days", "model": "m1"},
                              {"span": "24 h", "name": ""}, {"model": "m"}],
                  "week": {"turns": 2.5, "tokens": -4}},
                 {"id": " a ", "provider": "x"}, {"id": "  "}, {"id": "b"}],
    "defaults": [{"id": "a", "provider": "claude"}]})"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->accounts.size(), 2u);
  const auto& a = l->accounts[0];
  EXPECT_EQ(a.kind, "login");
  EXPECT_EQ(a.provider, "");
  EXPECT_EQ(a.plan, "pro");
  ASSERT_EQ(a.meters.size(), 1u);
  EXPECT_EQ(a.meters[0], (PlanMeter{"", 40, std::nullopt}));
  ASSERT_EQ(a.days.size(), 1u);
  EXPECT_EQ(a.days[0].counts, (UsageCounts{3, 0, std::nullopt, 0, 0}));
  ASSERT_EQ(a.tallies.size(), 3u);
  EXPECT_EQ(a.tallies[0].model, std::nullopt);
  EXPECT_EQ(a.tallies[0].name, "All models");
  EXPECT_EQ(a.tallies[1].name, "m1");
  EXPECT_EQ(a.tallies[2].name, "");
  EXPECT_EQ(a.week, UsageCounts{});
  EXPECT_EQ(l->accounts[1].id, "b");
  EXPECT_EQ(l->usage("a")->provider, "");  // accounts before defaults
  ASSERT_EQ(l->defaults.size(), 1u);
  EXPECT_EQ(l->usage("zz"), nullptr);
  EXPECT_EQ(UsageList::path(true), "/companion/accounts/usage?fresh=1");
}

TEST(LoginUsage, LimitsNewestFirstAndTheDayTally) {
  auto u = LoginUsage::read(json::parse(R"({"id": "a", "days": [
      {"day": "2026-12-14", "limits": [{"at": "2026-12-14T09:00:00Z"}, {"at": "soon"}, {"at": ""}]},
      {"day": "2026-12-13", "limits": [{"at": "2026-12-14T08:00:00Z"}, {"at": "2026-12-14T10:00:00Z", "text": "hit"}]}],
    "tallies": [{"span": "24 h", "model": "m"}, {"span": "7 days"}, {"span": "24 h", "inputTokens": 5}]})"));
  ASSERT_TRUE(u);
  std::vector<std::string> at;
  for (const auto& h : u->limits()) at.push_back(h.at);
  EXPECT_EQ(at, (std::vector<std::string>{"2026-12-14T10:00:00Z", "2026-12-14T09:00:00Z", "2026-12-14T08:00:00Z", "soon"}));
  ASSERT_TRUE(u->day_tally());
  EXPECT_EQ(u->day_tally()->input_tokens, 5);
  EXPECT_EQ(u->tallies_of("24 h").size(), 2u);

  struct Counts {
    UsageCounts c;
    bool empty;
  };
  const Counts counts[] = {{{0, 0, 0.0, 0, 0}, true}, {{0, 0, 0.01, 0, 0}, false}, {{0, 0, std::nullopt, 0, 5}, true},
                           {{1, 0, std::nullopt, 0, 0}, false}};
  for (const auto& c : counts) EXPECT_EQ(c.c.is_empty(), c.empty);
}

TEST(AccountHeadline, ARefusedMeterLeavesTheRest) {
  auto h = AccountHeadline::read(json::parse(
      R"({"meter": {"name": "x"}, "tally": {"span": "24 h"}, "note": " n ", "checked": " t ", "week": {"turns": 2}})"));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->meter);
  ASSERT_TRUE(h->tally);
  EXPECT_EQ(h->note, "n");
  EXPECT_EQ(h->checked, " t ");
  EXPECT_EQ(h->week.turns, 2);
}

}  // namespace
}  // namespace tolvo::companion
