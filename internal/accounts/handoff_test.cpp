#include <gtest/gtest.h>

#include "internal/accounts/test_text.hpp"

#include "internal/accounts/handoff.hpp"

namespace tolvo::accounts {
namespace {

using testtext::repeat;

TEST(Handoff, TheWholePromptInItsOrder) {
  Thread t{.agent = "claude",
           .label = "Work \"A\"",
           .why = "its usage limit",
           .goal = "  Fix the build  ",
           .entries = {{"user", "first ask", {}},
                       {"assistant", "done that", {}},
                       {"tool", "", std::string("Read\nfile")},
                       {"note", "Continued on thread 2\nat the limit", {}},
                       {"note", "other note", {}},
                       {"user", "   ", {}}},
           .in_git = true,
           .git_status = " M a.cpp\n\n"};
  EXPECT_EQ(handoff(t),
            "You are continuing a coding thread that another agent (Claude, account \"Work \\\"A\\\"\") worked on in "
            "this folder. It stopped: its usage limit.\n\n"
            "The thread's goal:\nFix the build\n\n"
            "The latest conversation, oldest first:\nUser: first ask\nAgent: done that\n[tool: Read file]\n"
            "[Continued on thread 2 at the limit]\n\n"
            "Uncommitted changes (git status --short):\n M a.cpp\n\n"
            "Carry on from where it stopped. What it did is already in this folder: check before you change a file, "
            "and don't redo or undo finished work. The last request was:\nfirst ask");
}

TEST(Handoff, EmptyPartsAndLimits) {
  Thread t{.agent = "zed", .goal = repeat("😀", 4000), .in_git = true, .git_status = "\n\n"};
  std::string p = handoff(t);
  EXPECT_NE(p.find("(zed) worked on in this folder. It stopped: the person switched."), std::string::npos);
  EXPECT_NE(p.find(repeat("😀", 4000)), std::string::npos);
  EXPECT_NE(p.find("(git status --short):\n(none)"), std::string::npos);
  EXPECT_EQ(p.find("The latest conversation"), std::string::npos);
  EXPECT_EQ(p.find("The last request was"), std::string::npos);

  EXPECT_EQ(clip(repeat("x", 4001), 4000), repeat("x", 3999) + "…");
  EXPECT_EQ(clip(repeat("x", 4000), 4000), repeat("x", 4000));
  EXPECT_EQ(entry_line({"tool", "", std::string("  ")}), "[tool: a tool]");
  EXPECT_EQ(entry_line({"tool", "", {}}), "[tool: a tool]");
  EXPECT_EQ(entry_line({"assistant", " ", {}}), "");

  std::string status;
  for (int i = 0; i < 20; ++i) status += repeat("s", 99) + (i < 19 ? "\n" : "");
  std::string cut = clip_lines(status, 1500);
  EXPECT_EQ(cut, status.substr(0, 14 * 100 - 1) + "\n… and 6 more");

  Thread big{.agent = "codex", .entries = {{"user", "old", {}}, {"assistant", repeat("y", 1500), {}}}};
  for (int i = 0; i < 9; ++i) big.entries.push_back({"assistant", repeat("z", 1500), {}});
  std::string bp = handoff(big);
  EXPECT_LE(bp.size(), 11999u);
  EXPECT_EQ(bp.find("User: old"), std::string::npos);  // the older lines no longer fit
  EXPECT_NE(bp.find("The last request was:\nold"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::accounts
