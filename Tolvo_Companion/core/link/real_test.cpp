// The link against the built bridge: a bridge it launches, one it adopts, and another user's
// program squatting on the port.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/launcher.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"
#include "lib/proc/proc.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

int free_port() {
  int port = 0;
  int fd = tolvo::testing::bind_loopback(0, &port);
  ::close(fd);
  return port;
}

class Real : public ::testing::Test {
 protected:
  Real() {
    env_.set("TOLVO_TEST_PORT", std::to_string(port_));
    env_.set("HOME", home_.path().string());
    env_.set("TOLVO_DIR", (home_.path() / "data").string());
    env_.set("TOLVO_COMPANION_BIN", tolvo::testing::tolvo_binary().string());
  }
  ~Real() override { bridge_.stop_if_owned(); }

  // Runs the link in real time: timers fall due as the clock reaches them.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto start = ex_.now();
    auto real_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      ex_.run_until([&] { return pred() || (requests_.in_flight() == 0 && ex_.ready() == 0); }, 1s);
      if (pred()) return true;
      auto elapsed = std::chrono::steady_clock::now() - real_start;
      if (ex_.now() - start < elapsed) ex_.advance(elapsed - (ex_.now() - start));
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  Result<net::ClientResponse> call(const std::string& method, const std::string& path, std::string body,
                                   const std::string& key) {
    net::ClientRequest r;
    r.method = method;
    r.url = base_url() + path;
    r.body = std::move(body);
    if (!key.empty()) r.headers.set("X-Pelk-Local", key);
    if (!r.body.empty()) r.headers.set("Content-Type", "application/json");
    return net::fetch(Context::background(), r);
  }

  TempDir home_;
  int port_ = free_port();
  ScopedEnv env_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  ProcLauncher launcher_;
  testing::FakeLid lid_;
  testing::FakeLogin login_;
  MemoryDefaults defaults_;
  RecordingOpener opener_;
  Bridge bridge_{requests_, Host{launcher_, lid_, login_, defaults_, opener_, "com.plennivox.tolvo.companion",
                                 (home_.path() / "support").string(), ""}};
};

TEST_F(Real, ALaunchedBridgeIsPolledWithTheKeyReadFreshAndStoppedOnQuit) {
  bridge_.start();
  ASSERT_TRUE(run_until([&] { return bridge_.state().ready && !bridge_.state().line.empty() &&
                                     bridge_.state().line != "Starting remote control."; }))
      << bridge_.state().line;
  ASSERT_TRUE(bridge_.started_by_us());
  int pid = bridge_.child_pid();
  ASSERT_GT(pid, 0);
  const auto key_file = home_.path() / "data" / "local.key";
  const std::string key = LocalKey::value();
  ASSERT_FALSE(key.empty());

  // A wrong key in the file goes with the next poll: the bridge refuses it, nothing changes.
  write_file(key_file, "not-the-key\n");
  auto renamed = call("POST", "/companion/name", R"({"name":"Renamed Desk"})", key);
  ASSERT_TRUE(renamed) << renamed.error().message();
  ASSERT_EQ(renamed->status, 204) << renamed->body;
  run_until([] { return false; }, 5s);
  EXPECT_NE(bridge_.state().name, "Renamed Desk");
  // The right key again: the next poll shows the new name.
  write_file(key_file, key + "\n");
  ASSERT_TRUE(run_until([&] { return bridge_.state().name == "Renamed Desk"; }, 20s));

  bridge_.stop_if_owned();
  EXPECT_FALSE(bridge_.has_child());
  EXPECT_FALSE(tolvo::testing::process_alive(pid));
}

TEST_F(Real, AnAdoptedBridgeOutlivesQuit) {
  auto adopted = test::Bridge::start({.args = {"serve", "--addr", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(adopted) << adopted.error().message();
  env_.set("TOLVO_DIR", (*adopted)->dir().string());
  bridge_.start();
  ASSERT_TRUE(run_until([&] { return bridge_.state().ready && bridge_.state().line != "Starting remote control."; }));
  EXPECT_FALSE(bridge_.started_by_us());
  bridge_.stop_if_owned();
  EXPECT_TRUE((*adopted)->running());
  auto h = (*adopted)->get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(Real, ASquatterOfAnotherUserNeverSeesTheKey) {
  if (::geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "the squatter runs as another user, which needs root";
    GTEST_SKIP() << "the squatter runs as another user, which needs root";
  }
  write_file(home_.path() / "data" / "local.key", "secret-key\n");
  // nobody's program on the bridge's port, printing every request line and header it gets.
  const std::string server =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_GET(self):\n"
      "    print(self.requestline, dict(self.headers), flush=True)\n"
      "    self.send_response(200); self.send_header('Content-Length','2'); self.end_headers(); self.wfile.write(b'{}')\n"
      "  def log_message(self,*a): pass\n"
      "s=http.server.HTTPServer(('127.0.0.1'," + std::to_string(port_) + "),H)\n"
      "print('ready',flush=True)\n"
      "s.serve_forever()\n";
  proc::Spec spec;
  spec.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", server};
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::ToOut;
  auto squatter = proc::Child::start(spec);
  ASSERT_TRUE(squatter) << squatter.error().message();
  std::string seen;
  auto read_some = [&](std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{squatter->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::read(squatter->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
      }
    }
  };
  for (int i = 0; i < 100 && seen.find("ready") == std::string::npos; ++i) read_some(100ms);
  ASSERT_NE(seen.find("ready"), std::string::npos) << seen;

  // The same program answers a plain client: it is a working server.
  auto plain = call("GET", "/healthz", "", "");
  ASSERT_TRUE(plain) << plain.error().message();
  // Through the link: no answer counts, and nothing was sent.
  std::optional<Answer> got;
  requests_.send(LocalRequest::make("/companion/status", std::nullopt, 4), [&](Answer a) { got = std::move(a); });
  ASSERT_TRUE(ex_.run_until([&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
  std::optional<bool> healthy;
  bridge_.spawn([](Bridge& b, std::optional<bool>& out) -> Task<void> {
    auto h = b.healthy();
    out = co_await h;
  }(bridge_, healthy));
  ASSERT_TRUE(ex_.run_until([&] { return healthy.has_value(); }));
  EXPECT_FALSE(*healthy);
  read_some(300ms);
  EXPECT_EQ(seen.find("secret-key"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Pelk-Local"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/companion/status"), std::string::npos) << seen;
  EXPECT_NE(seen.find("GET /healthz"), std::string::npos) << seen;  // the plain client's alone
  std::ignore = squatter->terminate(1s);
}

TEST(InstallLayout, InfoPlistBesideTheProgramCarriesTheBridgesVersion) {
  auto dir = tolvo::testing::tolvo_binary().parent_path();
  auto info = CompanionVersion::read_info(dir.string());
  EXPECT_EQ(info.value("CFBundleIdentifier", ""), "com.plennivox.tolvo.companion");
  EXPECT_EQ(info.value("CFBundleExecutable", ""), "tolvo-companion");
  EXPECT_TRUE(info.value("TolvoDownloads", "").starts_with("https://"));
  EXPECT_FALSE(info.value("CFBundleVersion", "").empty());
  auto out = proc::run(Context::background().with_timeout(20s), {.argv = {tolvo::testing::tolvo_binary().string(), "version"}});
  ASSERT_TRUE(out) << out.error().message();
  auto v = json::parse(out->out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << out->out;
  EXPECT_EQ(info.value("CFBundleShortVersionString", ""), v.value("version", "?"));
}

}  // namespace
}  // namespace tolvo::companion
