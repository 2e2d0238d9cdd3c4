#include "platform/dialog/dialog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"
#include "platform/dialog/fake.hpp"

namespace tolvo::dialog {
namespace {

using namespace std::chrono_literals;
namespace tt = tolvo::testing;

const Question kQuestion{"Tolvo", "“Ann” wants in", "Approve", "Reject", 120s};

TEST(Dialog, ExitStatusesAreAnswers) {
  struct Case {
    const char* body;
    std::optional<Answer> answer;  // nullopt: ErrUnavailable
  } cases[] = {
      {"exit 0", Answer::Approved},
      {"exit 1", Answer::Rejected},
      {"exit 5", Answer::GaveUp},
      {"exit 2", std::nullopt},
      {"exit 255", std::nullopt},
      {"kill -9 $$", std::nullopt},
      {"echo 'Gtk-WARNING **: cannot open display: :99' >&2; exit 1", std::nullopt},
  };
  for (const auto& tc : cases) {
    FakeTool z(tc.body);
    auto got = ask(Context::background(), z.settings, kQuestion);
    if (tc.answer) {
      ASSERT_TRUE(got) << tc.body << ": " << got.error().message();
      EXPECT_EQ(*got, *tc.answer) << tc.body;
    } else {
      ASSERT_FALSE(got) << tc.body;
      EXPECT_TRUE(got.error().is(ErrUnavailable)) << tc.body << ": " << got.error().message();
    }
  }
}

TEST(Dialog, AsksWithPlainTextAndRejectAsDefault) {
  FakeTool z("exit 1");
  ASSERT_TRUE(ask(Context::background(), z.settings, kQuestion));
  EXPECT_EQ(z.seen(),
            "--question\n--no-markup\n--title=Tolvo\n--text=“Ann” wants in\n--ok-label=Approve\n"
            "--cancel-label=Reject\n--default-cancel\n--timeout=120\n");
}

TEST(Dialog, NoDisplayOrNoToolAsksNobody) {
  {
    FakeTool z("exit 0");
    z.settings.display = "";
    auto got = ask(Context::background(), z.settings, kQuestion);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrUnavailable));
    EXPECT_EQ(z.seen(), "") << "the tool must not run";
    z.settings.wayland_display = "wayland-0";
    EXPECT_EQ(ask(Context::background(), z.settings, kQuestion), Answer::Approved);
  }
  FakeTool z("exit 0");
  Settings missing = z.settings;
  missing.tool = (z.bin.dir() / "missing").string();
  auto got = ask(Context::background(), missing, kQuestion);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrUnavailable));
}

TEST(Dialog, TheEndOfTheContextKillsTheDialog) {
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& tc : cases) {
    tt::TempDir tmp("dialog-pid");
    auto pid_file = tmp.path() / "pid";
    FakeTool z("echo $$ > '" + pid_file.string() + "'\nsleep 60\n");
    auto root = Context::background();
    Context ctx = tc.deadline ? root.with_timeout(1s) : root.child();
    std::jthread canceller;
    if (!tc.deadline) {
      canceller = std::jthread([&] {
        tt::wait_until([&] { return !tt::read_file(pid_file).empty(); }, 5s);
        ctx.cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto got = ask(ctx, z.settings, kQuestion);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(got.error().is(tc.deadline ? ErrDeadline : ErrCanceled)) << tc.name << ": " << got.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << tc.name;
    int pid = std::stoi("0" + std::string(str::trim(tt::read_file(pid_file))));
    ASSERT_GT(pid, 0) << tc.name;
    EXPECT_FALSE(tt::process_alive(pid)) << tc.name;
  }
}

}  // namespace
}  // namespace tolvo::dialog
