#include <gtest/gtest.h>

#include "internal/accounts/test_text.hpp"

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/env.hpp"
#include "internal/accounts/signin.hpp"
#include "internal/accounts/text.hpp"

#include <random>

#include <re2/re2.h>

namespace tolvo::accounts {
namespace {

using testtext::repeat;

std::string refusal(const Error& e) {
  auto* inv = as_invalid(e);
  return inv ? inv->msg : "not invalid: " + e.message();
}

TEST(Labels, CleanLabelCountsCodePointsAndRefusesHiddenCharacters) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"  Work  ", "Work", true},
      {repeat("é", 40), repeat("é", 40), true},
      {repeat("漢", 40), repeat("漢", 40), true},
      {repeat("é", 41), repeat("é", 41), false},
      {"   ", "", false},
      {"\u3000Home\u00a0", "Home", true},
      {"a\u200db", "", false},
      {"soft\u00adhyphen", "", false},
      {"tab\there", "", false},
      {"bom\ufeff", "", false},
      {"c1\u0085x", "", false},
  };
  for (const auto& c : cases) {
    auto [out, ok] = clean_label(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(Records, IdsTitlesAndKeyedKinds) {
  EXPECT_TRUE(valid_id("0a1b2c3d"));
  for (auto bad : {"0A1B2C3D", "0a1b2c3", "0a1b2c3d4", "0a1b2c3g", ""}) EXPECT_FALSE(valid_id(bad)) << bad;
  EXPECT_EQ(title("cursor"), "Cursor");
  EXPECT_EQ(title("other"), "other");
  EXPECT_EQ(home_var("cursor"), "");
  EXPECT_EQ(key_var("gemini"), "GEMINI_API_KEY");
  EXPECT_EQ(kAuthVars.size(), 43u);

  Account profile{.kind = "bedrock", .bedrock = Bedrock{"us-east-1", "", "profile", "work"}};
  Account bare{.kind = "bedrock"};
  Account keys{.kind = "bedrock", .bedrock = Bedrock{"us-east-1", "", "keys", ""}};
  EXPECT_FALSE(profile.keyed());
  EXPECT_FALSE(bare.keyed());
  EXPECT_TRUE(keys.keyed());
  EXPECT_TRUE(Account{.kind = "token"}.keyed());
  EXPECT_FALSE(Account{.kind = "login"}.keyed());
}

TEST(Records, JsonKeepsKeyOrderAndLeavesOutEmptyOptionals) {
  Account a{"0a1b2c3d", "claude", "Work", "bedrock", "", false, "2026-01-02T03:04:05Z",
            Bedrock{"us-east-1", "", "apikey", ""}, false};
  EXPECT_EQ(to_json(a).dump(),
            R"({"id":"0a1b2c3d","provider":"claude","label":"Work","kind":"bedrock","home":"","made":false,)"
            R"("created":"2026-01-02T03:04:05Z","bedrock":{"region":"us-east-1","auth":"apikey"}})");
  Account back;
  ASSERT_TRUE(from_json(to_json(a), back));
  EXPECT_EQ(back, a);
  EXPECT_FALSE(from_json(nlohmann::ordered_json::parse(R"({"id":7})"), back));
}

TEST(Bedrock, CleanBedrockShapes) {
  struct Case {
    Bedrock in;
    std::string want;  // the refusal, or empty
    Bedrock out{};
  } cases[] = {
      {{" US-East-1 ", "", "apikey", ""}, "", {"us-east-1", "", "apikey", ""}},
      {{"us-gov-west-1", "", "keys", "work"}, "", {"us-gov-west-1", "", "keys", ""}},
      {{"us-isob-east-1", "", " profile ", "work"}, "", {"us-isob-east-1", "", "profile", "work"}},
      {{"us-east-100", "", "apikey", ""}, "Give the account a region, such as us-east-1."},
      {{"east-1", "", "apikey", ""}, "Give the account a region, such as us-east-1."},
      {{"us-east-1", repeat("m", 200), "apikey", ""}, "", {"us-east-1", repeat("m", 200), "apikey", ""}},
      {{"us-east-1", repeat("m", 201), "apikey", ""},
       "Give a model ID such as us.anthropic.claude-sonnet-4-5-20250929-v1:0, or leave it empty."},
      {{"us-east-1", ".model", "apikey", ""},
       "Give a model ID such as us.anthropic.claude-sonnet-4-5-20250929-v1:0, or leave it empty."},
      {{"us-east-1", "arn:aws:bedrock:us-east-1:1:x/y", "apikey", ""},
       "",
       {"us-east-1", "arn:aws:bedrock:us-east-1:1:x/y", "apikey", ""}},
      {{"us-east-1", "", "Profile", "work"}, "auth must be apikey, keys or profile."},
      {{"us-east-1", "", "profile", "-bad"}, "Pick an AWS profile by its name."},
  };
  for (const auto& c : cases) {
    auto got = clean_bedrock(c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in.region;
      EXPECT_EQ(refusal(got.error()), c.want);
    }
  }
  EXPECT_EQ(refusal(clean_bedrock(std::nullopt).error()), "Give the account a region, such as us-east-1.");
}

TEST(Bedrock, SecretsAndAccessKeys) {
  const std::string id16 = "AKIA" + repeat("B", 12);
  struct Case {
    std::string auth, key;
    AccessKeys keys;
    std::string want, refused;
  } cases[] = {
      {"apikey", "  abc\n", {}, "abc", ""},
      {"apikey", " ", {}, "", "The key is empty."},
      {"apikey", repeat("k", 4097), {}, "", "That key is too long."},
      {"apikey", "a b", {}, "", "A key is one line, with no spaces or control characters."},
      {"keys", "", {id16, "secret\n", ""}, R"({"accessKeyId":")" + id16 + R"(","secretAccessKey":"secret"})", ""},
      {"keys", "", {"AKIA" + repeat("B", 11), "s", ""}, "",
       "An access key ID is capital letters and digits, such as AKIA and 16 more."},
      {"keys", "", {"AKIA" + repeat("B", 11) + "b", "s", ""}, "",
       "An access key ID is capital letters and digits, such as AKIA and 16 more."},
      {"keys", "", {repeat("A", 128), "s", ""}, R"({"accessKeyId":")" + repeat("A", 128) + R"(","secretAccessKey":"s"})",
       ""},
      {"keys", "", {repeat("A", 129), "s", ""}, "",
       "An access key ID is capital letters and digits, such as AKIA and 16 more."},
      {"keys", "", {id16, "se cret", ""}, "", "Give the secret access key, on one line."},
      {"keys", "", {id16, "s", "to ken"}, "", "A session token is one line, with no spaces."},
      {"profile", "k", {}, "", "An AWS profile keeps its own credentials on this Mac."},
  };
  for (const auto& c : cases) {
    auto got = bedrock_secret(c.auth, c.key, c.keys);
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << c.auth << " " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(refusal(got.error()), c.refused);
    }
  }
  auto [k, ok] = parse_access_keys(R"({"accessKeyId":")" + id16 + R"(","secretAccessKey":"s","sessionToken":"t","x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(k.session_token, "t");
  EXPECT_FALSE(parse_access_keys("not json").second);
}

using Env = std::vector<std::string>;

TEST(Environment, StripAuthDropsCredentialsAndBridgeSecrets) {
  Runtime rt{.bridge_secrets = {"TOLVO_KEY", "PELK_MOBILE_KEY"}};
  Env in = {"PATH=/bin", "AWS_PROFILE", "aws_profile=x", "=odd", "TOLVO_KEY=k", "PELK_MOBILE_KEY=m",
            "CODEX_HOME=/h", "XDG_CONFIG_HOME=/x", "ANTHROPIC_DEFAULT_HAIKU_MODEL=h", "HOME=/home/u"};
  EXPECT_EQ(strip_auth(in, rt), (Env{"PATH=/bin", "aws_profile=x", "=odd", "XDG_CONFIG_HOME=/x", "HOME=/home/u"}));
  EXPECT_TRUE(strip_auth({}, rt).empty());
  // Whatever the runtime lists goes, not a fixed pair.
  Runtime more{.bridge_secrets = {"TOLVO_KEY", "PELK_MOBILE_KEY", "TOLVO_OTHER"}};
  EXPECT_EQ(strip_auth({"TOLVO_OTHER=x", "A=1"}, more), (Env{"A=1"}));
}

TEST(Environment, EnvByKindAndProvider) {
  Bedrock keys{"us-east-1", "m1", "keys", ""};
  const std::string id16 = "AKIA" + repeat("B", 12);
  const std::string secret = R"({"accessKeyId":")" + id16 + R"(","secretAccessKey":"s","sessionToken":"t"})";
  struct Case {
    Account a;
    std::string key;
    Env want;
  } cases[] = {
      {{.provider = "codex", .kind = "login", .home = "/h"}, "", {"CODEX_HOME=/h"}},
      {{.provider = "codex", .kind = "login"}, "", {}},
      {{.provider = "cursor", .kind = "login", .home = "/h"}, "", {}},
      {{.provider = "cursor", .kind = "apikey", .home = "/h"}, "", {"AGENT_CLI_CREDENTIAL_STORE=memory"}},
      {{.provider = "codex", .kind = "apikey", .home = "/h"}, "sk", {"OPENAI_API_KEY=sk", "CODEX_HOME=/h"}},
      {{.provider = "codex", .kind = "apikey", .home = "/h"}, "", {"CODEX_HOME=/h"}},
      {{.provider = "claude", .kind = "apikey", .home = "/h"}, "sk", {"ANTHROPIC_API_KEY=sk"}},
      {{.provider = "claude", .kind = "token", .home = "/h"}, "tok", {"CLAUDE_CODE_OAUTH_TOKEN=tok"}},
      {{.provider = "claude", .kind = "token"}, "", {}},
      {{.provider = "codex", .kind = "token"}, "tok", {}},
      {{.provider = "claude", .kind = "bedrock"}, "k", {}},
      {{.provider = "codex", .kind = "bedrock", .bedrock = keys}, secret, {}},
      {{.provider = "claude", .kind = "bedrock", .bedrock = keys},
       secret,
       {"CLAUDE_CODE_USE_BEDROCK=1", "AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=" + id16, "AWS_SECRET_ACCESS_KEY=s",
        "AWS_SESSION_TOKEN=t", "ANTHROPIC_MODEL=m1"}},
      {{.provider = "claude", .kind = "bedrock", .bedrock = keys},
       "garbled",
       {"CLAUDE_CODE_USE_BEDROCK=1", "AWS_REGION=us-east-1", "ANTHROPIC_MODEL=m1"}},
      {{.provider = "claude", .kind = "bedrock", .bedrock = Bedrock{"eu-west-1", "", "profile", ""}},
       "",
       {"CLAUDE_CODE_USE_BEDROCK=1", "AWS_REGION=eu-west-1", "AWS_PROFILE="}},
      {{.provider = "claude", .kind = "bedrock", .bedrock = Bedrock{"eu-west-1", "", "apikey", ""}},
       "bk",
       {"CLAUDE_CODE_USE_BEDROCK=1", "AWS_REGION=eu-west-1", "AWS_BEARER_TOKEN_BEDROCK=bk"}},
      {{.provider = "codex", .kind = "other", .home = "/h"}, "k", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(env(c.a, c.key), c.want) << c.a.provider << " " << c.a.kind;
  EXPECT_EQ(home_env({.provider = "grok", .kind = "login", .home = "/g"}), (Env{"GROK_HOME=/g"}));
  EXPECT_TRUE(home_env({.provider = "grok", .kind = "apikey", .home = "/g"}).empty());
}

TEST(Environment, LoginCommands) {
  auto gemini = login({.provider = "gemini", .kind = "login", .home = "/g"});
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->argv, (Env{"gemini"}));
  EXPECT_EQ(gemini->env, (std::map<std::string, std::string>{{"GEMINI_CLI_HOME", "/g"}}));
  auto claude = login({.provider = "claude", .kind = "login"});
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->argv, (Env{"claude", "auth", "login"}));
  EXPECT_TRUE(claude->env.empty());
  auto cursor = login({.provider = "cursor", .kind = "login", .home = "/c"});
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(cursor->env.empty());

  struct Case {
    Account a;
    std::string refused;
  } cases[] = {
      {{.provider = "claude", .kind = "token"},
       "A copied Claude account signs in with its token. Copy it again from the computer it came from to renew it."},
      {{.provider = "codex", .kind = "apikey"}, "An API key account does not sign in. Give it a key instead."},
      {{.provider = "claude", .kind = "bedrock"},
       "An Amazon Bedrock account does not sign in here. It uses its AWS key, access keys or profile."},
      {{.provider = "Other", .kind = "login"}, "This computer does not know how to sign in to Other."},
  };
  for (const auto& c : cases) {
    auto got = login(c.a);
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal(got.error()), c.refused);
  }
}

TEST(SignIn, EscapesBecomeLineBreaks) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\x1b[1;32mgreen\x1b[0m b", "a\ngreen\n b"},
      {"\x1b[?25l\x1b[2 q\x1b[>4;1m", "\n\n\n"},              // private, intermediate, "<=>?" params
      {"x\x1b[12:3my", "x\x1b[12:3my"},                       // ':' is no parameter
      {"\x1b]8;;https://a.b\x07link\x1b]8;;\x1b\\", "\nlink\n"},  // OSC ended by BEL and by ST
      {"\x1b]0;title", "\n0;title"},                          // unended OSC: ESC ] alone
      {"\x1b]0;t\x1bx", "\n0;t\x1bx"},                        // ESC inside an OSC that ST does not end
      {"\x1b" "7\x1b" "M\x1b_\x1b[", "\x1b" "7\n\n\x1b["},     // two-byte escapes; "7" and "[" alone are none
      {"line\r\nnext\r", "line\n\nnext\n"},
      {"\x1b", "\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::without_escapes(c.in), c.want) << c.in;

  // Against the pattern the scanner replaces, on random mixes of escape bytes and text.
  static const RE2 escapes(R"((\x1b\[[0-9;?<=>]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|\r))");
  const std::string alphabet = "\x1b\x1b\x1b[[]]\\\x07\r\n;?0912: /@AZ_m~ax";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in(rng() % 24, ' ');
    for (char& ch : in) ch = alphabet[rng() % alphabet.size()];
    std::string want = in;
    RE2::GlobalReplace(&want, escapes, "\n");
    ASSERT_EQ(text::without_escapes(in), want) << ::testing::PrintToString(in);
  }
}

TEST(SignIn, FlowsAndTheirRefusals) {
  auto grok = sign_in_flow({.provider = "grok", .kind = "login"});
  ASSERT_TRUE(grok);
  EXPECT_EQ(grok->argv, (Env{"grok", "login", "--device-auth"}));
  ASSERT_TRUE(grok->code_after);
  for (auto text : {"Enter this code", "please CONFIRM THIS CODE:"}) EXPECT_TRUE(RE2::PartialMatch(text, *grok->code_after));
  EXPECT_FALSE(grok->paste);
  EXPECT_FALSE(grok->refused);
  auto gemini = sign_in_flow({.provider = "gemini", .kind = "login", .home = "/g"});
  ASSERT_TRUE(gemini);
  EXPECT_TRUE(gemini->paste);
  EXPECT_TRUE(RE2::PartialMatch("Failed to authenticate with code", *gemini->refused));

  for (auto kind : {"apikey", "token", "bedrock"}) {
    Account a{.provider = "claude", .kind = kind};
    auto flow = sign_in_flow(a);
    ASSERT_FALSE(flow);
    ASSERT_TRUE(as_no_sign_in(flow.error()));
    EXPECT_EQ(as_no_sign_in(flow.error())->msg, refusal(login(a).error()));
  }
  EXPECT_EQ(as_no_sign_in(sign_in_flow({.provider = "zed", .kind = "login"}).error())->msg,
            "This computer does not know how to sign in to zed.");
}

TEST(SignIn, EnvironmentOfALogin) {
  Runtime rt{.bridge_secrets = {"TOLVO_KEY"}};
  Env in = {"PATH=/bin", "TERM=dumb", "CI=1", "GITHUB_ACTIONS=true", "BROWSER=open", "CIRCLE=1", "TERMINAL=x",
            "ANTHROPIC_API_KEY=sk", "OPENAI_API_KEY=sk", "TOLVO_KEY=k"};
  EXPECT_EQ(sign_in_env({.provider = "claude", .kind = "login", .home = "/c"}, in, rt),
            (Env{"PATH=/bin", "CIRCLE=1", "TERMINAL=x", "CLAUDE_CONFIG_DIR=/c", "BROWSER=true", "NO_OPEN_BROWSER=1",
                 "TERM=xterm-256color"}));
  EXPECT_EQ(sign_in_env({.provider = "claude", .kind = "login"}, {}, rt),
            (Env{"BROWSER=true", "NO_OPEN_BROWSER=1", "TERM=xterm-256color"}));
  EXPECT_EQ(sign_in_env({.provider = "gemini", .kind = "apikey", .home = "/g"}, {"NO_BROWSER=false"}, rt),
            (Env{"BROWSER=true", "NO_OPEN_BROWSER=1", "TERM=xterm-256color", "NO_BROWSER=true",
                 "GEMINI_CLI_AUTH_OVERRIDE=oauth-personal"}));
}

}  // namespace
}  // namespace tolvo::accounts
