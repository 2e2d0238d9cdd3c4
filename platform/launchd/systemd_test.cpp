// Jobs as user units: the unit made from a property list, and launchctl against a stand-in
// systemctl.
#include "platform/launchd/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"
#include "platform/launchd/state.hpp"

namespace tolvo::launchd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvo::testing::read_file;

// The bridge's own list, as the launch agent writes it.
const std::string kBridgeList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>Label</key><string>com.plennivox.tolvo.bridge</string>\n"
    "<key>ProgramArguments</key><array>\n<string>/opt/t/tolvo</string>\n<string>--addr</string>\n"
    "<string>:8787</string>\n<string>serve</string>\n<string>--standalone</string>\n</array>\n"
    "<key>EnvironmentVariables</key><dict>\n<key>TOLVO_QUIET</key><string>1</string>\n"
    "<key>PATH</key><string>/usr/bin:/bin</string>\n</dict>\n"
    "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n"
    "<key>ThrottleInterval</key><integer>10</integer>\n</dict></plist>\n";

std::string line_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(key + "=")) return l;
  return "";
}

TEST(Unit, FromTheBridgesList) {
  auto p = parse_plist(kBridgeList);
  ASSERT_TRUE(p) << p.error().message();
  auto u = systemd::unit(*p);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u,
            "[Unit]\n"
            "Description=com.plennivox.tolvo.bridge\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=exec\n"
            "ExecStart=\"/opt/t/tolvo\" \"--addr\" \":8787\" \"serve\" \"--standalone\"\n"
            "Environment=\"TOLVO_QUIET=1\"\n"
            "Environment=\"PATH=/usr/bin:/bin\"\n"
            "WorkingDirectory=/\n"
            "StandardOutput=null\n"
            "StandardError=null\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "TimeoutStopSec=20\n"
            "KillMode=process\n"
            "\n[Install]\nWantedBy=default.target\n");
  EXPECT_EQ(systemd::unit_name(p->label), "com.plennivox.tolvo.bridge.service");
  EXPECT_EQ(systemd::unit_name("com.plennivox.tolvo.bridge.0123456789ab"),
            "com.plennivox.tolvo.bridge.0123456789ab.service");
  EXPECT_EQ(systemd::unit_name(".a b"), "\\x2ea\\x20b.service");
}

// Each argument stays one word whatever it holds; a line break cannot add a setting.
TEST(Unit, Quoting) {
  struct Case {
    std::string arg, word;
  };
  for (const auto& c : std::vector<Case>{
           {"a b", "\"a b\""},
           {"100%", "\"100%%\""},
           {"$HOME", "\"$$HOME\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"C:\\x", "\"C:\\\\x\""},
           {";", "\";\""},
           {"", "\"\""},
           {"x\nExecStartPre=/bin/evil", "\"x\\nExecStartPre=/bin/evil\""},
           {std::string("a\x01\tb"), "\"a\\x01\\tb\""},
       }) {
    Plist p;
    p.label = "q";
    p.program_arguments = {"/bin/prog", c.arg};
    p.environment = {{"V", c.arg}};
    auto u = systemd::unit(p);
    ASSERT_TRUE(u) << c.word;
    EXPECT_EQ(line_of(*u, "ExecStart"), "ExecStart=\"/bin/prog\" " + c.word) << c.word;
    EXPECT_EQ(line_of(*u, "ExecStartPre"), "") << c.word;
    // In the environment "$" is no variable's sign, so it stays single.
    std::string env_word = c.word;
    for (size_t at; (at = env_word.find("$$")) != std::string::npos;) env_word.replace(at, 2, "$");
    EXPECT_EQ(line_of(*u, "Environment"), "Environment=\"V=" + env_word.substr(1)) << c.word;
  }
}

TEST(Unit, SwitchesAndFiles) {
  Plist p;
  p.label = "50%";
  p.program = "/bin/real";
  p.program_arguments = {"shown", "x"};
  p.keep_alive = false;
  p.run_at_load = true;
  p.throttle_interval = 3;
  p.exit_timeout = 7;
  p.working_directory = "/srv/a b%";
  p.standard_out_path = "/var/log/out.log";
  p.standard_error_path = "/var/log/err.log";
  auto u = systemd::unit(p);
  ASSERT_TRUE(u) << u.error().message();
  for (std::string want :
       {"Description=50%%", "ExecStart=\"/bin/real\" \"x\"", "Restart=no", "RestartSec=3", "TimeoutStopSec=7",
        "WorkingDirectory=/srv/a b%%", "StandardOutput=append:/var/log/out.log",
        "StandardError=append:/var/log/err.log"})
    EXPECT_EQ(line_of(*u, want.substr(0, want.find('='))), want) << *u;

  // A path the unit cannot hold is refused, not written in another sense.
  for (std::string bad : {"relative/dir", "/a\nb"}) {
    p.working_directory = bad;
    EXPECT_FALSE(systemd::unit(p)) << bad;
  }
  // systemd takes no quote or backslash in a program's name, escaped or not.
  p.working_directory.clear();
  for (std::string bad : {"/bin/a\"b", "/bin/a\\b", "/bin/a'b", "/bin/a\nb"}) {
    p.program = bad;
    EXPECT_FALSE(systemd::unit(p)) << bad;
  }
  p.program = "/bin/a$b";
  EXPECT_EQ(line_of(*systemd::unit(p), "ExecStart"), "ExecStart=\"/bin/a$b\" \"x\"") << "no variables in its name";
}

// systemd's own reader takes the unit without a warning, and finds the program by the path
// written in it, however awkward that path is.
TEST(Unit, ParsesUnderSystemd) {
  auto analyze = proc::look_path("systemd-analyze");
  // Debian's systemd ships it; scripts/deps leaves systemd out, as installing it into a
  // container can disturb that container, so this check cannot be made to run everywhere.
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  tolvo::testing::TempDir tmp("unit-test");
  fs::path run = tmp.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  fs::path prog = tmp.path() / "a b%c$d;g";
  fs::create_symlink("/bin/true", prog);

  Plist p;
  p.label = "com.plennivox.tolvo.bridge.0123456789ab";
  p.program_arguments = {prog.string(), "--addr", "x\ny", "$HOME", "100%", ";", ""};
  p.environment = {{"TOLVO_QUIET", "1"}, {"ODD", "a \"b\" $c %d \\e"}};
  p.run_at_load = p.keep_alive = true;
  p.standard_out_path = (tmp.path() / "out 1%.log").string();
  auto u = systemd::unit(p);
  ASSERT_TRUE(u) << u.error().message();
  fs::path file = tmp.path() / systemd::unit_name(p.label);
  ASSERT_TRUE(files::write_atomic(file, *u));

  proc::Spec spec;
  spec.argv = {analyze->string(), "verify", "--user", file.string()};
  spec.env = {"XDG_RUNTIME_DIR=" + run.string()};
  auto r = proc::run(Context::background().with_timeout(60s), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit.code, 0) << r->err;
  EXPECT_EQ(r->err, "") << *u;

  // The check does catch a path that is written wrong.
  std::string wrong = *u;
  wrong.replace(wrong.find("%%c"), 3, "%c");
  ASSERT_TRUE(files::write_atomic(file, wrong));
  r = proc::run(Context::background().with_timeout(60s), spec);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exit.code == 0 && r->err.empty()) << "a broken unit passed the check";
}

class UserManager : public ::testing::Test {
 protected:
  void SetUp() override {
    tolvo::testing::systemctl_stand_in(programs_);
    programs_.put_first();
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    ASSERT_TRUE(files::write_atomic(list_, kJob));
    set_ = settings((root_ / "state").string(), (root_ / "no-supervisor").string(), (root_ / "home").string(),
                    (root_ / "config").string());
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  Ran ctl(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = launchctl(Context::background(), set_, args, out, err);
    return {code, out.str(), err.str()};
  }
  // The stand-in's calls since the last look, "--user" and the manager checks left out.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto all = tolvo::testing::calls(programs_, "systemctl");
    for (size_t i = seen_; i < all.size(); i++) {
      std::string line;
      for (size_t j = 1; j < all[i].args.size(); j++) line += (line.empty() ? "" : " ") + all[i].args[j];
      if (line != "show-environment") out.push_back(line);
    }
    seen_ = all.size();
    return out;
  }
  fs::path unit_file() const { return root_ / "config" / "systemd" / "user" / "job.test.service"; }
  fs::path wants() const { return root_ / "config" / "systemd" / "user" / "default.target.wants" / "job.test.service"; }

  static constexpr const char* kJob =
      "<plist version=\"1.0\"><dict><key>Label</key><string>job.test</string>"
      "<key>ProgramArguments</key><array><string>/bin/sleep</string><string>300</string></array>"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>";
  tolvo::testing::TempDir tmp_{"systemd-test"};
  fs::path root_ = tmp_.path();
  fs::path list_ = root_ / "job.test.plist";
  tolvo::testing::FakePrograms programs_;
  tolvo::testing::ScopedEnv env_;
  Settings set_;
  size_t seen_ = 0;
  const std::string domain_ = "gui/" + std::to_string(getuid());
};

TEST_F(UserManager, LoadPrintAndBootOut) {
  EXPECT_EQ(set_.unit_dir, root_ / "config" / "systemd" / "user");
  EXPECT_EQ(settings("", "", "/h", "relative").unit_dir, fs::path("/h/.config/systemd/user"));
  ASSERT_TRUE(user_manager(Context::background()));

  auto r = ctl({"bootstrap", domain_, list_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{"is-active --quiet job.test.service", "daemon-reload",
                                               "enable job.test.service", "start job.test.service"}));
  EXPECT_EQ(read_file(unit_file()), *systemd::unit(*read_plist(list_)));
  EXPECT_TRUE(fs::is_symlink(wants()));
  EXPECT_FALSE(fs::exists(root_ / "state" / "job.test")) << "the supervisor took the job too";
  EXPECT_TRUE(at_login(Context::background(), set_, "job.test"));

  auto pr = ctl({"print", domain_ + "/job.test"});
  EXPECT_EQ(pr.code, 0) << pr.err;
  EXPECT_NE(pr.out.find(domain_ + "/job.test = {\n"), std::string::npos) << pr.out;
  EXPECT_NE(pr.out.find("state = running"), std::string::npos) << pr.out;
  auto at = pr.out.find("pid = ");
  ASSERT_NE(at, std::string::npos) << pr.out;
  int pid = std::stoi(pr.out.substr(at + 6));
  EXPECT_TRUE(tolvo::testing::process_alive(pid));
  calls();

  // Loaded once.
  EXPECT_EQ(ctl({"bootstrap", domain_, list_.string()}).code, 5);
  calls();

  auto out = ctl({"bootout", domain_ + "/job.test"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{"disable job.test.service", "stop job.test.service", "daemon-reload"}));
  EXPECT_FALSE(tolvo::testing::process_alive(pid));
  EXPECT_FALSE(fs::exists(fs::symlink_status(unit_file())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants())));
  EXPECT_EQ(ctl({"print", domain_ + "/job.test"}).code, 113);
  EXPECT_FALSE(at_login(Context::background(), set_, "job.test"));
  auto twice = ctl({"bootout", domain_ + "/job.test"});
  EXPECT_EQ(twice.code, 3);
  EXPECT_EQ(twice.err, "Boot-out failed: 3: No such process\n");
}

// The job then goes to the supervisor (here one that is missing, so both failures are told).
TEST_F(UserManager, AStartThatFailsLeavesNoUnit) {
  tolvo::testing::write_file(programs_.dir() / "systemctl.start-fails", "");
  auto r = ctl({"bootstrap", domain_, list_.string()});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Bootstrap failed: 5: Input/output error\nno supervisor program at " +
                       (root_ / "no-supervisor").string() +
                       "\nBootstrap failed: 5: Input/output error\nJob for job.test.service failed.\n");
  auto c = calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(c.end() - 2, c.end()),
            (std::vector<std::string>{"disable job.test.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants())));
}

TEST_F(UserManager, NoManagerAnswers) {
  tolvo::testing::set_user_manager(programs_, false);
  EXPECT_FALSE(user_manager(Context::background()));
  // The job goes to the supervisor (here one that is missing), not to a unit.
  auto r = ctl({"bootstrap", domain_, list_.string()});
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("no supervisor program at " + (root_ / "no-supervisor").string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(unit_file()));

  // A unit left from when the manager answered does not start at the next login.
  tolvo::testing::write_file(unit_file(), "[Service]\n");
  fs::create_directories(wants().parent_path());
  fs::create_symlink(unit_file(), wants());
  EXPECT_EQ(ctl({"bootout", domain_ + "/job.test"}).code, 0);
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants())));
  EXPECT_EQ(ctl({"print", domain_ + "/job.test"}).code, 113);
}

}  // namespace
}  // namespace tolvo::launchd
