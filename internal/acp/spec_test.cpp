#include "internal/acp/spec.hpp"

#include <gtest/gtest.h>

namespace tolvo::acp {
namespace {

using V = std::vector<std::string>;

TEST(Spec, KnownAndFind) {
  auto all = known();
  ASSERT_EQ(all.size(), 5u);
  V names;
  for (const auto& s : all) {
    names.push_back(s.name);
    EXPECT_TRUE(s.env.empty() && s.unset.empty());
  }
  EXPECT_EQ(names, (V{"claude", "codex", "gemini", "grok", "cursor"}));
  EXPECT_EQ(all[3].command, (V{"grok", "agent", "stdio"}));

  all[0].command.clear();  // a caller's copy, not the table
  auto claude = find("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->command, (V{"npx", "-y", "@agentclientprotocol/claude-agent-acp"}));
  EXPECT_EQ(find("cursor")->command, (V{"cursor-agent", "acp"}));
  EXPECT_FALSE(find("Claude"));
  EXPECT_FALSE(find(""));
}

TEST(Spec, JsonHoldsOnlyNameAndCommand) {
  Spec s{"codex", {"npx", "-y", "x"}, {"OPENAI_API_KEY=sk-1"}, {"HOME"}};
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"name":"codex","command":["npx","-y","x"]})");
  Spec back = nlohmann::json::parse(j.dump()).get<Spec>();
  EXPECT_EQ(back.name, "codex");
  EXPECT_EQ(back.command, s.command);
  EXPECT_TRUE(back.env.empty());
}

TEST(Spec, SecretName) {
  for (const char* yes : {"--api-key", "GITHUB_TOKEN", "keyfile", "-Secret", "passwd", "X_CREDENTIALS", "Bearer", "cookie_jar"})
    EXPECT_TRUE(secret_name(yes)) << yes;
  for (const char* no : {"-y", "--model", "PATH", "", "--"}) EXPECT_FALSE(secret_name(no)) << no;
}

TEST(Spec, ShownCommand) {
  struct Case {
    V argv, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"claude"}, {"claude"}},
      {{"agent", "--api-key", "sk-1", "--model", "opus"}, {"agent", "--api-key", "<hidden>", "--model", "opus"}},
      {{"agent", "ACCESS_TOKEN=abc"}, {"agent", "ACCESS_TOKEN=<hidden>"}},
      {{"my-token-tool", "x"}, {"my-token-tool", "x"}},   // the program is never changed
      {{"KEY=prog", "--key=v"}, {"KEY=prog", "--key=<hidden>"}},
      {{"agent", "--token", "--verbose"}, {"agent", "--token", "--verbose"}},
      {{"agent", "--verbose", "--token"}, {"agent", "--verbose", "--token"}},  // nothing left to hide
      {{"agent", "--token", ""}, {"agent", "--token", "<hidden>"}},
      {{"agent", "--token", "a", "b"}, {"agent", "--token", "<hidden>", "b"}},
      {{"agent", "PATH=/usr/bin"}, {"agent", "PATH=/usr/bin"}},
      {{"agent", "--password=hunter2"}, {"agent", "--password=<hidden>"}},
      {{"agent", "--key", "--secret", "s"}, {"agent", "--key", "--secret", "<hidden>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_command(c.argv), c.want) << ::testing::PrintToString(c.argv);
}

TEST(Spec, EnvNames) {
  EXPECT_EQ(env_names({"A=1", "B=2", "A=3", "=x"}), (V{"A", "B"}));
  EXPECT_EQ(env_names({"FLAG", "X=a=b"}), (V{"FLAG", "X"}));
  EXPECT_TRUE(env_names({}).empty());
}

}  // namespace
}  // namespace tolvo::acp
