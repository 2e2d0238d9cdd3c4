#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/command.hpp"
#include "Tolvo_Companion/core/accounts/form.hpp"
#include "Tolvo_Companion/core/accounts/order.hpp"
#include "Tolvo_Companion/core/accounts/refresh.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using Chain = FallbackOrder::Chain;

std::vector<CompanionAccount> accounts(std::initializer_list<const char*> ids) {
  std::vector<CompanionAccount> out;
  for (auto id : ids) out.push_back({.id = id});
  return out;
}
std::vector<std::string> ids(const std::vector<CompanionAccount>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.id);
  return out;
}

TEST(FallbackOrder, CleanIncludedExcluded) {
  auto as = accounts({"a", "b", "c"});
  Chain chain{"a", "gone", "a"};
  EXPECT_EQ(FallbackOrder::clean(chain, as), Chain{"a"});
  EXPECT_EQ(ids(FallbackOrder::included(chain, as)), Chain{"a"});
  EXPECT_EQ(ids(FallbackOrder::excluded(chain, as)), (Chain{"b", "c"}));
  EXPECT_TRUE(FallbackOrder::clean({}, as).empty());
  EXPECT_EQ(ids(FallbackOrder::excluded({}, as)), (Chain{"a", "b", "c"}));
}

TEST(FallbackOrder, MovedAndStepped) {
  const Chain three{"a", "b", "c"}, four{"a", "b", "c", "d"};
  struct Move {
    Chain chain;
    std::set<long> from;
    long to;
    Chain want;
  };
  const Move moves[] = {
      {three, {0}, 3, {"b", "c", "a"}},
      {three, {2}, 0, {"c", "a", "b"}},
      {four, {0, 2}, 1, {"a", "c", "b", "d"}},
      {three, {7}, 2, {"a", "b", "c"}},
      {three, {-1, 0}, 2, {"a", "b", "c"}},  // the invalid -1 lies below the target and still counts
      {three, {0}, 99, {"b", "c", "a"}},
  };
  for (const auto& m : moves) EXPECT_EQ(FallbackOrder::moved(m.chain, m.from, m.to), m.want) << m.to;

  struct Step {
    Chain chain;
    const char* id;
    long by;
    Chain want;
  };
  const Step steps[] = {
      {three, "a", -1, three},
      {three, "c", 1, three},
      {three, "x", 1, three},
      {three, "b", -1, {"b", "a", "c"}},
      {three, "b", 1, {"a", "c", "b"}},
      {{"a", "b", "a"}, "a", 1, {"b", "a", "a"}},
  };
  for (const auto& s : steps) EXPECT_EQ(FallbackOrder::stepped(s.chain, s.id, s.by), s.want) << s.id << s.by;

  EXPECT_EQ(FallbackOrder::including(three, "x", false), three);
  EXPECT_EQ(FallbackOrder::including(three, "a", true), (Chain{"b", "c", "a"}));
  EXPECT_EQ(FallbackOrder::including({"a", "b", "a"}, "a", false), Chain{"b"});
  EXPECT_EQ(FallbackOrder::body({}, false), json::parse(R"({"chain":[],"autoSwitch":false})"));
}

TEST(AccountLabel, CountsCharactersAReaderSees) {
  std::string forty(40, 'x'), emoji;
  for (int i = 0; i < 40; ++i) emoji += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(AccountLabel::clean("  " + forty + "\n"), forty);
  EXPECT_EQ(AccountLabel::clean(forty + "y"), std::nullopt);
  EXPECT_EQ(AccountLabel::clean(emoji), emoji);
  EXPECT_EQ(AccountLabel::clean(emoji + "\U0001F1E9\U0001F1EA"), std::nullopt);
  EXPECT_EQ(AccountLabel::clean(" \t "), std::nullopt);
}

TEST(BedrockFields, RegionsModelsAndSecrets) {
  const std::pair<const char*, std::optional<std::string>> regions[] = {
      {" US-East-1 ", "us-east-1"}, {"us-gov-west-1", "us-gov-west-1"}, {"us-isob-east-1", "us-isob-east-1"},
      {"use-east-1", std::nullopt}, {"us-east-100", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [text, want] : regions) EXPECT_EQ(BedrockFields::region(text), want) << text;

  const std::pair<std::string, std::optional<std::string>> models[] = {
      {"", ""},
      {" anthropic.claude-v2:1 ", "anthropic.claude-v2:1"},
      {"arn:aws:bedrock:us-east-1::x/[a]", "arn:aws:bedrock:us-east-1::x/[a]"},
      {".x", std::nullopt},
      {"-x", std::nullopt},
      {":x", std::nullopt},
      {"a b", std::nullopt},
      {std::string(201, 'a'), std::nullopt},
      {std::string(200, 'a'), std::string(200, 'a')},
  };
  for (const auto& [text, want] : models) EXPECT_EQ(BedrockFields::model(text), want) << text;

  const BedrockAuth keys{BedrockAuth::keys}, apikey{BedrockAuth::apikey}, profile{BedrockAuth::profile};
  EXPECT_EQ(BedrockFields::secret(keys, "", " id ", "s", "")->size(), 2u);
  EXPECT_EQ(BedrockFields::secret(keys, "", "id", "s", "  ")->size(), 2u);
  EXPECT_EQ(*BedrockFields::secret(keys, "", "id", "s", "t"),
            json::parse(R"({"accessKeyId":"id","secretAccessKey":"s","sessionToken":"t"})"));
  EXPECT_EQ(BedrockFields::secret(keys, "", "id", "", "t"), std::nullopt);
  EXPECT_EQ(BedrockFields::secret(apikey, " \n", "", "", ""), std::nullopt);
  EXPECT_EQ(*BedrockFields::secret(profile, "", "", "", ""), json::object());

  EXPECT_EQ(BedrockFields::list_body("us-east-1", profile, "", json::object()), std::nullopt);
  EXPECT_EQ(*BedrockFields::list_body("us-east-1", apikey, "", json{{"key", "k"}}),
            json::parse(R"({"region":"us-east-1","auth":"apikey","key":"k"})"));
  EXPECT_EQ(*BedrockFields::list_body("a1", "EU-west-3"), json::parse(R"({"account":"a1","region":"eu-west-3"})"));
  EXPECT_EQ(BedrockFields::list_body("", "eu-west-3"), std::nullopt);
  EXPECT_EQ(*BedrockFields::settings("eu-west-3", ""), json::parse(R"({"region":"eu-west-3","model":""})"));
  EXPECT_EQ(BedrockFields::settings("eu-west-3", "a b"), std::nullopt);
}

TEST(BedrockModels, ReadAndLabel) {
  auto m = BedrockModels::read(json::parse(R"({"models":[{"name":"x"},{"id":"","name":"y"},{"id":"m3"}]})"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->models.size(), 1u);
  EXPECT_EQ(m->label("m3"), "m3");
  EXPECT_EQ(m->label("other"), "other");
  EXPECT_EQ(BedrockModels{}.label(""), "Claude Code's default");
  EXPECT_TRUE(BedrockModels::read(json::parse(R"({"models":null})"))->models.empty());
  EXPECT_FALSE(BedrockModels::read(json::array()));
}

TEST(AccountForm, WaysPicksAndDrafts) {
  const std::vector<FoundLogin> found{{"codex", "/h/c", false, false},
                                      {"claude", "/h/a", false, true},
                                      {"claude", "/h/.claude", true, true}};
  auto claude = *AccountProvider::from("claude");
  auto f = AccountForm::adopting(claude, found);
  EXPECT_EQ(f.way.value, AccountForm::Way::found);
  EXPECT_EQ(f.found_id, "claude|default");
  EXPECT_EQ(f.label, "Claude");
  EXPECT_EQ(*f.draft(found, {}),
            json::parse(R"({"provider":"claude","label":"Claude","kind":"login","home":"default"})"));
  f.settle(found);
  EXPECT_EQ(f.found_id, "claude|/h/a");  // settle takes the first, default or not

  f.found_id = "codex|/h/c";  // a login of another provider
  EXPECT_EQ(f.draft(found, {}), std::nullopt);

  auto cursor = AccountForm::adopting(*AccountProvider::from("cursor"), found);
  EXPECT_EQ(cursor.way.value, AccountForm::Way::apikey);
  cursor.way = {AccountForm::Way::fresh};
  EXPECT_EQ(cursor.draft(found, {}), std::nullopt);

  auto codex = AccountForm::adopting(*AccountProvider::from("codex"), {});
  EXPECT_EQ(codex.way.value, AccountForm::Way::fresh);
  EXPECT_EQ(codex.draft({}, {})->at("home"), "");
  codex.way = {AccountForm::Way::bedrock};
  codex.region = "us-east-1";
  codex.key = "k";
  EXPECT_EQ(codex.draft({}, {}), std::nullopt);

  AccountForm key;
  key.way = {AccountForm::Way::apikey};
  key.label = "Work";
  key.key = " \n";
  EXPECT_EQ(key.draft({}, {}), std::nullopt);
  key.key = "sk-1";
  EXPECT_EQ(*key.draft({}, {}), json::parse(R"({"provider":"claude","label":"Work","kind":"apikey","home":""})"));
  key.label = std::string(41, 'l');
  EXPECT_EQ(key.draft({}, {}), std::nullopt);

  AccountForm rock;
  rock.way = {AccountForm::Way::bedrock};
  rock.label = "AWS";
  rock.region = "US-EAST-1";
  rock.bedrock_auth = {BedrockAuth::profile};
  rock.settle_profile({"dev", "prod"});
  EXPECT_EQ(rock.profile, "dev");
  EXPECT_EQ(*rock.draft({}, {"dev", "prod"}),
            json::parse(R"({"provider":"claude","label":"AWS","kind":"bedrock","region":"us-east-1","model":"",
                            "auth":"profile","profile":"dev"})"));
  EXPECT_EQ(rock.draft({}, {"prod"}), std::nullopt);
  rock.settle_profile({});
  EXPECT_EQ(rock.profile, "");

  rock.key = "k";
  rock.access_key_id = "i";
  rock.secret_access_key = "s";
  rock.session_token = "t";
  rock.clear_secrets();
  EXPECT_TRUE(rock.key.empty() && rock.access_key_id.empty() && rock.secret_access_key.empty() &&
              rock.session_token.empty());
}

TEST(ShellCommand, RefusesWhatMayNotRun) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> argv;
    Env env;
  };
  const Case refused[] = {
      {{}, {}},
      {{""}, {}},
      {{"-c", "x"}, {}},
      {{"A=B"}, {}},
      {{"claude", "a\nb"}, {}},
      {{"claude"}, {{"X", "a\tb"}}},
      {{"claude"}, {{"1X", "v"}}},
      {{"claude"}, {{"X-Y", "v"}}},
      {{"claude"}, {{"", "v"}}},
      {{"claude"}, {{"\u00c9", "v"}}},
      {{"claude\x7f"}, {}},
      {{"claude", "\x1b[2J"}, {}},
  };
  for (const auto& c : refused) EXPECT_EQ(ShellCommand::line(c.argv, c.env), std::nullopt) << ::testing::PrintToString(c.argv);

  EXPECT_EQ(ShellCommand::line({"claude"}, {}), "env 'claude'");
  EXPECT_EQ(ShellCommand::line({"tool", "sign in"}, {{"CONFIG_DIR", "/tmp/x y"}}), "env CONFIG_DIR='/tmp/x y' 'tool' 'sign in'");
  EXPECT_EQ(ShellCommand::line({"claude", "it's $HOME", "`id`"}, {}), "env 'claude' 'it'\\''s $HOME' '`id`'");
  EXPECT_EQ(ShellCommand::line({"t"}, {{"b", "1"}, {"A", "2"}, {"_C", "3"}}), "env A='2' _C='3' b='1' 't'");
  EXPECT_EQ(ShellCommand::line({"t", "caf\u00e9 \u0085"}, {}), "env 't' 'caf\u00e9 \u0085'");  // C1 is no control here
  EXPECT_EQ(ShellCommand::quote(""), "''");
  EXPECT_EQ(ShellCommand::quote("a'b"), "'a'\\''b'");

  EXPECT_EQ(AppleScriptText::terminal("a\\b \"c\""),
            "tell application \"Terminal\"\n\tdo script \"a\\\\b \\\"c\\\"\"\n\tactivate\nend tell");
  EXPECT_EQ(SignInWords::failed_exit("execution error: Not authorized (-1743)"), SignInWords::kRefusedAutomation);
  EXPECT_EQ(SignInWords::failed_exit("boom"), SignInWords::kNotOpened);
}

TEST(LoginCommand, DecodesAndFits) {
  auto c = LoginCommand::read(json::parse(R"({"argv":["claude","/login"]})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->env.empty());
  EXPECT_FALSE(LoginCommand::read(json::parse(R"({"env":{}})")));
  EXPECT_FALSE(LoginCommand::read(json::parse(R"({"argv":["a",1]})")));
  EXPECT_FALSE(LoginCommand::read(json::parse(R"({"argv":["a"],"env":{"X":1}})")));

  CompanionAccount own{.id = "a", .home = "/h/own"};
  EXPECT_FALSE(c->fits(own));
  own.is_default = true;
  EXPECT_TRUE(c->fits(own));
  own.is_default = false;
  c->env["CLAUDE_CONFIG_DIR"] = "/h/own";
  EXPECT_TRUE(c->fits(own));
}

TEST(RefreshPlan, Transitions) {
  using A = RefreshPlan::Action;
  RefreshPlan p;
  EXPECT_EQ(p.request(false), (A{A::start, false, 1}));
  EXPECT_EQ(p.request(false).what, A::join_running);
  EXPECT_EQ(p.request(false).what, A::join_running);
  EXPECT_EQ(p.request(true).what, A::queue_fresh);
  EXPECT_EQ(p.request(true).what, A::already_queued);
  EXPECT_EQ(p.finished(1), (A{A::start, true, 2}));
  EXPECT_EQ(p.finished(1), std::nullopt);  // a late end of an older run
  EXPECT_EQ(p.running, 2);
  EXPECT_EQ(p.finished(2), std::nullopt);
  EXPECT_EQ(p, (RefreshPlan{2, std::nullopt, false}));

  p.request(true);
  p.request(true);
  p.cancel();
  EXPECT_EQ(p, (RefreshPlan{3, std::nullopt, false}));
  EXPECT_EQ(p.request(false), (A{A::start, false, 4}));
  EXPECT_EQ(p.finished(3), std::nullopt);
  EXPECT_EQ(p.running, 4);
}

TEST(AccountsRefresh, GenerationsGuardTheAnswers) {
  using S = UsageReadStep;
  AccountsRefresh r;
  EXPECT_FALSE(r.accepts(0));
  EXPECT_EQ(r.request_usage(false, 0).what, S::refused);
  auto g1 = r.current_generation();
  EXPECT_EQ(g1, 1);
  EXPECT_EQ(r.request_usage(false, g1), (S{S::start, false, 1, 1}));
  EXPECT_TRUE(r.usage_busy());
  EXPECT_EQ(r.request_usage(false, g1).what, S::joined);

  // A wish of a newer generation never joins the older run: one fresh run waits behind it.
  auto g2 = r.begin_pair();
  EXPECT_EQ(r.request_usage(false, g2).what, S::queued);
  EXPECT_EQ(r.request_usage(true, g2).what, S::queued);
  EXPECT_EQ(r.usage_finished(1), (S{S::start, true, 2, 2}));
  EXPECT_EQ(r.usage_finished(2).what, S::idle);
  EXPECT_FALSE(r.usage_busy());

  // Closing: the run in flight ends idle and its answer is refused.
  auto step = r.request_usage(true, g2);
  r.cancel();
  EXPECT_FALSE(r.accepts(step.generation));
  EXPECT_EQ(r.usage_finished(step.run).what, S::idle);
  EXPECT_EQ(r.request_usage(false, r.generation.current).what, S::refused);

  // The owner gone with a queued run: the queue is cleared.
  AccountsRefresh o;
  auto g = o.begin_pair();
  auto first = o.request_usage(false, g);
  EXPECT_EQ(o.request_usage(true, g).what, S::queued);
  o.owner_gone();
  EXPECT_EQ(o.usage_finished(first.run).what, S::idle);
  EXPECT_FALSE(o.reads.queued_fresh);
  EXPECT_FALSE(o.usage_busy());
}

}  // namespace
}  // namespace tolvo::companion
