#include "internal/pane/tmux.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pane/cache.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;
using tolvo::testing::write_script;

namespace {

constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;

// A tmux stand-in: prints its arguments, or fails with FAKE_TMUX_ERR on standard error.
void fake_tmux(const fs::path& dir) {
  write_script(dir / "tmux",
               "if [ -n \"$FAKE_TMUX_ERR\" ]; then printf '%s\\n' \"$FAKE_TMUX_ERR\" >&2; exit 1; fi\n"
               "for a in \"$@\"; do printf '%s|' \"$a\"; done\n");
}

// Records each call and answers with out.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  std::optional<Context::Clock::duration> left;
  Result<std::string> out = std::string();
  pane::Runner runner() {
    return [this](const Context& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
      calls.push_back(argv);
      left = ctx.remaining();
      return out;
    };
  }
};

}  // namespace

TEST(PaneRun, RefusesAnyProgramButTmux) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{}, {"/usr/bin/tmux", "-V"}, {"sh", "-c", "true"}, {"tmux ", "-V"}}) {
    auto out = pane::run(Context::background(), argv);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "tmux argv rejected");
  }
}

TEST(PaneRun, FindsTmuxOnPathThenInTheExtraFolders) {
  TempDir d;
  ScopedEnv env;
  fs::create_directories(d.path() / "empty");
  env.set("PATH", (d.path() / "empty").string());
  fs::create_directories(d.path() / "a" / "tmux");  // a folder is no program
  write_file(d.path() / "b" / "tmux", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(d.path() / "c" / "tmux", "#!/bin/sh\n", kExec);
  fs::create_directories(d.path() / "d");
  fs::create_symlink(d.path() / "c" / "tmux", d.path() / "d" / "tmux");

  auto found = pane::find_tmux({d.path() / "a", d.path() / "b", d.path() / "c"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, d.path() / "c" / "tmux");
  EXPECT_EQ(pane::find_tmux({d.path() / "a", d.path() / "d"}).value(), d.path() / "d" / "tmux");
  auto none = pane::find_tmux({d.path() / "a", d.path() / "b", d.path() / "missing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(pane::ErrTmuxMissing));

  // On PATH it wins over the extra folders, and run uses it.
  fake_tmux(d.path() / "onpath");
  env.set("PATH", (d.path() / "onpath").string());
  EXPECT_EQ(pane::find_tmux({d.path() / "c"}).value(), d.path() / "onpath" / "tmux");
  EXPECT_EQ(pane::run(Context::background(), {"tmux", "-a", "b c"}).value(), "-a|b c|");
  EXPECT_EQ(pane::run(Context::background(), {"tmux"}).value(), "");
}

TEST(PaneRun, TmuxComplaintsBecomePackageFailures) {
  TempDir d;
  ScopedEnv env;
  fake_tmux(d.path());
  env.set("PATH", d.path().string());
  struct Case {
    std::string said;
    bool no_terminal;
  } cases[] = {
      {"no server running on /tmp/tmux-0/default", true},
      {"No Server running", true},
      {"can't find session: work", true},
      {"SESSION NOT FOUND", true},
      {"error connecting to /tmp/tmux-0/default (No such file or directory)", true},
      {"can't find pane: %9", false},
      {"can't find window: 4", false},
  };
  for (auto& c : cases) {
    env.set("FAKE_TMUX_ERR", c.said);
    auto out = pane::run(Context::background(), {"tmux", "capture-pane"});
    ASSERT_FALSE(out) << c.said;
    EXPECT_EQ(out.error().is(pane::ErrNoTerminal), c.no_terminal) << c.said;
    if (!c.no_terminal) {
      EXPECT_EQ(out.error().message(), "pane: tmux: exit status 1: " + c.said);
    }
  }
  env.set("PATH", (d.path() / "nothing").string());
  // The default folders may hold a real tmux on this machine; run's PATH search is what is
  // tested here, the folders above.
  if (!pane::find_tmux()) {
    EXPECT_TRUE(pane::run(Context::background(), {"tmux"}).error().is(pane::ErrTmuxMissing));
  }
}

TEST(PaneTarget, ValidTarget) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"work:1.2", true},
      {"tolvo-acp-0123456789ab", true},
      {"a_b.c:d@e+f-g", true},
      {"9", true},
      {"a" + std::string(200, 'b'), true},
      {"a" + std::string(201, 'b'), false},
      {"", false},
      {"-t", false},
      {"my session", false},
      {"%3", false},
      {"@2", false},
      {"work\n", false},
      {"work\r", false},
      {std::string("wo\0rk", 5), false},
      {"work;ls", false},
      {"wörk", false},
  };
  for (auto& c : cases) EXPECT_EQ(pane::valid_target(c.name), c.ok) << c.name;
}

TEST(PaneKeys, TmuxKey) {
  struct Case {
    std::string word;
    std::optional<std::string> key;
  } cases[] = {
      {"escape", "Escape"}, {"  CTRL-C \t", "C-c"}, {"pgdn", "PageDown"}, {"s-left", "S-Left"},
      {"bspace", "BSpace"}, {"9", "9"},             {"1", "1"},           {"0", std::nullopt},
      {"ctrl+c", std::nullopt}, {"f1", std::nullopt}, {"", std::nullopt}, {"Enter; kill", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(pane::tmux_key(c.word), c.key) << c.word;
}

TEST(PaneType, OneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb\r\nc", "a b  c"},
      {std::string(2500, 'x'), std::string(2000, 'x')},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"  \n\r\t\x01\x7f \u00a0", ""},
      {"caf\u00e9\u0085!", "caf\u00e9!"},     // U+0085 is a control character: dropped
      {"a\xffz", "a\uFFFDz"},                 // a byte that starts no sequence
      {"\u3000 padded \u2003", "padded"},   // Unicode white space is trimmed
  };
  for (auto& c : cases) EXPECT_EQ(pane::one_line(c.in), c.out) << c.in;
  // Dropped control characters do not count toward the cap; spaces do.
  EXPECT_EQ(pane::one_line(std::string(100, '\x01') + std::string(2001, 'y')), std::string(2000, 'y'));
  EXPECT_EQ(pane::one_line(std::string(1999, 'y') + "\tz"), std::string(1999, 'y'));
}

TEST(PaneOps, ArgumentListsAndChecks) {
  Recorder r;
  auto ctx = Context::background();
  ASSERT_TRUE(pane::capture(ctx, r.runner(), "work:1.2"));
  ASSERT_TRUE(pane::tail(ctx, r.runner(), "work"));
  ASSERT_TRUE(pane::send(ctx, r.runner(), "work", " Enter "));
  ASSERT_TRUE(pane::type(ctx, r.runner(), "work", "-rf\nnow"));
  using V = std::vector<std::string>;
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r.calls[0], (V{"tmux", "capture-pane", "-p", "-e", "-J", "-t", "work:1.2"}));
  EXPECT_EQ(r.calls[1], (V{"tmux", "capture-pane", "-p", "-J", "-S", "-12", "-t", "work"}));
  EXPECT_EQ(r.calls[2], (V{"tmux", "send-keys", "-t", "work", "Enter"}));
  EXPECT_EQ(r.calls[3], (V{"tmux", "send-keys", "-t", "work", "-l", "--", "-rf now"}));
  ASSERT_TRUE(r.left);
  EXPECT_LE(*r.left, pane::kOpTimeout);
  EXPECT_GT(*r.left, pane::kOpTimeout - std::chrono::milliseconds(500));

  // An earlier deadline of the caller still counts.
  auto soon = ctx.with_timeout(std::chrono::milliseconds(100));
  ASSERT_TRUE(pane::tail(soon, r.runner(), "work"));
  EXPECT_LE(*r.left, std::chrono::milliseconds(100));

  // Checks come first, in order, and nothing runs.
  r.calls.clear();
  EXPECT_TRUE(pane::capture(ctx, r.runner(), "-t").error().is(pane::ErrBadTarget));
  EXPECT_TRUE(pane::tail(ctx, r.runner(), "").error().is(pane::ErrBadTarget));
  EXPECT_TRUE(pane::send(ctx, r.runner(), "bad target", "f1").error().is(pane::ErrBadKey));
  EXPECT_TRUE(pane::send(ctx, r.runner(), "bad target", "enter").error().is(pane::ErrBadTarget));
  EXPECT_TRUE(pane::type(ctx, r.runner(), "bad target", " \n\x01").error().is(pane::ErrEmptyText));
  EXPECT_TRUE(pane::type(ctx, r.runner(), "bad target", "hi").error().is(pane::ErrBadTarget));
  EXPECT_TRUE(r.calls.empty());
}

TEST(PaneOps, ScreensLoseOnlyTrailingLineFeedsAndFailuresPass) {
  Recorder r;
  r.out = std::string("top  \n\nend \r\n\n\n");
  EXPECT_EQ(pane::capture(Context::background(), r.runner(), "w").value(), "top  \n\nend \r");
  EXPECT_EQ(pane::tail(Context::background(), r.runner(), "w").value(), "top  \n\nend \r");
  r.out = fail(Error::wrap("tmux", pane::ErrNoTerminal));
  auto c = pane::capture(Context::background(), r.runner(), "w");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(pane::ErrNoTerminal));
  EXPECT_TRUE(pane::send(Context::background(), r.runner(), "w", "up").error().is(pane::ErrNoTerminal));
}

TEST(PaneCache, GenerationsGrowPerPane) {
  pane::Cache cache;
  struct Step {
    std::string id, text;
    std::optional<int64_t> query;
    std::string want_text;
    int64_t want_gen;
  } steps[] = {
      {"a", "one", std::nullopt, "one", 1},
      {"a", "one", 1, "", 1},
      {"a", "two", std::nullopt, "two", 2},
      {"a", "one", std::nullopt, "one", 3},  // back to an earlier text: still a new generation
      {"a", "one", 2, "one", 3},
      {"b", "one", 1, "", 1},  // a very first observation that names 1
      {"a", "one", 3, "", 3},
  };
  for (auto& s : steps) {
    auto got = cache.observe(s.id, s.text, s.query);
    EXPECT_EQ(got.text, s.want_text) << s.id << " " << s.text;
    EXPECT_EQ(got.gen, s.want_gen) << s.id << " " << s.text;
  }
}
