// Runs the built tolvo program's standalone commands: up, down, status, setup and uninstall.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/files/files.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tolvo::testing::read_file;
using tolvo::testing::wait_until;

const std::string kBinary = tolvo::testing::tolvo_binary();

bool gone(pid_t pid) { return !tolvo::testing::process_alive(pid); }

// A stand-in bridge on 127.0.0.1: answers each request line ("POST /local/ticket") from a table.
class FakeBridge {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  // With v6, it also listens on [::1] at the same port, and notes which calls came that way.
  explicit FakeBridge(std::map<std::string, Answer> answers, bool v6 = false) : answers_(std::move(answers)) {
    fd_ = tolvo::testing::listen_loopback(0, &port_);
    if (v6) {
      fd6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = htons(uint16_t(port_));
      if (bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || listen(fd6_, 16) != 0) {
        close(fd6_);
        fd6_ = -1;
      }
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {fd6_, POLLIN, 0}};
        if (poll(p, fd6_ >= 0 ? 2 : 1, 50) <= 0) continue;
        for (int i = 0; i < 2; i++) {
          if (!(p[i].revents & POLLIN)) continue;
          int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) serve(c, i == 1);
        }
      }
    });
  }
  ~FakeBridge() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
    if (fd6_ >= 0) close(fd6_);
  }
  bool has_v6() const { return fd6_ >= 0; }
  // The request lines that came on [::1].
  std::vector<std::string> v6_requests() {
    std::lock_guard l(mu_);
    return v6_requests_;
  }
  std::string port() const { return std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve(int c, bool v6) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    std::string line = req.substr(0, req.find(" HTTP/"));
    std::string key;
    for (std::string l : {"X-Pelk-Local: ", "x-pelk-local: "})
      if (auto at = req.find(l); at != std::string::npos) key = req.substr(at + l.size(), req.find("\r\n", at) - at - l.size());
    {
      std::lock_guard l(mu_);
      requests_.push_back(line + (key.empty() ? "" : " key=" + key));
      if (v6) v6_requests_.push_back(line);
    }
    auto it = answers_.find(line);
    Answer a = it == answers_.end() ? Answer{404, "404 page not found\n"} : it->second;
    std::string reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Internal Server Error";
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + a.body;
    [[maybe_unused]] auto w = write(c, resp.data(), resp.size());
    close(c);
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1, fd6_ = -1, port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_, v6_requests_;
  std::jthread thread_;
};

int free_port() {
  int port = 0;
  close(tolvo::testing::bind_loopback(0, &port));
  return port;
}

// The tolvo program with a home, data folder and launchd state of its own.
class Standalone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kBinary.c_str(), X_OK), 0) << "build the tolvo program first: " << kBinary;
    home_ = root_ / "home";
    data_ = root_ / "data";
    fs::create_directories(home_);
    fs::create_directories(root_ / "bin");
    env_["HOME"] = home_.string();
    env_["TOLVO_DIR"] = data_.string();
    env_["TOLVO_LAUNCHD_STATE"] = (root_ / "launchd").string();
    // A browser opener that notes what it was asked to open.
    tolvo::testing::write_script(root_ / "bin" / "xdg-open", "echo \"$1\" >> " + (root_ / "opened").string() +
                                                                  "\n[ -e " + (root_ / "opener-fails").string() +
                                                                  " ] && exit 3\nexit 0\n");
    // No user manager answers unless a test says so; its units go under this config folder.
    tolvo::testing::systemctl_stand_in(programs_);
    tolvo::testing::set_user_manager(programs_, false);
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env_["PATH"] = (root_ / "bin").string() + ":" + programs_.dir().string() + ":/usr/bin:/bin";
    addr_ = "127.0.0.1:" + std::to_string(free_port());
  }
  void TearDown() override {
    run({"down"});
  }

  proc::Output run(std::vector<std::string> args, bool own_session = false) {
    proc::Spec spec;
    spec.argv = {kBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.inherit_env = false;
    for (auto& [k, v] : env_) spec.env.push_back(k + "=" + v);
    spec.new_session = own_session;
    auto out = proc::run(Context::background().with_timeout(60s), spec);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Output{};
  }

  std::string plist_path() {
    fs::path dir = home_ / "Library" / "LaunchAgents";
    if (!fs::exists(dir)) return "";
    for (auto& e : fs::directory_iterator(dir)) return e.path().string();
    return "";
  }

  // True when a bridge on addr reports healthy.
  static bool answers(const std::string& addr) {
    net::ClientRequest req;
    req.url = "http://" + addr + "/healthz";
    req.timeout = 2s;
    auto a = net::fetch(Context::background(), req);
    return a && a->body.find("\"ok\":true") != std::string::npos;
  }

  void write_key() { ASSERT_TRUE(files::write_atomic(data_ / "local.key", std::string(64, 'a') + "\n")); }

  tolvo::testing::TempDir tmp_{"standalone-test"};
  tolvo::testing::FakePrograms programs_;
  fs::path root_ = tmp_.path(), home_, data_;
  std::map<std::string, std::string> env_;
  std::string addr_;
};

TEST_F(Standalone, CommandsWithoutABridge) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string stopped = "bridge: stopped\ndaemon: unknown\ndevices: 0\nreach: lan\n";
  for (const auto& c : std::vector<Case>{
           {"status of a stopped bridge", {"status", "--addr", addr_}, 0, stopped, ""},
           {"status, flags first", {"--addr", addr_, "status"}, 0, stopped, ""},
           {"setup with nothing running", {"setup", "--addr", addr_}, 1, "",
            "the Tolvo bridge is not running on " + addr_ + ". Start it with: tolvo up\n"},
           {"down with nothing installed", {"down"}, 0,
            "The Tolvo bridge is stopped and does not start at login. tolvo up starts it again.\n", ""},
           {"uninstall keeps the folder", {"uninstall"}, 0, "Removed the background service.\n", ""},
       }) {
    fs::create_directories(data_);
    ASSERT_TRUE(files::write_atomic(data_ / "keep", "x"));
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(c.args);
    EXPECT_EQ(r.exit.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // setup waits 3 s for a bridge; the rest is a start under load, sanitizer builds included.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << c.name;
    EXPECT_TRUE(fs::exists(data_ / "keep")) << c.name;
  }
  // Devices of the data folder are counted.
  ASSERT_TRUE(files::write_atomic(data_ / "devices.json", "[{},{},{}]"));
  ASSERT_TRUE(files::write_atomic(data_ / "guests.json", R"({"guests":[{},{}]})"));
  EXPECT_EQ(run({"status", "--addr", addr_}).out, "bridge: stopped\ndaemon: unknown\ndevices: 5\nreach: lan\n");
}

TEST_F(Standalone, UninstallData) {
  // A folder chosen with TOLVO_DIR stays, and so does the launch agent.
  fs::create_directories(data_);
  fs::create_directories(home_ / "Library" / "LaunchAgents");
  ASSERT_TRUE(files::write_atomic(home_ / "Library" / "LaunchAgents" / "x.plist", "x"));
  auto r = run({"uninstall", "--data"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, data_.string() +
                       " is a folder chosen with TOLVO_DIR, so it stays; delete the bridge's files in it by hand\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(data_));

  // The default folder, with the link an earlier move left at the older place.
  env_.erase("TOLVO_DIR");
  fs::path def = home_ / ".config" / "tolvo";
  r = run({"uninstall", "--data"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the background service.\n") << "a missing folder: only the agent goes";
  fs::create_directories(def / "acp");
  ASSERT_TRUE(files::write_atomic(def / "devices.json", "[]"));
  fs::create_directory_symlink(def, home_ / ".config" / "pelk-mobile");
  r = run({"uninstall", "--data"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the background service.\nDeleted " + def.string() + ".\n");
  EXPECT_FALSE(fs::exists(def));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / ".config" / "pelk-mobile")));

  // A default folder that is the home folder itself stays.
  fs::create_directory_symlink(home_, def);
  r = run({"uninstall", "--data"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, def.string() + " holds your home folder, so it stays\n");
  EXPECT_TRUE(fs::exists(home_ / "Library"));
}

TEST_F(Standalone, SetupAsksTheBridge) {
  const std::string key(64, 'a');
  const std::string launcher_name = "setup-0123456789abcdef0123456789abcdef.html";
  const std::string trusted = (data_ / "launch" / launcher_name).string();
  struct Case {
    std::string name;
    std::map<std::string, FakeBridge::Answer> answers;
    bool key;
    bool no_open;
    int code;
    std::string out;  // "{addr}" and "{port}" stand for the fake's
    std::string err;
    std::string opened;
    bool opener_fails = false;
  };
  const FakeBridge::Answer healthy{200, R"({"ok":true,"daemon":"up"})"};
  for (const auto& c : std::vector<Case>{
           {"no local key", {{"GET /healthz", healthy}}, false, true, 1, "",
            "this bridge has no local key yet; start it with: tolvo up\n", ""},
           {"another bridge", {{"GET /healthz", healthy}}, true, true, 1, "",
            "the bridge on {addr} did not open its setup page (404 Not Found); is it this bridge, with this folder?\n",
            ""},
           {"ticket", {{"GET /healthz", healthy}, {"POST /local/ticket", {200, R"({"ticket":"t1"})"}}}, true, true, 0,
            "Tolvo setup page, on this Mac only:\n  http://127.0.0.1:{port}/setup#t=t1\n"
            "This address opens it once, within a minute. For a new one: tolvo setup --no-open\n",
            "", ""},
           {"empty ticket", {{"GET /healthz", healthy}, {"POST /local/ticket", {200, R"({"ticket":""})"}}}, true, true,
            1, "", "the bridge on {addr} did not open its setup page; is it this bridge, with this folder?\n", ""},
           {"not json", {{"GET /healthz", healthy}, {"POST /local/ticket", {200, "<html>"}}}, true, true, 1, "",
            "the bridge on {addr} did not open its setup page (200 OK); is it this bridge, with this folder?\n", ""},
           {"launcher", {{"GET /healthz", healthy}, {"POST /local/launcher", {200, R"({"launcher":")" + trusted + R"("})"}}},
            true, false, 0,
            "Opening the Tolvo setup page in this Mac's browser.\nIt opens once, within a minute. For a new one: tolvo "
            "setup\n",
            "", trusted + "\n"},
           // The opener's failure is the command's.
           {"opener fails",
            {{"GET /healthz", healthy}, {"POST /local/launcher", {200, R"({"launcher":")" + trusted + R"("})"}}},
            true, false, 1,
            "Opening the Tolvo setup page in this Mac's browser.\nIt opens once, within a minute. For a new one: tolvo "
            "setup\n",
            "xdg-open could not open a browser (exit status 3). Run tolvo setup --no-open for the page's address; "
            "it opens once, within a minute.\n",
            trusted + "\n", true},
           {"launcher elsewhere",
            {{"GET /healthz", healthy},
             {"POST /local/launcher", {200, R"({"launcher":"/tmp/)" + launcher_name + R"("})"}}},
            true, false, 1, "",
            "the bridge on {addr} did not open its setup page; is it this bridge, with this folder?\n", ""},
           {"launcher misnamed",
            {{"GET /healthz", healthy},
             {"POST /local/launcher",
              {200, R"({"launcher":")" + (data_ / "launch" / "setup-0123456789ABCDEF0123456789abcdef.html").string() +
                        R"("})"}}},
            true, false, 1, "",
            "the bridge on {addr} did not open its setup page; is it this bridge, with this folder?\n", ""},
       }) {
    FakeBridge fake(c.answers);
    std::string addr = "127.0.0.1:" + fake.port();
    auto fill = [&](std::string s) {
      for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"{addr}", addr}, {"{port}", fake.port()}})
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
      return s;
    };
    std::error_code ec;
    fs::remove_all(data_, ec);
    fs::remove(root_ / "opened", ec);
    fs::remove(root_ / "opener-fails", ec);
    if (c.opener_fails) {
      ASSERT_TRUE(files::write_atomic(root_ / "opener-fails", ""));
    }
    fs::create_directories(data_);
    if (c.key) write_key();
    std::vector<std::string> args = {"setup", "--addr", addr};
    if (c.no_open) args.push_back("--no-open");
    auto r = run(args);
    EXPECT_EQ(r.exit.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, fill(c.out)) << c.name;
    EXPECT_EQ(r.err, fill(c.err)) << c.name;
    EXPECT_EQ(read_file(root_ / "opened"), c.opened) << c.name;
    for (const auto& req : fake.requests()) {
      if (req.starts_with("POST")) {
        EXPECT_TRUE(req.ends_with(" key=" + key)) << c.name << ": " << req;
      }
    }
  }
}

// The host part of the address is not used for the setup call: it always goes to 127.0.0.1.
TEST_F(Standalone, SetupCallsTheLoopbackAddressWhateverTheHost) {
  FakeBridge fake({{"GET /healthz", {200, R"({"ok":true})"}}, {"POST /local/ticket", {200, R"({"ticket":"t6"})"}}},
                  /*v6=*/true);
  if (!fake.has_v6()) GTEST_SKIP() << "no IPv6 loopback here";
  fs::create_directories(data_);
  write_key();
  std::string addr = "[::1]:" + fake.port();
  auto r = run({"setup", "--addr", addr, "--no-open"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  http://127.0.0.1:" + fake.port() + "/setup#t=t6\n"), std::string::npos) << r.out;
  // The health check went to the address as given, the ticket call to 127.0.0.1.
  EXPECT_EQ(fake.v6_requests(), std::vector<std::string>{"GET /healthz"});
  auto all = fake.requests();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& q) { return q.starts_with("POST /local/ticket"); }), 1);
}

// The bridge as a launch agent, end to end: up from a session that then ends, status, a
// restart after the bridge dies, and down leaving nothing running.
TEST_F(Standalone, UpStatusDown) {
  env_["PATH"] = (root_ / "bin").string() + ":rel/bin::" + programs_.dir().string() + ":/usr/bin:/bin";
  auto r = run({"up", "--addr", addr_}, /*own_session=*/true);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  // No user manager answers here, so the supervisor runs it, which no login starts.
  EXPECT_EQ(r.out, "The Tolvo bridge runs in the background on " + addr_ +
                       ". It starts again if it stops, but not when you log in, as no systemd user manager takes it "
                       "here; run tolvo up again after a restart.\n");
  EXPECT_FALSE(fs::exists(root_ / "config" / "systemd"));

  std::string plist = plist_path();
  ASSERT_FALSE(plist.empty());
  EXPECT_EQ(fs::path(plist).filename().string().rfind("com.plennivox.tolvo.bridge.", 0), 0u) << plist;
  struct stat st;
  ASSERT_EQ(stat(plist.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(plist);
  EXPECT_NE(text.find("<string>--addr</string>\n<string>" + addr_ + "</string>\n<string>serve</string>\n"
                      "<string>--standalone</string>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>TOLVO_DIR</key><string>" + data_.string() + "</string>"), std::string::npos) << text;
  // The agents' folders, then the caller's PATH without relative or empty entries.
  const std::string h = home_.string();
  EXPECT_NE(text.find("<key>PATH</key><string>" + h + "/.local/bin:" + h + "/.npm-global/bin:" + h + "/.grok/bin:" +
                      (root_ / "bin").string() + ":" + programs_.dir().string() +
                      ":/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin</string>"),
            std::string::npos)
      << text;
  // HOME differs from the account's own home folder, so the agent is given it.
  EXPECT_NE(text.find("<key>HOME</key><string>" + h + "</string>"), std::string::npos) << text;

  auto healthz = [&] { return answers(addr_); };
  // The terminal session that ran up is gone; the bridge still answers.
  EXPECT_TRUE(healthz());
  auto s = run({"status", "--addr", addr_});
  EXPECT_EQ(s.exit.code, 0);
  EXPECT_TRUE(s.out.starts_with("bridge: running\ndaemon: ")) << s.out;
  // The bridge made its pairing key, which counts as one device until devices are listed.
  EXPECT_TRUE(s.out.ends_with("\ndevices: " + std::string(fs::exists(data_ / "key") ? "1" : "0") + "\nreach: lan\n"))
      << s.out;

  // Find the supervisor and the bridge it runs.
  std::string label = fs::path(plist).stem().string();
  auto state = nlohmann::json::parse(read_file(root_ / "launchd" / label / "state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  pid_t sup = state.value("supervisor", 0), bridge = state.value("pid", 0);
  ASSERT_FALSE(gone(sup));
  ASSERT_FALSE(gone(bridge));
  EXPECT_NE(getsid(sup), getsid(0));
  // Its environment is the agent's: quiet, this data folder.
  std::string environ = read_file(fs::path("/proc") / std::to_string(bridge) / "environ");
  EXPECT_NE(environ.find(std::string("TOLVO_QUIET=1") + '\0'), std::string::npos);
  EXPECT_NE(environ.find("TOLVO_DIR=" + data_.string() + '\0'), std::string::npos);

  // A bridge that dies is started again (after the 10 s throttle).
  kill(bridge, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return gone(bridge); }, 5s, 100ms));
  EXPECT_TRUE(wait_until(healthz, 25s, 100ms)) << "not restarted";
  state = nlohmann::json::parse(read_file(root_ / "launchd" / label / "state.json"), nullptr, false);
  pid_t again = state.value("pid", 0);
  EXPECT_NE(again, bridge);

  // up again replaces the running agent.
  r = run({"up", "--addr", addr_});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return gone(sup) && gone(again); }, 5s, 100ms)) << "the old job still runs";
  state = nlohmann::json::parse(read_file(root_ / "launchd" / label / "state.json"), nullptr, false);
  sup = state.value("supervisor", 0);
  bridge = state.value("pid", 0);

  auto d = run({"down"});
  EXPECT_EQ(d.exit.code, 0) << d.err;
  EXPECT_EQ(d.out, "The Tolvo bridge is stopped and does not start at login. tolvo up starts it again.\n");
  EXPECT_TRUE(wait_until([&] { return gone(sup) && gone(bridge); }, 3s, 100ms))
      << "supervisor gone " << gone(sup) << ", bridge gone " << gone(bridge);
  EXPECT_FALSE(healthz());
  EXPECT_EQ(plist_path(), "");
  s = run({"status", "--addr", addr_});
  EXPECT_TRUE(s.out.starts_with("bridge: stopped\ndaemon: unknown\ndevices: ")) << s.out;
}

// Where systemd's user manager answers, up leaves the bridge to it as a user unit, which
// starts at login; down and uninstall take the unit away and stop the bridge.
TEST_F(Standalone, UpThroughTheUserManager) {
  tolvo::testing::set_user_manager(programs_, true);
  const fs::path units = root_ / "config" / "systemd" / "user";
  const fs::path active = programs_.dir() / "systemd" / "active";
  auto healthz = [&] { return answers(addr_); };
  for (std::string undo : {"down", "uninstall"}) {
    auto r = run({"up", "--addr", addr_}, /*own_session=*/true);
    ASSERT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, "The Tolvo bridge runs in the background on " + addr_ +
                         ". It starts when you log in and starts again if it stops.\n");
    const std::string label = fs::path(plist_path()).stem().string();
    const std::string name = label + ".service";
    std::string text = read_file(units / name);
    EXPECT_NE(text.find("\nExecStart=\"" + fs::canonical(kBinary).string() + "\" \"--addr\" \"" + addr_ +
                        "\" \"serve\" \"--standalone\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nEnvironment=\"TOLVO_QUIET=1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nEnvironment=\"TOLVO_DIR=" + data_.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestart=always\nRestartSec=10\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(units / "default.target.wants" / name));
    EXPECT_FALSE(fs::exists(root_ / "launchd" / label)) << "the supervisor took it too";

    // The bridge the manager started answers, with the agent's environment.
    pid_t bridge = std::stoi("0" + read_file(active / name));
    ASSERT_GT(bridge, 0);
    EXPECT_TRUE(healthz());
    auto s = run({"status", "--addr", addr_});
    EXPECT_TRUE(s.out.starts_with("bridge: running\n")) << s.out;
    std::string environ = read_file(fs::path("/proc") / std::to_string(bridge) / "environ");
    EXPECT_NE(environ.find(std::string("TOLVO_QUIET=1") + '\0'), std::string::npos);

    auto d = run({undo});
    EXPECT_EQ(d.exit.code, 0) << undo << ": " << d.err;
    EXPECT_EQ(d.out, undo == "down" ? "The Tolvo bridge is stopped and does not start at login. tolvo up starts it "
                                      "again.\n"
                                    : "Removed the background service.\n");
    EXPECT_TRUE(wait_until([&] { return gone(bridge); }, 5s, 100ms)) << undo << ": the bridge still runs";
    EXPECT_FALSE(fs::exists(units / name)) << undo;
    EXPECT_FALSE(fs::exists(fs::symlink_status(units / "default.target.wants" / name))) << undo;
    std::vector<std::string> verbs;
    for (const auto& c : tolvo::testing::calls(programs_, "systemctl"))
      if (c.args.size() == 3 && c.args[2] == name) verbs.push_back(c.args[1]);
    ASSERT_GE(verbs.size(), 2u) << undo;
    EXPECT_EQ(std::vector<std::string>(verbs.end() - 2, verbs.end()), (std::vector<std::string>{"disable", "stop"}))
        << undo;
    EXPECT_FALSE(healthz()) << undo;
  }
}

}  // namespace
}  // namespace tolvo
