// The relay's files through the real program: `tolvo identity`, the account a Mac makes when it
// serves, and a host waiting for the account the Mac gives it.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

proc::Output run_tolvo(const fs::path& dir, std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {tolvo_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inherit_env = false;
  spec.env = {"PATH=" + tolvo::testing::search_path(), "HOME=" + dir.string(), "TOLVO_DIR=" + dir.string()};
  auto out = proc::run(Context::background().with_timeout(20s), spec);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : proc::Output{};
}

bool hex64(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Identity, PrintsTheComputerItMakesOnce) {
  TempDir data("tolvo-identity");
  auto first = run_tolvo(data.path(), {"identity"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  ASSERT_TRUE(first.out.ends_with("}\n")) << first.out;
  auto line = nlohmann::ordered_json::parse(first.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << first.out;
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"computerId", "e2e", "name", "version"}));
  auto computer = nlohmann::json::parse(tolvo::testing::read_file(data.path() / "computer.json"), nullptr, false);
  EXPECT_EQ(line["computerId"], computer.value("id", "?"));
  EXPECT_TRUE(hex64(line["computerId"]));
  const std::string e2e = line["e2e"];
  EXPECT_EQ(e2e.size(), 44u);
  EXPECT_TRUE(e2e.ends_with("="));
  EXPECT_EQ(line["version"], "0.21.0");
  EXPECT_TRUE(fs::exists(data.path() / "e2e.json"));
  // The secret is for the relay only.
  EXPECT_EQ(first.out.find(computer.value("secret", "?")), std::string::npos);

  // The saved name wins; the identity stays.
  tolvo::testing::write_file(data.path() / "name.json", "{\"name\":\"Build \\\"box\\\"\"}");
  auto again = run_tolvo(data.path(), {"identity"});
  ASSERT_EQ(again.exit.code, 0) << again.err;
  auto line2 = nlohmann::json::parse(again.out, nullptr, false);
  EXPECT_EQ(line2["name"], "Build box");
  EXPECT_EQ(line2["computerId"], line["computerId"]);
  EXPECT_EQ(line2["e2e"], line["e2e"]);
}

TEST(Identity, ADamagedIdentityIsSetAsideAndAnUnreadableOneIsAFailure) {
  TempDir data("tolvo-identity");
  tolvo::testing::write_file(data.path() / "computer.json", "{\"id\":\"torn");
  auto made = run_tolvo(data.path(), {"identity"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  EXPECT_NE(made.err.find("damaged file set aside"), std::string::npos) << made.err;
  // The warning stays off the one line a reader parses.
  EXPECT_EQ(std::count(made.out.begin(), made.out.end(), '\n'), 1) << made.out;
  int aside = 0;
  for (const auto& e : fs::directory_iterator(data.path()))
    if (e.path().filename().string().starts_with("computer.json.damaged-")) {
      ++aside;
      EXPECT_EQ(tolvo::testing::read_file(e.path()), "{\"id\":\"torn");
    }
  EXPECT_EQ(aside, 1);

  TempDir other("tolvo-identity");
  fs::create_directories(other.path() / "computer.json");
  auto failed = run_tolvo(other.path(), {"identity"});
  EXPECT_EQ(failed.exit.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("relay: read the computer identity"), std::string::npos) << failed.err;
  EXPECT_TRUE(fs::is_directory(other.path() / "computer.json"));
}

TEST(ServeRelayFiles, AMacMakesItsAccountOnce) {
  TempDir data("tolvo-data");
  std::string account;
  for (int start = 0; start < 2; ++start) {
    auto b = Bridge::start({.dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    auto& br = **b;
    auto info = nlohmann::json::parse(tolvo::testing::read_file(data.path() / "account.json"), nullptr, false);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info.value("source", ""), "own");
    if (start == 0) account = info.value("account", "");
    EXPECT_EQ(info.value("account", ""), account);
    EXPECT_TRUE(hex64(account));
    br.signal(SIGTERM);
    ASSERT_TRUE(br.wait_exit(30s)) << br.out();
    EXPECT_EQ(br.out().find("result=\"account made\"") != std::string::npos, start == 0) << br.out();
  }
}

TEST(ServeRelayFiles, AHostWaitsForTheMacsAccount) {
  int port = free_port_pair();
  auto b = Bridge::start({.args = {"serve", "--host", "--addr", fmt::format("127.0.0.1:{}", port)}});
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;
  EXPECT_TRUE(br.wait_output("msg=\"host: no account, so the relay cannot be joined yet\"")) << br.out();
  EXPECT_FALSE(fs::exists(br.dir() / "account.json"));
  tolvo::testing::write_file(br.dir() / "account.json", "{\"account\":\"" + std::string(64, 'b') + "\",\"source\":\"own\"}");
  EXPECT_TRUE(br.wait_output("msg=\"host: account found, joining the relay\"", 10s)) << br.out();
  br.signal(SIGTERM);
  ASSERT_TRUE(br.wait_exit(30s)) << br.out();
}

}  // namespace
}  // namespace tolvo::test
