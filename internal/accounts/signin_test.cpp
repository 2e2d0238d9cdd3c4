#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/accounts/signin_run.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

using namespace std::chrono_literals;

// A login whose output, end and typing the test drives.
struct FakeProc : SignInProc {
  Event done_;
  Status end_;
  bool stopped = false, exited_early = false;
  std::vector<std::string> typed;
  std::mutex mu;
  const Event& done() const override { return done_; }
  Status err() const override { return done_.fired() ? end_ : fail("accounts: still running"); }
  void stop() override {
    std::lock_guard g(mu);
    stopped = true;
    if (!done_.fired()) {
      end_ = fail("killed");
      done_.fire();
    }
  }
  Status type(std::string_view line) override {
    std::lock_guard g(mu);
    if (stopped) return fail("closed");
    typed.emplace_back(line);
    return {};
  }
  void finish(Status s) {
    end_ = std::move(s);
    done_.fire();
  }
};

struct Harness {
  std::shared_ptr<FakeProc> proc = std::make_shared<FakeProc>();
  std::vector<std::string> chunks;  // written right at the start
  SignInStarter starter() {
    return [this](const std::vector<std::string>&, const std::vector<std::string>&,
                  SignInSink s) -> Result<std::shared_ptr<SignInProc>> {
      {
        std::lock_guard g(mu_);
        sink_ = std::move(s);
      }
      for (const auto& c : chunks) feed(c);
      fed_ = true;
      return std::shared_ptr<SignInProc>(proc);
    };
  }
  // Output of the tool after its start, from any thread.
  void feed(std::string_view chunk) {
    SignInSink s;
    {
      std::lock_guard g(mu_);
      s = sink_;
    }
    if (s) s(chunk);
  }
  // The tool has started and its first chunks went out.
  bool fed() const { return fed_; }

 private:
  std::mutex mu_;
  SignInSink sink_;
  std::atomic<bool> fed_{false};
};

Flow flow_of(const std::string& provider) { return *sign_in_flow({.provider = provider, .kind = "login"}); }

TEST(SignInRun, LinkOnAndCleanCode) {
  const std::vector<std::string> hosts = {"openai.com"};
  for (auto ok : {"https://auth.openai.com/x", "HTTPS://AUTH.OPENAI.COM/x", "https://openai.com:443/x"})
    EXPECT_TRUE(link_on(ok, hosts)) << ok;
  for (auto no : {"http://openai.com/", "https://user@openai.com/", "https://evilopenai.com/", "https:openai.com",
                  "https://openai.com.evil.net/"})
    EXPECT_FALSE(link_on(no, hosts)) << no;
  EXPECT_EQ(clean_code("  AB-123\n"), (std::pair<std::string, bool>("AB-123", true)));
  for (const std::string& bad : std::vector<std::string>{"a\nb", "  ", std::string(1001, 'a')})
    EXPECT_FALSE(clean_code(bad).second);
  EXPECT_TRUE(clean_code(std::string(1000, 'a')).second);
}

TEST(SignInRun, ACodeIsTakenWholeAfterItsPattern) {
  Harness h;
  h.chunks = {"WORD-ABC early\x1b[1mhttps://auth.openai.com/device).\x1b[0m\r\n", "Enter your one-time code: ABCD ",
              "XY12"};
  auto started = std::async(std::launch::async, [&] {
    return start_sign_in(Context::background(), h.starter(), flow_of("codex"), {"codex"}, {},
                         {.link_wait = testing::slack(5s)});
  });
  // The rest comes after the first chunks (a feed before the start would be lost), and later.
  ASSERT_TRUE(testing::wait_until([&] { return h.fed(); }, testing::slack(5s)));
  std::this_thread::sleep_for(300ms);
  h.feed("-Z9Q more\n");  // the code was split across two chunks: taken whole
  auto s = started.get();
  ASSERT_TRUE(s) << s.error().message();
  auto st = (*s)->state();
  EXPECT_EQ(st.state, "waiting");
  EXPECT_EQ(st.link, "https://auth.openai.com/device");
  EXPECT_EQ(st.code, "XY12-Z9Q");
  EXPECT_TRUE((*s)->paste("x").error().is(ErrNotWaiting));
  (*s)->cancel();
  EXPECT_EQ((*s)->state().state, "canceled");
}

TEST(SignInRun, ALinkSplitAcrossChunksAfterNoiseAndAnotherLink) {
  const std::string link = "https://claude.ai/oauth?x=1";
  const std::string noise(5000, 'n');
  // Cut inside the scheme or the host, where the first part alone is no link on the hosts.
  for (size_t cut = 1; cut < std::string("https://claude.").size(); ++cut) {
    Harness h;
    h.chunks = {noise + "\x1b[1mhttps://docs.example.com/help\x1b[0m ", noise, noise + " " + link.substr(0, cut),
                link.substr(cut) + "\r\npaste the code:"};
    // Found as it arrives, before the quiet second after which the whole output is looked at.
    auto s = start_sign_in(Context::background(), h.starter(), flow_of("claude"), {"claude"}, {}, {.link_wait = 500ms});
    ASSERT_TRUE(s) << cut << ": " << s.error().message();
    EXPECT_EQ((*s)->state().link, link) << cut;
    (*s)->cancel();
  }
}

TEST(SignInRun, ACodeAtTheVeryEndIsTakenOnceOutputIsQuiet) {
  Harness h;
  h.chunks = {"https://auth.openai.com/d one-time code ABCDEF12"};
  auto s = start_sign_in(Context::background(), h.starter(), flow_of("codex"), {"codex"}, {}, {.link_wait = 5s});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->state().code, "ABCDEF12");
}

TEST(SignInRun, PastingRefusalsAndANewLink) {
  Harness h;
  h.chunks = {"Open https://claude.ai/oauth?x=1 and paste the code:"};
  std::optional<SignInState> ended;
  SignInOptions opts{.name = "claude", .ended = [&](const SignInState& st) { ended = st; }};
  auto s = start_sign_in(Context::background(), h.starter(), flow_of("claude"), {"claude"}, {}, opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->paste("first"));
  h.feed("Invalid code\n");
  EXPECT_EQ((*s)->state().message, "That code was not taken. Copy all of it from the page, and paste it again.");
  h.feed("Open https://claude.ai/oauth?x=2\n");
  auto st = (*s)->state();
  EXPECT_EQ(st.link, "https://claude.ai/oauth?x=2");
  EXPECT_EQ(st.message, "That code was not taken. Open the sign-in page again, and paste the new code it shows.");
  ASSERT_TRUE((*s)->paste("second"));
  EXPECT_EQ((*s)->state().message, "");
  EXPECT_EQ(h.proc->typed, (std::vector<std::string>{"first", "second"}));

  h.proc->finish(fail("exit 1"));
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return (*s)->state().state == "failed"; }, 5s));
  EXPECT_EQ((*s)->state().message, "Claude did not finish signing in. Try again.");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "failed");
  EXPECT_TRUE(ended->link.empty());
  EXPECT_TRUE((*s)->paste("late").error().is(ErrNotWaiting));
  EXPECT_TRUE((*s)->state().link.empty());
  (*s)->cancel();  // already over: returns at once
  EXPECT_EQ((*s)->state().state, "failed");
}

TEST(SignInRun, VerifyDecidesAfterACleanEnd) {
  for (bool verified : {true, false}) {
    Harness h;
    h.chunks = {"https://accounts.google.com/o/oauth2?x\n"};
    SignInOptions opts{.name = "gemini",
                       .verify = [&](const Context&) -> Status { return verified ? Status{} : fail("no"); }};
    auto s = start_sign_in(Context::background(), h.starter(), flow_of("gemini"), {"gemini"}, {}, opts);
    ASSERT_TRUE(s);
    h.proc->finish({});
    ASSERT_TRUE(tolvo::testing::wait_until(
        [&] {
          auto st = (*s)->state().state;
          return st == "done" || st == "failed";
        },
        5s));
    auto st = (*s)->state();
    EXPECT_EQ(st.state, verified ? "done" : "failed");
    if (!verified) {
      EXPECT_EQ(st.message, "Gemini finished, but this computer does not see it signed in. Try again.");
    }
  }
}

TEST(SignInRun, TimesAndEarlyEnds) {
  {
    Harness h;
    h.chunks = {"nothing useful"};
    auto s = start_sign_in(Context::background(), h.starter(), flow_of("cursor"), {"c"}, {}, {.link_wait = 300ms});
    EXPECT_TRUE(s.error().is(ErrNoLink));
    EXPECT_TRUE(h.proc->stopped);
  }
  {
    Harness h;
    h.chunks = {"bye"};
    h.proc->finish(fail("exit 1"));
    auto s = start_sign_in(Context::background(), h.starter(), flow_of("cursor"), {"c"}, {}, {});
    EXPECT_TRUE(s.error().is(ErrSignInEnded));
  }
  {
    SignInStarter broken = [](const std::vector<std::string>&, const std::vector<std::string>&,
                              SignInSink) -> Result<std::shared_ptr<SignInProc>> { return fail("no pty"); };
    EXPECT_TRUE(start_sign_in(Context::background(), broken, flow_of("cursor"), {"c"}, {}, {}).error().is(ErrSignInStart));
  }
  {
    Harness h;
    h.chunks = {"https://cursor.com/login\n"};
    auto s = start_sign_in(Context::background(), h.starter(), flow_of("cursor"), {"c"}, {}, {.wait = 400ms});
    ASSERT_TRUE(s);
    ASSERT_TRUE(tolvo::testing::wait_until([&] { return (*s)->state().state == "failed"; }, 5s));
    EXPECT_EQ((*s)->state().message, "No one finished signing in in time. Try again.");
    EXPECT_TRUE(h.proc->stopped);
  }
}

TEST(SignInRun, ARealLoginInATerminal) {
  tolvo::testing::TempDir dir;
  auto script = dir.path() / "fake-login";
  tolvo::testing::write_script(script,
                               "stty size\nprintf 'Visit \\033[4mhttps://cursor.com/loginDeep\\033[0m\\r\\n'\n"
                               "read code\necho \"typed $code\" > " + (dir.path() / "typed").string() + "\n");
  Flow flow = flow_of("cursor");
  flow.paste = true;  // this stand-in waits for a line, as the pasting tools do
  auto s = start_sign_in(Context::background(), start_in_terminal, flow, {script.string()}, {"PATH=/usr/bin:/bin"},
                         {.name = "cursor"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->state().link, "https://cursor.com/loginDeep");
  ASSERT_TRUE((*s)->paste("XYZ"));
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return (*s)->state().state == "done"; }, 10s));
  EXPECT_EQ(tolvo::testing::read_file(dir.path() / "typed"), "typed XYZ\n");
}

}  // namespace
}  // namespace tolvo::accounts
