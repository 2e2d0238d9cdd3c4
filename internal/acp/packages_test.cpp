#include "internal/acp/packages.hpp"

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

using Strings = std::vector<std::string>;

TEST(Packages, NpxCommands) {
  struct Case {
    Strings command;
    std::optional<std::string> package;
    Strings args;
  } cases[] = {
      {{"npx", "-y", "@agentclientprotocol/codex-acp"}, "@agentclientprotocol/codex-acp", {}},
      {{"npx", "-y", "--yes", "@agentclientprotocol/claude-agent-acp", "--a", "b"},
       "@agentclientprotocol/claude-agent-acp",
       {"--a", "b"}},
      {{"/usr/local/bin/npx", "pkg"}, "pkg", {}},
      {{"npx"}, std::nullopt, {}},
      {{"npx", "-y"}, std::nullopt, {}},
      {{"npx", "-y", "pkg@1.2.3"}, std::nullopt, {}},
      {{"npx", "-y", "Pkg"}, std::nullopt, {}},
      {{"npx", "--quiet", "pkg"}, std::nullopt, {}},
      {{"npxx", "pkg"}, std::nullopt, {}},
      {{"node", "pkg"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto got = npx_package(c.command);
    ASSERT_EQ(got.has_value(), c.package.has_value()) << fmt::format("{}", fmt::join(c.command, " "));
    if (!got) continue;
    EXPECT_EQ(got->package, *c.package);
    EXPECT_EQ(got->args, c.args);
  }
}

TEST(Packages, NamesAndVersions) {
  EXPECT_TRUE(valid_package("@scope/name.x_y-z"));
  EXPECT_TRUE(valid_package(std::string(214, 'a')));
  EXPECT_FALSE(valid_package(std::string(215, 'a')));
  EXPECT_FALSE(valid_package("name\n"));
  EXPECT_FALSE(valid_package("@scope/"));
  EXPECT_FALSE(valid_package(".hidden"));
  EXPECT_FALSE(valid_package("a/b"));
  EXPECT_TRUE(valid_version("1.2.3-rc.1+build.5"));
  std::string long_version = "1.2.3-" + std::string(58, 'a');
  EXPECT_EQ(long_version.size(), 64u);
  EXPECT_TRUE(valid_version(long_version));
  EXPECT_FALSE(valid_version(long_version + "a"));
  EXPECT_FALSE(valid_version("1.2.3\n"));
  EXPECT_FALSE(valid_version("1.2"));
  EXPECT_FALSE(valid_version("v1.2.3"));

  EXPECT_EQ(copy_name("@agentclientprotocol/claude-agent-acp", "0.3.0"), "agentclientprotocol+claude-agent-acp@0.3.0");
  EXPECT_EQ(copy_name("plain", "1.0.0"), "plain@1.0.0");
}

TEST(Packages, VersionOrder) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.3", "1.10.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-beta.10", "1.0.0-beta.9", -1},  // whole texts, byte by byte
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.2.3.4", "1.2.0", 0},  // the third field reads "3.4" and counts 0
      {"2.0.0", "1.99.99", 1},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  auto v = split_version("1.2.3-rc.1+x-y");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 3);
  EXPECT_EQ(v.pre, "rc.1");
}

TEST(Packages, BinOf) {
  struct Case {
    const char* package;
    const char* bin;  // JSON, or nullptr for a missing "bin"
    std::string want;  // the path, or the failure
    bool ok;
  } cases[] = {
      {"@s/tool", R"("cli.js")", "cli.js", true},
      {"@s/tool", R"({"other": "x.js"})", "x.js", true},
      {"@s/tool", R"({"a": "a.js", "tool": "t.js"})", "t.js", true},
      {"tool", R"({"a": "a.js", "tool": "t.js"})", "t.js", true},
      {"@s/tool", R"({"a": "a.js", "b": "b.js"})", "the package has no bin of its name", false},
      {"@s/tool", nullptr, "the package has no bin", false},
      {"@s/tool", "null", "the package has no bin", false},
      {"@s/tool", R"("")", "the package has no bin", false},
      {"@s/tool", "{}", "the package has no bin", false},
      {"@s/tool", R"({"tool": 1})", "the package has no bin", false},
  };
  for (const auto& c : cases) {
    auto got = bin_of(c.package, c.bin ? nlohmann::json::parse(c.bin) : nlohmann::json());
    ASSERT_EQ(got.has_value(), c.ok) << (c.bin ? c.bin : "missing");
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(Packages, ReadCopy) {
  testing::TempDir tmp;
  auto pkg = tmp.path() / "node_modules" / "@s" / "tool";
  testing::write_file(pkg / "bin" / "cli.js", "");
  struct Case {
    std::string json;
    std::string failure;  // empty: read
  } cases[] = {
      {R"({"name":"@s/tool","version":"1.2.3","bin":"./bin/cli.js"})", ""},
      {R"({"name":"@S/tool","version":"1.2.3","bin":"bin/cli.js"})", "not the package asked for"},
      {R"({"name":"@s/tool","version":"latest","bin":"bin/cli.js"})", "not the package asked for"},
      {R"({"name":"@s/tool","version":"1.2.3","bin":"../tool/bin/cli.js"})", "the package's bin is not there"},
      {R"({"name":"@s/tool","version":"1.2.3","bin":"bin/gone.js"})", "the package's bin is not there"},
      {R"({"name":"@s/tool","version":"1.2.3","bin":"/etc/passwd"})", "the package's bin is not there"},
      {R"({"name":"@s/tool","version":"1.2.3"})", "the package has no bin"},
  };
  for (const auto& c : cases) {
    testing::write_file(pkg / "package.json", c.json);
    auto got = read_copy(tmp.path(), "@s/tool");
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->version, "1.2.3");
      EXPECT_EQ(got->script, (pkg / "bin" / "cli.js").string());
      EXPECT_EQ(got->root, tmp.path().string());
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
  EXPECT_FALSE(read_copy(tmp.path(), "absent").has_value());
}

}  // namespace
}  // namespace tolvo::acp
