// The terminal runner with stand-in emulators: none on PATH, one that fails at once, and one
// that stays open and records the arguments it was given.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/command.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;

TEST(TerminalWindows, OpensTheLineOrSaysWhyNot) {
  tolvo::testing::FakePrograms bin;
  bin.put_alone();
  TerminalWindows windows;
  EXPECT_EQ(windows.run("env 'true'"), SignInWords::kNoTerminal);

  bin.add("x-terminal-emulator", "exit 3\n");
  EXPECT_EQ(windows.run("env 'true'"), SignInWords::kNotOpened);

  const auto args = bin.dir() / "args";
  bin.add("x-terminal-emulator", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() + "'\nexec /bin/sleep 60\n");
  const std::string line = "env X='a b' 'claude' 'auth' 'login'";
  EXPECT_EQ(windows.run(line), std::nullopt);
  EXPECT_EQ(tolvo::testing::read_file(args), "-e\nsh\n-c\n" + line + "; exec \"${SHELL:-/bin/sh}\"\n");
  windows.close_all();
}

}  // namespace
}  // namespace tolvo::companion
