// Runs the real supervisor program through the launchctl stand-in.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/files/files.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/launchd/state.hpp"

namespace tolvo::launchd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvo::testing::read_file;
using tolvo::testing::wait_until;

struct Ran {
  int code;
  std::string out, err;
};

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream s(read_file(p));
  for (std::string l; std::getline(s, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool gone(pid_t pid) { return !tolvo::testing::process_alive(pid); }

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(tolvo::testing::tolvo_binary("tolvo-launchd").c_str(), X_OK), 0) << "build tolvo-launchd first";
    domain_ = "gui/" + std::to_string(getuid());
    // The supervisor takes the jobs only where no user manager answers.
    tolvo::testing::systemctl_stand_in(programs_);
    tolvo::testing::set_user_manager(programs_, false);
    programs_.put_first();
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  void TearDown() override {
    for (const auto& l : labels_) ctl({"bootout", domain_ + "/" + l});
  }

  Ran ctl(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = launchctl(Context::background(), settings_, args, out, err);
    return {code, out.str(), err.str()};
  }

  // A job that runs script under /bin/sh in the test's folder.
  fs::path job(const std::string& label, const std::string& script, const std::string& extra = "") {
    labels_.push_back(label);
    fs::path p = root_ / (label + ".plist");
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
        "<key>Label</key><string>" + label + "</string>\n"
        "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>" + escape(script) +
        "</string></array>\n"
        "<key>WorkingDirectory</key><string>" + root_.string() + "</string>\n" + extra + "</dict></plist>\n";
    EXPECT_TRUE(files::write_atomic(p, xml));
    return p;
  }

  nlohmann::json state(const std::string& label) {
    auto t = files::read(root_ / "state" / label / "state.json");
    if (!t) return nlohmann::json::object();
    return nlohmann::json::parse(*t, nullptr, false);
  }

  tolvo::testing::TempDir tmp_{"launchd-test"};
  tolvo::testing::ScopedEnv env_;
  fs::path root_ = tmp_.path();
  tolvo::testing::FakePrograms programs_;
  Settings settings_{root_ / "state", tolvo::testing::tolvo_binary("tolvo-launchd"),
                     root_ / "config" / "systemd" / "user"};
  std::string domain_;
  std::vector<std::string> labels_;
};

TEST_F(Supervisor, RestartsADyingProgramAfterTheThrottleInterval) {
  auto p = job("restart", "date +%s%N >> starts; exit 3",
               "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
               "<key>ThrottleInterval</key><integer>1</integer>");
  auto r = ctl({"bootstrap", domain_, p.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(wait_until([&] { return lines(root_ / "starts").size() >= 3; }, 10s, 50ms)) << "not restarted";
  auto starts = lines(root_ / "starts");
  for (size_t i = 1; i < starts.size(); i++) {
    long long gap_ms = (std::stoll(starts[i]) - std::stoll(starts[i - 1])) / 1'000'000;
    // Each stamp is taken after the shell starts, which a loaded machine delays by a varying
    // amount; a supervisor without the throttle would start again within milliseconds.
    EXPECT_GE(gap_ms, 700) << "started again before the throttle interval";
    EXPECT_LT(gap_ms, 1000 + 1500 * tolvo::testing::kSlowness) << "not started again soon after the throttle interval";
  }
  auto pr = ctl({"print", domain_ + "/restart"});
  EXPECT_EQ(pr.code, 0) << pr.err;
  EXPECT_NE(pr.out.find(domain_ + "/restart = {"), std::string::npos) << pr.out;
  EXPECT_NE(pr.out.find("last exit code = 3"), std::string::npos) << pr.out;

  pid_t sup = state("restart").value("supervisor", 0);
  ASSERT_GT(sup, 0);
  EXPECT_EQ(ctl({"bootout", domain_ + "/restart"}).code, 0);
  // With its supervisor gone nothing can start the program again.
  EXPECT_TRUE(wait_until([&] { return gone(sup); }, 3s, 50ms)) << "the supervisor outlived the bootout";
  pr = ctl({"print", domain_ + "/restart"});
  EXPECT_EQ(pr.code, 113);
  EXPECT_NE(pr.err.find("Could not find service \"restart\""), std::string::npos) << pr.err;
}

TEST_F(Supervisor, BootoutLeavesNothingRunning) {
  struct Case {
    std::string name, script;
  };
  // One program that ends on SIGTERM, and one that ignores it (as does its own child) and
  // has to be killed after the exit time-out.
  for (const auto& c : std::vector<Case>{
           {"polite", "echo $$ > polite.pid; sleep 300 & echo $! > polite.kid; wait"},
           {"stubborn", "trap '' TERM; echo $$ > stubborn.pid; sleep 300 & echo $! > stubborn.kid; "
                        "while :; do wait; done"},
       }) {
    auto p = job(c.name, c.script, "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
                                   "<key>ExitTimeOut</key><integer>1</integer>");
    auto r = ctl({"bootstrap", domain_, p.string()});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    ASSERT_TRUE(wait_until([&] { return lines(root_ / (c.name + ".kid")).size() == 1; }, 10s, 50ms)) << c.name;
    pid_t sup = state(c.name).value("supervisor", 0);
    pid_t prog = std::stoi(lines(root_ / (c.name + ".pid"))[0]);
    pid_t kid = std::stoi(lines(root_ / (c.name + ".kid"))[0]);
    ASSERT_FALSE(gone(sup));
    ASSERT_FALSE(gone(prog));
    ASSERT_FALSE(gone(kid));
    // The supervisor records the pid after the start returns, so the program may have written
    // its files before that.
    EXPECT_TRUE(wait_until([&] { return state(c.name).value("pid", 0) == prog; }, 3s, 20ms))
        << c.name << ": state pid " << state(c.name).value("pid", 0) << ", program " << prog;
    // Detached: another session, not this process's child.
    EXPECT_NE(getsid(sup), getsid(0)) << c.name;
    EXPECT_NE(getpgid(prog), getpgid(0)) << c.name;

    auto t0 = std::chrono::steady_clock::now();
    auto out = ctl({"bootout", domain_ + "/" + c.name});
    EXPECT_EQ(out.code, 0) << c.name << ": " << out.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    EXPECT_TRUE(wait_until([&] { return gone(sup) && gone(prog) && gone(kid); }, 3s, 50ms))
        << c.name << ": supervisor " << gone(sup) << ", program " << gone(prog) << ", its child " << gone(kid);
    EXPECT_EQ(ctl({"print", domain_ + "/" + c.name}).code, 113) << c.name;
  }
}

TEST_F(Supervisor, LoadsAJobOnce) {
  auto p = job("once", "exec sleep 300", "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>");
  ASSERT_EQ(ctl({"bootstrap", domain_, p.string()}).code, 0);
  ASSERT_TRUE(wait_until([&] { return state("once").value("pid", 0) > 0; }, 10s, 50ms));
  pid_t first = state("once").value("supervisor", 0);

  auto again = ctl({"bootstrap", domain_, p.string()});
  EXPECT_EQ(again.code, 5);
  EXPECT_NE(again.err.find("Bootstrap failed: 5: Input/output error"), std::string::npos) << again.err;
  EXPECT_EQ(state("once").value("supervisor", 0), first);
  EXPECT_FALSE(gone(first));

  auto pr = ctl({"print", domain_ + "/once"});
  EXPECT_EQ(pr.code, 0);
  EXPECT_NE(pr.out.find("state = running"), std::string::npos) << pr.out;
  EXPECT_NE(pr.out.find("pid = " + std::to_string(state("once").value("pid", 0))), std::string::npos) << pr.out;

  EXPECT_EQ(ctl({"bootout", domain_ + "/once"}).code, 0);
  auto twice = ctl({"bootout", domain_ + "/once"});
  EXPECT_EQ(twice.code, 3);
  EXPECT_EQ(twice.err, "Boot-out failed: 3: No such process\n");
  // Loaded again after a bootout.
  ASSERT_EQ(ctl({"bootstrap", domain_, p.string()}).code, 0);
  EXPECT_EQ(ctl({"print", domain_ + "/once"}).code, 0);
}

// A job a supervisor took before the user manager answered (lingering turned on, say) is
// still found and booted out; the next bootstrap makes it a unit.
TEST_F(Supervisor, AUserManagerThatAnswersLater) {
  auto p = job("later", "exec sleep 300", "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>");
  ASSERT_EQ(ctl({"bootstrap", domain_, p.string()}).code, 0);
  ASSERT_TRUE(wait_until([&] { return state("later").value("pid", 0) > 0; }, 10s, 50ms));
  pid_t sup = state("later").value("supervisor", 0), prog = state("later").value("pid", 0);

  tolvo::testing::set_user_manager(programs_, true);
  auto pr = ctl({"print", domain_ + "/later"});
  EXPECT_EQ(pr.code, 0);
  EXPECT_NE(pr.out.find("pid = " + std::to_string(prog)), std::string::npos) << pr.out;
  auto out = ctl({"bootout", domain_ + "/later"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_TRUE(wait_until([&] { return gone(sup) && gone(prog); }, 5s, 50ms)) << "the supervised job still runs";
  EXPECT_EQ(ctl({"print", domain_ + "/later"}).code, 113);

  ASSERT_EQ(ctl({"bootstrap", domain_, p.string()}).code, 0);
  EXPECT_TRUE(fs::exists(root_ / "config" / "systemd" / "user" / "later.service"));
  EXPECT_FALSE(loaded(root_ / "state" / "later")) << "the supervisor took it again";
  EXPECT_TRUE(at_login(Context::background(), settings_, "later"));
  EXPECT_EQ(ctl({"bootout", domain_ + "/later"}).code, 0);
  EXPECT_FALSE(fs::exists(root_ / "config" / "systemd" / "user" / "later.service"));

  // A manager that answers but cannot start the unit leaves the job to the supervisor.
  tolvo::testing::write_file(programs_.dir() / "systemctl.start-fails", "");
  auto r = ctl({"bootstrap", domain_, p.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(loaded(root_ / "state" / "later"));
  EXPECT_FALSE(fs::exists(root_ / "config" / "systemd" / "user" / "later.service"));
  EXPECT_FALSE(at_login(Context::background(), settings_, "later"));
}

TEST_F(Supervisor, RunsTheProgramAsTheListSays) {
  env_.set("TOLVO_TEST_CALLER_ONLY", "1");
  env_.set("TMPDIR", root_);  // one of the few the supervisor passes on from its own
  auto p = job("env", "pwd > cwd; env > env.txt; echo hello; echo oops >&2; exit 0",
               "<key>RunAtLoad</key><true/>"
               "<key>EnvironmentVariables</key><dict><key>TOLVO_QUIET</key><string>1</string>"
               "<key>ODD</key><string>a &amp; b</string></dict>"
               "<key>StandardOutPath</key><string>" + (root_ / "out.log").string() + "</string>"
               "<key>StandardErrorPath</key><string>" + (root_ / "err.log").string() + "</string>");
  ASSERT_EQ(ctl({"bootstrap", domain_, p.string()}).code, 0);
  ASSERT_TRUE(wait_until([&] { return state("env").value("state", "") == "not running"; }, 10s, 50ms));
  env_.unset("TOLVO_TEST_CALLER_ONLY");
  std::string env = read_file(root_ / "env.txt");
  EXPECT_NE(env.find("TOLVO_QUIET=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("ODD=a & b\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("TOLVO_TEST_CALLER_ONLY"), std::string::npos) << "the caller's environment leaked";
  EXPECT_NE(env.find("TMPDIR=" + root_.string() + "\n"), std::string::npos) << env;
  EXPECT_EQ(read_file(root_ / "cwd"), root_.string() + "\n");
  EXPECT_EQ(read_file(root_ / "out.log"), "hello\n");
  EXPECT_NE(read_file(root_ / "err.log").find("oops\n"), std::string::npos);
  // Without KeepAlive the job stays loaded after its program ended ("not running" is final:
  // the supervisor starts nothing more).
  EXPECT_EQ(state("env").value("runs", 0), 1);
  auto pr = ctl({"print", domain_ + "/env"});
  EXPECT_EQ(pr.code, 0);
  EXPECT_NE(pr.out.find("state = not running"), std::string::npos) << pr.out;
}

TEST_F(Supervisor, Refusals) {
  auto bad = root_ / "bad.plist";
  ASSERT_TRUE(files::write_atomic(bad, "<plist><dict></dict></plist>"));
  EXPECT_EQ(ctl({"bootstrap", domain_, bad.string()}).code, 5);
  EXPECT_EQ(ctl({"bootstrap", domain_, (root_ / "missing.plist").string()}).code, 5);
  auto p = job("other", "exit 0");
  EXPECT_EQ(ctl({"bootstrap", "gui/" + std::to_string(getuid() + 1), p.string()}).code, 125);
  EXPECT_EQ(ctl({"print", domain_ + "/never"}).code, 113);
  EXPECT_EQ(ctl({"bootout", domain_ + "/never"}).code, 3);
  EXPECT_EQ(ctl({"bootout", domain_ + "/../x"}).code, 3);
  EXPECT_EQ(ctl({"frobnicate"}).code, 64);
}

}  // namespace
}  // namespace tolvo::launchd
