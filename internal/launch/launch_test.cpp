#include "internal/launch/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/confdir/confdir.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::launch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;

// A TCP listener on 127.0.0.1 that answers every connection with one fixed HTTP response.
class Listener {
 public:
  explicit Listener(std::string response = "") : response_(std::move(response)) {
    fd_ = tolvo::testing::listen_loopback(0, &port_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (!response_.empty()) {
          std::string req;
          char buf[1024];
          while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 1000) <= 0) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, size_t(n));
          }
          requests_++;
          [[maybe_unused]] auto w = write(c, response_.data(), response_.size());
        }
        close(c);
      }
    });
  }
  ~Listener() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string colon_port() const { return ":" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A port nothing listens on.
std::string free_addr() {
  Listener l;
  return l.addr();
}

class Temp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", root_);
    env_.unset("TOLVO_DIR");
    env_.unset("PELK_MOBILE_DIR");
  }
  TempDir tmp_{"launch-test"};
  ScopedEnv env_;
  fs::path root_ = tmp_.path();
};

// Records the commands it is asked to run; answers from a script.
struct Recorder {
  std::vector<std::string> calls;
  std::function<Status(const std::string&)> answer = [](const std::string& line) -> Status {
    if (line.starts_with("launchctl print")) return fail("not loaded");
    return {};
  };
  Runner runner() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      return answer(line);
    };
  }
};

TEST(Label, ForFolders) {
  TempDir home("launch-label");
  ScopedEnv env;
  env.set("HOME", home.path());
  auto def = confdir::default_dir();
  ASSERT_TRUE(def);
  EXPECT_EQ(label_for(""), "com.plennivox.tolvo.bridge");
  EXPECT_EQ(label_for(*def), "com.plennivox.tolvo.bridge");
  EXPECT_EQ(label_for(*def + "/"), "com.plennivox.tolvo.bridge");
  std::string other = label_for("/srv/tolvo");
  EXPECT_EQ(other, "com.plennivox.tolvo.bridge." + confdir::mark("/srv/tolvo"));
  EXPECT_EQ(other.size(), std::string("com.plennivox.tolvo.bridge.").size() + 12);

  struct Case {
    std::string label;
    std::optional<std::string> older;
  };
  for (const auto& c : std::vector<Case>{
           {"com.plennivox.tolvo.bridge", "com.pelk.mobile"},
           {"com.plennivox.tolvo.bridge.0123456789ab", "com.pelk.mobile.0123456789ab"},
           {"com.plennivox.tolvo.bridgeX", std::nullopt},
           {"com.example.other", std::nullopt},
       }) {
    EXPECT_EQ(legacy_label(c.label), c.older) << c.label;
  }
}

TEST(Plist, ExactText) {
  Options o;
  o.home = "/Users/ann";
  o.executable = "/opt/tolvo/bin/tolvo";
  o.addr = ":8787";
  o.env = {{"PATH", "/usr/bin:/bin"}, {"TOLVO_DIR", "/srv/t"}};
  EXPECT_EQ(plist(o),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>com.plennivox.tolvo.bridge</string>\n"
            "<key>ProgramArguments</key><array>\n"
            "<string>/opt/tolvo/bin/tolvo</string>\n"
            "<string>--addr</string>\n"
            "<string>:8787</string>\n"
            "<string>serve</string>\n"
            "<string>--standalone</string>\n"
            "</array>\n"
            "<key>EnvironmentVariables</key><dict>\n"
            "<key>TOLVO_QUIET</key><string>1</string>\n"
            "<key>PATH</key><string>/usr/bin:/bin</string>\n"
            "<key>TOLVO_DIR</key><string>/srv/t</string>\n"
            "</dict>\n"
            "<key>RunAtLoad</key><true/>\n"
            "<key>KeepAlive</key><true/>\n"
            "<key>ThrottleInterval</key><integer>10</integer>\n"
            "</dict></plist>\n");
  EXPECT_EQ(o.plist_path(), fs::path("/Users/ann/Library/LaunchAgents/com.plennivox.tolvo.bridge.plist"));
}

TEST(Plist, EscapingOrderAndSwitches) {
  Options o;
  o.home = "/h";
  o.executable = "/x/to<l>vo";
  o.addr = "0.0.0.0:8787";
  o.awake = true;
  o.label = "a&b's";
  o.env = {{"lower", "1"}, {"TOLVO_QUIET", "0"}, {"Zed", "\"q\""}, {"ABC", "x&y"}};
  std::string p = plist(o);
  EXPECT_NE(p.find("<key>Label</key><string>a&amp;b's</string>\n"), std::string::npos) << p;
  EXPECT_NE(p.find("<string>/x/to&lt;l&gt;vo</string>\n<string>--addr</string>\n<string>0.0.0.0:8787</string>\n"
                   "<string>--awake</string>\n<string>serve</string>\n<string>--standalone</string>\n"),
            std::string::npos)
      << p;
  // Exactly one TOLVO_QUIET, with "1"; the rest in ascending byte order (upper case first).
  EXPECT_NE(p.find("<key>TOLVO_QUIET</key><string>1</string>\n"
                   "<key>ABC</key><string>x&amp;y</string>\n"
                   "<key>Zed</key><string>&quot;q&quot;</string>\n"
                   "<key>lower</key><string>1</string>\n</dict>"),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("TOLVO_QUIET"), p.rfind("TOLVO_QUIET"));
  EXPECT_EQ(xml_text("a&<>\"'b"), "a&amp;&lt;&gt;&quot;'b");
}

TEST_F(Temp, UpWritesTheListAndLoadsIt) {
  Recorder rec;
  Options o;
  o.home = root_.string();
  o.executable = "/bin/tolvo";
  o.addr = free_addr();
  o.run = rec.runner();
  ASSERT_TRUE(up(Context::background(), o));
  std::string target = o.domain() + "/com.plennivox.tolvo.bridge";
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launchctl bootout " + target, "launchctl print " + target,
                                                 "launchctl bootstrap " + o.domain() + " " + o.plist_path().string()}));
  EXPECT_EQ(o.domain(), "gui/" + std::to_string(getuid()));
  struct stat st;
  ASSERT_EQ(stat(o.plist_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ / "Library" / "LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*files::read(o.plist_path()), plist(o));
}

TEST_F(Temp, UpRemovesTheOlderAgentFirst) {
  fs::create_directories(root_ / "Library" / "LaunchAgents");
  fs::path older = root_ / "Library" / "LaunchAgents" / "com.pelk.mobile.0123456789ab.plist";
  ASSERT_TRUE(files::write_atomic(older, "old"));
  Recorder rec;
  Options o;
  o.home = root_.string();
  o.executable = "/bin/tolvo";
  o.addr = free_addr();
  o.label = "com.plennivox.tolvo.bridge.0123456789ab";
  o.run = rec.runner();
  ASSERT_TRUE(up(Context::background(), o));
  ASSERT_GE(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], "launchctl bootout " + o.domain() + "/com.pelk.mobile.0123456789ab");
  EXPECT_EQ(rec.calls[1], "launchctl bootout " + o.service_target());
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(o.plist_path()));
}

TEST_F(Temp, UpFailures) {
  Options empty;
  EXPECT_EQ(up(Context::background(), empty).error().message(), "up needs a home, a binary, and an address");
  EXPECT_EQ(down(Context::background(), empty).error().message(), "down needs a home");

  // Bootstrap never succeeds: three tries a second apart, then the list is removed.
  Recorder rec;
  rec.answer = [](const std::string& line) -> Status {
    if (line.starts_with("launchctl print") || line.starts_with("launchctl bootstrap")) return fail("no");
    return {};
  };
  Options o;
  o.home = root_.string();
  o.executable = "/bin/tolvo";
  o.addr = free_addr();
  o.run = rec.runner();
  auto t0 = std::chrono::steady_clock::now();
  auto st = up(Context::background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "launchctl bootstrap failed");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(std::count_if(rec.calls.begin(), rec.calls.end(), [](auto& c) { return c.starts_with("launchctl bootstrap"); }),
            3);
  EXPECT_FALSE(fs::exists(o.plist_path()));

  // The old job stays known and the address stays taken: after the wait, the address failure;
  // an earlier list is left in place.
  ASSERT_TRUE(files::write_atomic(o.plist_path(), "earlier"));
  Listener busy;
  Recorder loaded;
  loaded.answer = [](const std::string&) -> Status { return {}; };
  o.run = loaded.runner();
  o.addr = busy.colon_port();
  o.free_wait = 600ms;
  t0 = std::chrono::steady_clock::now();
  st = up(Context::background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), o.addr +
                                      " is already in use, as by Tolvo Companion or a bridge started in Terminal. "
                                      "Quit that first, or choose another address with --addr");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_GE(std::count_if(loaded.calls.begin(), loaded.calls.end(), [](auto& c) { return c.starts_with("launchctl print"); }),
            2);
  EXPECT_EQ(*files::read(o.plist_path()), "earlier");

  // The context ends while the old job is still known: its failure.
  auto ctx = Context::background().child();
  std::jthread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  o.free_wait = 10s;
  st = up(ctx, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled)) << st.error().message();
}

TEST_F(Temp, DownRemovesBothAgents) {
  Recorder rec;
  Options o;
  o.home = root_.string();
  o.run = rec.runner();
  ASSERT_TRUE(down(Context::background(), o)) << "nothing installed";
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launchctl bootout " + o.service_target()}));

  fs::create_directories(root_ / "Library" / "LaunchAgents");
  ASSERT_TRUE(files::write_atomic(o.plist_path(), "x"));
  ASSERT_TRUE(files::write_atomic(root_ / "Library" / "LaunchAgents" / "com.pelk.mobile.plist", "x"));
  rec.calls.clear();
  ASSERT_TRUE(down(Context::background(), o));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launchctl bootout " + o.service_target(),
                                                 "launchctl bootout " + o.domain() + "/com.pelk.mobile"}));
  EXPECT_FALSE(fs::exists(o.plist_path()));
  EXPECT_FALSE(fs::exists(root_ / "Library" / "LaunchAgents" / "com.pelk.mobile.plist"));
}

TEST(Addr, FreeAndTaken) {
  std::string addr, bare;
  {
    Listener l;
    addr = l.addr();
    bare = l.colon_port();
    EXPECT_FALSE(addr_free(addr));
    EXPECT_FALSE(addr_free(bare)) << "a bare :port is probed on 127.0.0.1";
  }
  EXPECT_TRUE(addr_free(addr));
  EXPECT_TRUE(addr_free(bare));
  EXPECT_TRUE(addr_free("nonsense"));
}

TEST(Health, Answers) {
  struct Case {
    std::string response;
    bool healthy;
    std::string daemon;
    std::string status_line;
  };
  for (const auto& c : std::vector<Case>{
           {http(200, R"({"ok":true,"daemon":"up"})"), true, "up", "running\ndaemon: up"},
           {http(500, R"({"ok":true,"daemon":"down"})"), true, "down", "running\ndaemon: down"},
           {http(200, R"({"ok":true,"daemon":"sleepy"})"), true, "sleepy", "running\ndaemon: unknown"},
           {http(200, R"({"ok":true})"), true, "", "running\ndaemon: unknown"},
           {http(200, R"({"ok":true} trailing)"), true, "", "running\ndaemon: unknown"},
           {http(200, R"({"ok":false,"daemon":"up"})"), false, "", "stopped\ndaemon: unknown"},
           {http(200, R"({"ok":"true"})"), false, "", "stopped\ndaemon: unknown"},
           {http(200, "not json"), false, "", "stopped\ndaemon: unknown"},
           {http(200, R"([true])"), false, "", "stopped\ndaemon: unknown"},
           {http(200, R"({"pad":")" + std::string(5000, 'x') + R"(","ok":true})"), false, "",
            "stopped\ndaemon: unknown"},
       }) {
    Listener l(c.response);
    auto h = get_health(Context::background(), l.colon_port());
    EXPECT_EQ(h.has_value(), c.healthy) << c.response;
    if (h) {
      EXPECT_EQ(h->daemon, c.daemon) << c.response;
    }
    EXPECT_GE(l.requests(), 1) << "asked at 127.0.0.1 for a bare :port";

    TempDir data("launch-status");
    Options o;
    o.data_dir = data.path();
    o.home = data.path();
    o.addr = l.addr();
    auto text = status(Context::background(), o);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "bridge: " + c.status_line + "\ndevices: 0\nreach: lan\n");
  }
  EXPECT_FALSE(get_health(Context::background(), free_addr()));
}

TEST(Health, WaitHealthy) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_healthy(Context::background(), free_addr(), 600ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2s);

  Listener l(http(200, R"({"ok":true})"));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_healthy(Context::background(), l.addr(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto ctx = Context::background().child();
  ctx.cancel();
  EXPECT_FALSE(wait_healthy(ctx, free_addr(), 5s));
}

TEST_F(Temp, DeviceCount) {
  fs::path dir = root_ / "data";
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::optional<std::string> devices, guests;
    bool key;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", std::nullopt, std::nullopt, false, 0},
           {"key only", std::nullopt, std::nullopt, true, 1},
           {"array and guests", "[{},{},{}]", R"({"guests":[{},{}]})", true, 5},
           {"object", R"({"devices":[{},{}]})", std::nullopt, false, 2},
           {"other json", R"({"phones":[{}]})", R"({"guests":"none"})", false, 0},
           {"not json", "nope", "nope", false, 0},
           {"guests without devices", std::nullopt, R"({"guests":[{}]})", false, 1},
       }) {
    fs::remove(dir / "devices.json");
    fs::remove(dir / "guests.json");
    fs::remove(dir / "key");
    if (c.devices) {
      ASSERT_TRUE(files::write_atomic(dir / "devices.json", *c.devices));
    }
    if (c.guests) {
      ASSERT_TRUE(files::write_atomic(dir / "guests.json", *c.guests));
    }
    if (c.key) {
      ASSERT_TRUE(files::write_atomic(dir / "key", "k"));
    }
    auto n = device_count(root_.string(), dir.string());
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.name;
  }
  // devices.json that cannot be read: the failure, and status gives no text.
  fs::remove(dir / "devices.json");
  fs::create_directories(dir / "devices.json");
  EXPECT_FALSE(device_count(root_.string(), dir.string()));
  Options o;
  o.home = root_.string();
  o.data_dir = dir.string();
  o.addr = free_addr();
  EXPECT_FALSE(status(Context::background(), o));

  // Without a chosen folder: the default folder, else the older one.
  auto def = confdir::default_dir();
  ASSERT_TRUE(def);
  fs::path older = fs::path(*def).parent_path() / "pelk-mobile";
  fs::create_directories(older);
  ASSERT_TRUE(files::write_atomic(older / "devices.json", "[{}]"));
  EXPECT_EQ(*device_count(root_.string(), ""), 1);
  fs::create_directories(*def);
  EXPECT_EQ(*device_count(root_.string(), ""), 0);
}

}  // namespace
}  // namespace tolvo::launch
