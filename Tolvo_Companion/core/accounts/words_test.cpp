#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/account_words.hpp"

namespace tolvo::companion {
namespace {

Time at(std::string_view text) { return timefmt::parse_rfc3339(text).value(); }

TEST(AccountHome, TildeAndLines) {
  const std::tuple<const char*, const char*, const char*> tildes[] = {
      {"/Users/me", "/Users/me/", "~"},
      {"/Users/meta/x", "/Users/me", "/Users/meta/x"},
      {"/Users/me/.codex", "/Users/me", "~/.codex"},
      {"/Users/me/.codex", "", "/Users/me/.codex"},
      {"/Users/me/.codex", "/", "/Users/me/.codex"},
  };
  for (auto [path, home, want] : tildes) EXPECT_EQ(AccountHome::tilde(path, home), want) << path << " " << home;

  CompanionAccount a{.id = "a", .provider = "claude"};
  EXPECT_EQ(AccountHome::line(a, "/Users/me"), "Default login (~/.claude)");
  a.is_default = true;
  a.home = "/Users/me/.claude";
  EXPECT_EQ(AccountHome::line(a, "/Users/me"), "Default login (~/.claude)");
  a.is_default = false;
  a.home = "/Users/me/work";
  EXPECT_EQ(AccountHome::line(a, "/Users/me"), "~/work");
  EXPECT_EQ(AccountHome::line(CompanionAccount{.id = "b", .provider = "aider"}, "/Users/me"),
            "Default login (the CLI's own)");
  EXPECT_EQ(AccountHome::line(FoundLogin{"cursor", "", true, false}, "/Users/me"),
            "Default login (Cursor's own sign-in)");
  EXPECT_EQ(AccountHome::line(FoundLogin{"codex", "/Users/me/c2", false, false}, "/Users/me"), "~/c2");

  const std::tuple<std::optional<std::string>, const char*> folders[] = {
      {std::nullopt, "/fallback"},     {"", "/fallback"},           {"~/x/../y/", "/Users/me/y"},
      {"/a//b/./c/", "/a/b/c"},        {"~", "/Users/me"},          {"~other/x", "~other/x"},
  };
  for (const auto& [setting, want] : folders)
    EXPECT_EQ(AccountHome::bridge_folder(setting, "/Users/me", "/fallback"), want) << setting.value_or("(none)");

  const std::string folder = "/Users/me/Library/Application Support/Tolvo/accounts";
  EXPECT_TRUE(AccountHome::made({.id = "x", .home = folder + "/x"}, folder));
  EXPECT_FALSE(AccountHome::made({.id = "x", .home = folder + "x"}, folder));
  EXPECT_FALSE(AccountHome::made({.id = "x", .is_default = true, .home = folder + "/x"}, folder));
  EXPECT_FALSE(AccountHome::made({.id = "x", .home = folder + "/x", .made = false}, folder));
}

TEST(AccountWords, KindsPositionsButtons) {
  CompanionAccount rock{.id = "r", .provider = "claude", .kind = "bedrock",
                        .bedrock = CompanionBedrock{" us-east-1 ", " ", "keys", ""}};
  EXPECT_EQ(AccountWords::kind_line(rock), "Amazon Bedrock \u00b7 us-east-1");
  EXPECT_EQ(AccountWords::bedrock_model(rock), "Model: Claude Code's default");
  EXPECT_EQ(AccountWords::detail(rock, {"x", "r", "r"}), "Claude \u00b7 Amazon Bedrock \u00b7 us-east-1 \u00b7 Fallback 2");
  EXPECT_EQ(AccountWords::key_button(rock), "Replace access keys\u2026");
  rock.status = "missing_key";
  EXPECT_EQ(AccountWords::key_button(rock), "Add access keys\u2026");
  CompanionAccount key{.id = "k", .kind = "apikey", .status = "missing_key"};
  EXPECT_EQ(AccountWords::key_button(key), "Add key\u2026");
  EXPECT_EQ(AccountWords::bedrock_model(key), std::nullopt);
  EXPECT_EQ(AccountWords::position("k", {}), "Not in fallback");
  EXPECT_EQ(AccountWords::kind("tokens"), "Sign-in");
}

TEST(AccountWords, StatusLabels) {
  const Calendar ny{"America/New_York"};
  const Time now = at("2026-12-14T20:00:00Z");
  struct Case {
    std::string status;
    const char* until;
    const char* kind;
    std::string want;
  };
  const Case cases[] = {
      {"ready", "", "login", "Ready"},
      {"missing_key", "", "bedrock", "No AWS credentials yet"},
      {"missing_key", "", "apikey", "No key yet"},
      {"", "", "login", "Not checked yet"},
      {"limited", "never", "login", "Limited"},
      {"limited", "2026-12-14T22:15:00Z", "login", "Limited until 5:15 PM"},
      {"limited", "2026-12-16T22:15:00Z", "login", "Limited until Wed 5:15 PM"},
      {"not_checked_yet", "", "login", "Unknown status"},
      {"Needs_sign-in", "", "login", "Unknown status"},
      {"READY", "", "login", "Unknown status"},
      {"rate_limited", "", "login", "Rate limited"},
      {"___", "", "login", ""},
      {std::string(60, 'x'), "", "login", "X" + std::string(59, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountWords::status(c.status, c.until, c.kind, now, ny, "en_US"), c.want) << c.status;
  EXPECT_EQ(AccountWords::status(std::string(61, 'x'), "", "", now, ny, "en_US"), "X" + std::string(59, 'x') + "\u2026");
}

TEST(ReadinessWords, Details) {
  EXPECT_EQ(AccountWords::readiness_detail("not_installed", "grok", "login"), "Needs the Grok command on this Mac.");
  EXPECT_EQ(AccountWords::readiness_detail("not_installed", "codex", "login"), "Needs Node.js (npx) on this Mac.");
  EXPECT_EQ(AccountWords::readiness_detail("not_installed", "", "login"), "Needs its command on this Mac.");
  EXPECT_EQ(AccountWords::readiness_detail("ready", "claude", "login"), std::nullopt);
  EXPECT_EQ(ReadinessWords::detail("needs_login", "claude", "", {ReadinessPlace::computer, "  studio \n"}),
            "Sign in on studio.");
  EXPECT_EQ(ReadinessWords::detail("missing_profile", "", "", {ReadinessPlace::computer, " "}),
            "That AWS profile is not on this computer.");
}

TEST(ReadinessFreshness, AgeBounds) {
  const Time now = at("2026-12-14T20:00:00Z");
  const std::pair<std::optional<std::string>, UsageFreshness> cases[] = {
      {"2026-12-14T19:55:00Z", UsageFreshness::fresh},
      {"2026-12-14T19:54:59Z", UsageFreshness::stale},
      {"2026-12-14T19:54:59.5Z", UsageFreshness::stale},
      {"2026-12-14T19:00:00Z", UsageFreshness::stale},
      {"2026-12-14T18:59:59Z", UsageFreshness::unknown},
      {"2026-12-14T20:00:01Z", UsageFreshness::unknown},
      {"2026-12-14 19:59:00Z", UsageFreshness::unknown},
      {"2026-12-14T21:59:00+02:00", UsageFreshness::fresh},
      {"", UsageFreshness::unknown},
      {std::nullopt, UsageFreshness::unknown},
  };
  for (const auto& [checked, want] : cases)
    EXPECT_EQ(ReadinessFreshness::freshness(checked, now), want) << checked.value_or("(none)");
}

TEST(AccountWords, Removal) {
  const std::string folder = "/Users/me/T/accounts";
  struct Case {
    CompanionAccount a;
    std::string want;
  };
  const Case cases[] = {
      {{.id = "t", .kind = "token", .threads = 3},
       "Forgets this account. Its token is deleted from the Keychain. 3 running threads use it; once it is removed, they "
       "cannot resume on it."},
      {{.id = "b", .kind = "bedrock", .bedrock = CompanionBedrock{"", "", "profile", "dev"}},
       "Forgets this account. The AWS profile stays in this Mac's AWS settings."},
      {{.id = "b", .kind = "bedrock"}, "Forgets this account. Its AWS credentials are deleted from the Keychain."},
      {{.id = "k", .kind = "apikey", .threads = 1},
       "Forgets this account. Its API key is deleted from the Keychain. A running thread uses it; once it is removed, "
       "that thread cannot resume on it."},
      {{.id = "l", .provider = "claude", .kind = "login", .home = folder + "/l", .portable = true},
       "Forgets this account. Its sign-in folder is deleted. Its token for other computers is deleted too."},
      {{.id = "l", .provider = "codex", .is_default = true},
       "Forgets this account. The login in Default login (~/.codex) stays on this Mac."},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountWords::removal(c.a, folder, "/Users/me"), c.want) << c.a.id;
}

}  // namespace
}  // namespace tolvo::companion
