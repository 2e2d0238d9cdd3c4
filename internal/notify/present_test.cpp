#include <gtest/gtest.h>

#include "internal/notify/notify.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::notify {
namespace {

using namespace std::chrono_literals;

std::string idle(std::string_view n) { return "    | |   \"HIDIdleTime\" = " + std::string(n) + "\n"; }
const std::string kUnlocked = "  \"IOConsoleUsers\" = ({\"CGSSessionScreenIsLocked\"=No})\n";
const std::string kLocked = "  \"IOConsoleUsers\" = ({\"CGSSessionScreenIsLocked\" = Yes})\n";

TEST(Present, JudgesTheTwoOutputs) {
  struct Case {
    std::string idle_out, root_out;
    bool want;
  } cases[] = {
      {idle("5000000000"), kUnlocked, true},
      {idle("119999999999"), kUnlocked, true},
      {idle("120000000000"), kUnlocked, false},
      {idle("5000000000"), kLocked, false},
      {idle("5000000000"), "\"CGSSessionScreenIsLocked\"=Yes", false},
      {"\"HIDIdleTime\" = x\n" + idle("5"), "", true},  // the first place with digits counts
      {idle("99999999999999999999"), "", false},
      {"\"HIDIdleTime\"=5\n", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(present(c.idle_out, c.root_out), c.want) << c.idle_out << c.root_out;
}

// ioreg from PATH, with only the environment it is given.
TEST(Present, RunsIoregFromPath) {
  testing::FakePrograms bin;
  testing::TempDir seen;
  testing::ScopedEnv env;
  env.set("TOLVO_TEST_SECRET", "do-not-pass");
  const std::string script = "env > '" + (seen.path() / "env").string() + "'\n"
                             "printf '%s\\n' \"$*\" >> '" + (seen.path() / "args").string() + "'\n"
                             "case \"$1\" in\n"
                             "  -c) echo '\"HIDIdleTime\" = 1000' ;;\n"
                             "  -n) echo '\"CGSSessionScreenIsLocked\" = No' ;;\n"
                             "esac\n";
  bin.add("ioreg", script);
  const std::vector<std::string> child_env = {"PATH=" + bin.dir().string() + ":/usr/bin:/bin", "HOME=/nowhere",
                                              "LANG=C"};
  EXPECT_TRUE(present(child_env));
  EXPECT_EQ(testing::read_file(seen.path() / "args"), "-c IOHIDSystem -d 4\n-n Root -d 1\n");
  std::string got_env = testing::read_file(seen.path() / "env");
  EXPECT_NE(got_env.find("HOME=/nowhere"), std::string::npos);
  EXPECT_EQ(got_env.find("TOLVO_TEST_SECRET"), std::string::npos);

  bin.add("ioreg", "exit 1\n");
  EXPECT_FALSE(present(child_env));
  EXPECT_FALSE(present(std::vector<std::string>{"PATH=/nonexistent"}));

  // One deadline for both runs.
  bin.add("ioreg", "case \"$1\" in -c) echo '\"HIDIdleTime\" = 1000' ;; -n) sleep 10 ;; esac\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(present(child_env));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

}  // namespace
}  // namespace tolvo::notify
