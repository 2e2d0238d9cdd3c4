#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;

TEST(Versions, AcceptedAndCompared) {
  const std::pair<std::string, bool> accepted[] = {
      {"0.21.0", true}, {"0.21.0-rc.1", true}, {"0", true},     {"v0.21.0", false},
      {"1.2.3.4.5", false}, {"0.21.0-", false}, {"0.21 .0", false}, {"", false},
  };
  for (const auto& [v, want] : accepted) EXPECT_EQ(valid_version(v), want) << v;
  struct Case {
    std::string there, here;
    bool older;
  };
  const Case cases[] = {
      {"0.20.9", "0.21.0", true}, {"0.21.0", "0.21.0-rc.1", false}, {"1.2", "1.2.0", false},
      {"0.9", "0.10", true},      {"", "0.21.0", false},            {"0.21.0", "", false},
      {"0", "0.21.0", true},      {"0.22.0", "0.21.0", false},      {"x.1", "0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(older(c.there, c.here), c.older) << c.there << " vs " << c.here;
}

TEST(Scripts, StopAndRemove) {
  EXPECT_EQ(stop_command(""), stop_command("systemd"));
  EXPECT_EQ(stop_command("anything"), stop_command("systemd"));
  EXPECT_NE(stop_command("launchd").find("bootout gui/$(id -u)/com.plennivox.tolvo.host"), std::string::npos);
  const std::string pub = "ssh-ed25519 AAAA tolvo-companion";
  EXPECT_EQ(remove_script(Host{.terminal_only = true}, std::nullopt), "true");
  auto term = remove_script(Host{.enrolled = true, .terminal_only = true}, pub);
  EXPECT_TRUE(term.starts_with("true; f=\"$HOME/.ssh/authorized_keys\""));
  EXPECT_NE(term.find("grep -vxF '" + pub + "'"), std::string::npos);
  auto full = remove_script(Host{.service = "launchd"}, pub);
  EXPECT_TRUE(full.starts_with(migrate_script() + "; " + stop_command("launchd") + "; "));
  EXPECT_EQ(full.find("authorized_keys"), std::string::npos);  // not enrolled: the key stays
  // A plist is XML: a home with markup characters stays text.
  auto plist = launch_plist("/Users/a&b <c>");
  EXPECT_NE(plist.find("<string>/Users/a&amp;b &lt;c&gt;/.local/bin/tolvo</string>"), std::string::npos);
  EXPECT_EQ(plist.find("$HOME"), std::string::npos);
}

// The scripts really run in a home with a space: the start script and the cron stop kill only
// the bridge they started, never what else now holds an old pid.
TEST(Scripts, PidFilesKillOnlyTheBridge) {
  testing::TempDir tmp;
  auto home = tmp.path() / "a home";
  fs::create_directories(home / ".config/tolvo");
  fs::create_directories(home / ".local/bin");
  testing::FakePrograms bin;
  bin.add("crontab", "exit 0\n");
  // A stand-in bridge whose command line reads as the real one's.
  testing::write_script(home / ".local/bin/tolvo", "exec sleep 60\n");
  auto run = [&](const std::string& script) {
    auto r = proc::run(Context::background().with_timeout(std::chrono::seconds(20)),
                       proc::Spec{.argv = {"sh", "-c", script}, .env = {"HOME=" + home.string(), "PATH=" + bin.path()}});
    return r && r->exit.ok();
  };
  auto stranger = proc::Child::start(proc::Spec{.argv = {"sleep", "60"}});
  ASSERT_TRUE(stranger);
  testing::write_file(home / ".config/tolvo/bridge.pid", std::to_string(stranger->pid()) + "\n");
  ASSERT_TRUE(run(cron_script()));
  EXPECT_TRUE(testing::process_alive(stranger->pid()));
  auto pid_text = testing::read_file(home / ".config/tolvo/bridge.pid");
  int bridge = std::atoi(pid_text.c_str());
  ASSERT_GT(bridge, 0);
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_alive(bridge); }, std::chrono::seconds(5)));

  ASSERT_TRUE(run(stop_command("cron")));
  // `sleep` does not hold "tolvo serve --host", so the stand-in bridge survives too: what kills
  // is the words on the command line, not the pid alone.
  EXPECT_TRUE(testing::process_alive(bridge));
  EXPECT_FALSE(fs::exists(home / ".local/bin/tolvo"));
  EXPECT_FALSE(fs::exists(home / ".config/tolvo/run.sh"));
  ::kill(bridge, SIGKILL);
  EXPECT_TRUE(testing::process_alive(stranger->pid()));
}

// What the bridge there said of an account handed to it, read into one answer.
TEST(Take, AnswersOfTheOtherBridge) {
  testing::TempDir tmp;
  Ran answer;
  std::string got_input;
  Config cfg{.dir = tmp.path().string()};
  cfg.input = [&](const Context&, std::string_view input, const std::string&, const std::vector<std::string>&) {
    got_input = input;
    return answer;
  };
  Installer in(cfg);
  ASSERT_TRUE(in.remember(Host{.target = "box"}));
  ASSERT_TRUE(in.remember(Host{.target = "term", .terminal_only = true}));
  struct Case {
    const char* name;
    Ran ran;
    std::string err;  // "" for a kept account
  };
  const Error failed("ssh: exit status 1: ");
  const Case cases[] = {
      {"kept", Ran{"hi\n{\"account\":{\"id\":\"ab12cd34\",\"provider\":\"codex\",\"label\":\"Work 2\"}}\n", {}}, ""},
      {"waits by code", Ran{"{\"error\":\"x\",\"code\":\"replaces_login\"}", failed}, ErrReplacesLogin.message()},
      {"waits by words", Ran{"{\"error\":\"This replaces the Claude sign-in on this computer.\"}", failed},
       ErrReplacesLogin.message()},
      {"its sentence", Ran{"{\"error\":\"  The store there is busy.  \"}", failed}, "The store there is busy."},
      {"older bridge", Ran{"usage: tolvo serve ...", failed},
       "The bridge on that computer is older. Add the computer again to update it."},
      {"unreachable", Ran{"", Error("ssh: exit status 255: Connection refused")},
       "Nothing answers SSH at that address and port. Turn on its SSH server (Remote Login on a Mac)."},
      {"silence", Ran{"", {}}, "The bridge on that computer did not say it kept the account."},
  };
  for (const auto& c : cases) {
    answer = c.ran;
    auto t = in.take_account(Context::background(), "box", "{bundle}", false);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(*t, (Taken{.id = "ab12cd34", .provider = "codex", .label = "Work 2"}));
      EXPECT_EQ(got_input, "{bundle}");
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), c.err) << c.name;
    }
  }
  EXPECT_TRUE(in.take_account(Context::background(), "box", "", true).error().is(ErrReplacesLogin) == false);
  EXPECT_NE(in.take_account(Context::background(), "term", "", false).error().message().find("terminal only"),
            std::string::npos);
  EXPECT_EQ(in.take_account(Context::background(), "nope", "", false).error().message(),
            "This Mac did not add that computer.");
}

// A computer that hangs holds up no other: hand-overs run side by side, at most four at once.
TEST(Sync, AHangingComputerHoldsUpNoOther) {
  testing::TempDir tmp;
  std::mutex mu;
  int running = 0, most = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> done;
  Config cfg{.dir = tmp.path().string()};
  cfg.run = [&](const Context& ctx, const std::vector<std::string>&, const std::string&,
                const std::vector<std::string>& args) {
    std::string dest;  // ssh's destination, or the host of scp's remote operand
    for (auto& a : args)
      if (auto at = a.find(".lan"); at != std::string::npos) dest = a.substr(0, at + 4);
    {
      std::lock_guard l(mu);
      most = std::max(most, ++running);
    }
    bool hang = dest.find("hang") != std::string::npos;
    if (hang) std::ignore = ctx.wait_for(std::chrono::minutes(5));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard l(mu);
    --running;
    if (!hang) done[dest] = std::chrono::steady_clock::now();
    return hang ? Ran{"", Error("scp: signal: killed: ")} : Ran{};
  };
  Installer in(cfg);
  ASSERT_TRUE(in.remember(Host{.target = "hang.lan", .name = "Hangs"}));
  for (int n = 0; n < 7; ++n)
    ASSERT_TRUE(in.remember(Host{.target = "h" + std::to_string(n) + ".lan", .name = "H" + std::to_string(n)}));
  ASSERT_TRUE(in.remember(Host{.target = "t.lan", .terminal_only = true}));
  auto t0 = std::chrono::steady_clock::now();
  auto failed = in.sync_all(Context::background().with_timeout(std::chrono::seconds(3)));
  EXPECT_EQ(failed, std::vector<std::string>{"Hangs"});
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2);
  ASSERT_EQ(done.size(), 7u);  // the terminal-only one is never reached
  for (auto& [dest, at] : done) EXPECT_LT(at - t0, std::chrono::seconds(2)) << dest;
}

TEST(Build, TheProgramForASystem) {
  testing::TempDir bin;
  testing::write_file(bin.path() / "tolvo-freebsd-arm64", "x");
  Installer in(Config{.dir = bin.path().string(), .bin = bin.path().string(), .self = "/me/tolvo"});
  EXPECT_EQ(in.build("freebsd", "arm64"), (bin.path() / "tolvo-freebsd-arm64").string());
  EXPECT_EQ(in.build("darwin", "arm64"), "/me/tolvo");
  auto none = in.build("freebsd", "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this companion has no FreeBSD build for amd64");
#if defined(__linux__) && defined(__x86_64__)
  // This very program serves a Linux computer of its own kind.
  EXPECT_EQ(in.build("linux", "amd64"), "/me/tolvo");
  EXPECT_FALSE(in.build("linux", "arm64"));
  testing::write_file(bin.path() / "tolvo-linux-amd64", "x");
  EXPECT_EQ(in.build("linux", "amd64"), (bin.path() / "tolvo-linux-amd64").string());
#endif
}

}  // namespace
}  // namespace tolvo::hosts
