// `tolvo serve` as a whole: its doors, its local key, its end on a signal and its failures.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using Clock = std::chrono::steady_clock;

using tolvo::testing::read_file;

// A socket bound and listening on 127.0.0.1:port, closed on destruction.
struct Squatter {
  int fd = -1;
  explicit Squatter(int port) : fd(tolvo::testing::listen_loopback(port)) {}
  ~Squatter() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP client connected to 127.0.0.1:port that writes what it is given and keeps the
// connection open.
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) : fd(tolvo::testing::connect_loopback(port)) {}
  bool send(std::string_view s) { return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until the bytes received so far hold text.
  bool read_until(std::string_view text) {
    std::string got;
    char buf[1024];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return true;
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(Serve, AnswersOnBothDoors) {
  auto b = Bridge::start();
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;

  auto h = br.get("/healthz");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  auto body = nlohmann::json::parse(h->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << h->body;
  EXPECT_EQ(body.value("ok", false), true);
  EXPECT_EQ(body.value("version", ""), "0.21.0");
  EXPECT_EQ(body.value("edition", ""), "external");

  // The tunnel door at the next port gives every caller the outside handler: the health check
  // answers, API paths get the "wifi_only" refusal.
  auto th = br.call("GET", "/healthz", {}, {}, br.port() + 1);
  ASSERT_TRUE(th) << th.error().message();
  EXPECT_EQ(th->status, 200);
  auto ta = br.call("GET", "/api/sessions", {}, {}, br.port() + 1);
  ASSERT_TRUE(ta) << ta.error().message();
  EXPECT_EQ(ta->status, 403);
  EXPECT_EQ(ta->headers.value("X-Pelk-Error"), "wifi_only");

  // The same path through the main door from loopback is an insider's call: never wifi_only.
  auto ma = br.get("/api/sessions");
  ASSERT_TRUE(ma) << ma.error().message();
  EXPECT_NE(ma->headers.value("X-Pelk-Error"), "wifi_only");
}

TEST(Serve, MakesThePrivateLocalKeyOnceAndKeepsIt) {
  TempDir data("tolvo-data");
  std::string first;
  {
    auto b = Bridge::start({.dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    auto path = data.path() / "local.key";
    first = read_file(path);
    ASSERT_EQ(first.size(), 65u) << first;
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(first.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (*b)->signal(SIGTERM);
    auto e = (*b)->wait_exit(30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 0) << (*b)->err();
  }
  auto again = Bridge::start({.dir = data.path()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_file(data.path() / "local.key"), first);
}

class EndSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndSignal, EndsPromptlyWithStatusZeroAndLeavesNoChild) {
  // A stand-in `caffeinate` that stays until it is killed, so the test can see the child.
  tolvo::testing::FakePrograms bin;
  bin.add("caffeinate", "exec sleep 600\n");
  int port = free_port_pair();
  auto b = Bridge::start({
      .args = {"serve", "--awake", "--addr", fmt::format("127.0.0.1:{}", port)},
      .env = {"PATH=" + bin.path()},
  });
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;

  std::vector<int> kids;
  tolvo::testing::wait_until(
      [&] {
        kids = br.children();
        return !kids.empty();
      },
      5s);
  ASSERT_FALSE(kids.empty()) << "the keep-awake child never started\n" << br.out() << br.err();

  // A kept-alive connection between requests does not hold the shutdown.
  RawClient idle(br.port());
  ASSERT_TRUE(idle.send(fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", br.port())));
  ASSERT_TRUE(idle.read_until("\r\n\r\n"));

  auto t0 = Clock::now();
  br.signal(GetParam());
  auto e = br.wait_exit(testing::slack(5s));
  ASSERT_TRUE(e) << "still running long after the signal";
  // An idle connection that held the shutdown would hold it for its idle limit (minutes); the margin
  // is for sanitizer builds, whose exit checks take a while.
  EXPECT_LT(Clock::now() - t0, testing::slack(4s));
  EXPECT_EQ(e->code, 0) << br.err();
  EXPECT_EQ(br.err(), "");
  tolvo::testing::wait_until([&] { return std::none_of(kids.begin(), kids.end(), process_alive); }, 2s);
  for (int k : kids) EXPECT_FALSE(process_alive(k)) << "child " << k << " outlived the bridge";
}

INSTANTIATE_TEST_SUITE_P(Serve, EndSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Serve, HungRequestDoesNotOutliveTheShutdownDeadline) {
  auto b = Bridge::start();
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;

  // A request whose body never finishes arriving holds its connection mid-request, even
  // after its answer (the server waits for the rest to keep the connection); the answer
  // shows that the server has it.
  RawClient c(br.port());
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.send(fmt::format("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelk-Mobile: 1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
                                 br.port())));
  ASSERT_TRUE(c.send("{\"a\":"));
  ASSERT_TRUE(c.read_until("\r\n\r\n"));

  auto t0 = Clock::now();
  br.signal(SIGTERM);
  auto e = br.wait_exit(testing::slack(8s));
  auto took = Clock::now() - t0;
  ASSERT_TRUE(e) << "the bridge outlived its shutdown deadline by far";
  // The open request got its 3 s, no more; the shutdown then reports the deadline.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 3s + testing::slack(2s));
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(br.err(), "context deadline exceeded\n");
}

// The report files of the diagnostics queue: 16 hexadecimal digits and ".json".
std::vector<fs::path> reports(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(data / "diagnostics", ec)) {
    auto n = e.path().filename().string();
    if (n.size() == 21 && n.ends_with(".json") && n.substr(0, 16).find_first_not_of("0123456789abcdef") == std::string::npos)
      out.push_back(e.path());
  }
  return out;
}

TEST(Serve, FailureInTheGuardedServiceIsRecordedOnceAndEndsTheProcess) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  TempDir data("tolvo-data");
  {
    auto b = Bridge::start({.env = {"TOLVO_TEST_CRASH=throw"}, .wait_healthy = false, .dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    auto e = (*b)->wait_exit(30s);
    ASSERT_TRUE(e) << "the bridge went on after the failure";
    EXPECT_NE(e->code, 0);
  }
  auto got = reports(data.path());
  ASSERT_EQ(got.size(), 1u);
  auto rep = nlohmann::json::parse(read_file(got[0]), nullptr, false);
  EXPECT_EQ(rep.value("kind", ""), "panic") << rep.dump();

  // The next start finds the crash output marked as recorded and adds no second report.
  auto again = Bridge::start({.dir = data.path()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(reports(data.path()).size(), 1u);
}

TEST(Serve, FatalSignalIsReportedAtTheNextStartAndACleanStopLeavesNoCrashOutput) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  TempDir data("tolvo-data");
  {
    auto b = Bridge::start({.env = {"TOLVO_TEST_CRASH=segv"}, .wait_healthy = false, .dir = data.path()});
    ASSERT_TRUE(b) << b.error().message();
    auto e = (*b)->wait_exit(30s);
    ASSERT_TRUE(e) << "the bridge went on after the fault";
    EXPECT_EQ(e->signal, SIGSEGV);
  }
  EXPECT_TRUE(reports(data.path()).empty()) << "a crash is reported by the next start, not by the dying one";

  auto again = Bridge::start({.dir = data.path()});
  ASSERT_TRUE(again) << again.error().message();
  auto got = reports(data.path());
  ASSERT_EQ(got.size(), 1u);
  auto rep = nlohmann::json::parse(read_file(got[0]), nullptr, false);
  EXPECT_EQ(rep.value("kind", ""), "fatal") << rep.dump();
  EXPECT_EQ(rep.value("reason", ""), "segmentation violation") << rep.dump();
  ASSERT_TRUE(rep.contains("frames") && rep["frames"].is_array()) << rep.dump();
  EXPECT_FALSE(rep["frames"].empty()) << rep.dump();

  (*again)->signal(SIGTERM);
  auto e = (*again)->wait_exit(30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0);
  EXPECT_FALSE(fs::exists(data.path() / "diagnostics" / "crash.out"));
  EXPECT_EQ(reports(data.path()).size(), 1u);
}

struct StartFailure {
  const char* name;
  std::vector<std::string> flags;  // after "serve"
  std::vector<std::string> env;
  bool squat;  // hold the main door's port first
  const char* text;  // how standard error, one line, begins
  void (*prepare)(const fs::path& data) = nullptr;  // readies the data folder
};

class StartFails : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFails, EndsWithItsErrorAndStatusOne) {
  const auto& c = GetParam();
  int port = free_port_pair();
  std::optional<Squatter> sq;
  if (c.squat) {
    sq.emplace(port);
    ASSERT_GE(sq->fd, 0);
  }
  std::vector<std::string> args = {"serve", "--addr", fmt::format("127.0.0.1:{}", port)};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  TempDir data("tolvo-data");
  if (c.prepare) c.prepare(data.path());
  auto b = Bridge::start({.args = args, .env = c.env, .wait_healthy = false, .dir = data.path()});
  ASSERT_TRUE(b) << b.error().message();
  auto e = (*b)->wait_exit(30s);
  ASSERT_TRUE(e) << "serve kept running";
  EXPECT_EQ(e->code, 1);
  std::string err = (*b)->err();
  EXPECT_TRUE(err.starts_with(c.text)) << err;
  EXPECT_TRUE(err.ends_with("\n") && err.find('\n') == err.size() - 1) << err;
}

// A local key that cannot be written: a folder with something in it stands where it goes.
void key_blocked(const fs::path& data) {
  fs::create_directories(data / "local.key" / "in-the-way");
}

INSTANTIATE_TEST_SUITE_P(
    Serve, StartFails,
    ::testing::Values(StartFailure{"PortInUse", {}, {}, true, "net: listen tcp 127.0.0.1:"},
                      StartFailure{"BadEdition", {}, {"TOLVO_EDITION=deluxe"}, false,
                                   "TOLVO_EDITION must be external, internal, or core\n"},
                      // Nothing on the search path can keep the computer awake.
                      StartFailure{"NoKeepAwake", {"--awake"}, {"PATH=/nonexistent"}, false,
                                   "caffeinate is not installed\n"},
                      // The bridge never serves without its local key.
                      StartFailure{"NoLocalKey", {}, {}, false, "the local key: ", key_blocked},
                      // A checksum setting reaches a script's text, so only hex digits pass.
                      StartFailure{"BadScriptSum", {}, {"TOLVO_CURSOR_SCRIPT_SHA256=$(reboot)"}, false,
                                   "TOLVO_CURSOR_SCRIPT_SHA256 is not a SHA-256 sum (64 hex digits).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Serve, TakenTunnelDoorIsOnlyAWarning) {
  int port = free_port_pair();
  Squatter sq(port + 1);
  ASSERT_GE(sq.fd, 0);
  auto b = Bridge::start({.args = {"serve", "--addr", fmt::format("127.0.0.1:{}", port)}});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)->wait_output("level=WARN msg=tunnel result=\"no tunnel port\"")) << (*b)->out();
}

TEST(Serve, HostHasNoTunnelDoorAndSkipsKeepAwake) {
  int port = free_port_pair();
  auto b = Bridge::start({.args = {"serve", "--host", "--awake", "--addr", fmt::format("127.0.0.1:{}", port)}});
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;
  EXPECT_TRUE(br.wait_output("level=INFO msg=awake result=\"skipped on a host\"")) << br.out();
  // A host has no desktop app: its daemon caller is the absent one.
  auto h = br.get("/healthz");
  ASSERT_TRUE(h) << h.error().message();
  auto health = nlohmann::json::parse(h->body, nullptr, false);
  EXPECT_EQ(health.value("reason", ""), "pelk_quit") << h->body;
  EXPECT_FALSE(br.call("GET", "/healthz", {}, {}, port + 1, 1s)) << "a host opened a tunnel door";
  // No keep-awake child; the start sweep's short runtime probes (sandboxes) end on their own.
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return br.children().empty(); }, tolvo::testing::slack(10s)));
  br.signal(SIGTERM);
  auto e = br.wait_exit(testing::slack(5s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0) << br.err();
}

TEST(Serve, DiagnosticsThatCannotStartAreOnlyAWarning) {
  TempDir data("tolvo-data");
  std::ofstream(data.path() / "diagnostics") << "a file where the folder goes";
  auto b = Bridge::start({.dir = data.path()});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)->wait_output("level=WARN msg=diagnostics result=off err=")) << (*b)->out();
  (*b)->signal(SIGTERM);
  auto e = (*b)->wait_exit(testing::slack(5s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0) << (*b)->err();
}

TEST(Serve, NoLanAddressStillServes) {
  // A network namespace of its own leaves the bridge with loopback only.
  if (::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
  int port = free_port_pair();
  auto b = Bridge::start({
      .args = {"serve", "--addr", fmt::format("127.0.0.1:{}", port)},
      .wait_healthy = false,
      .wrapper = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"},
  });
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;
  EXPECT_TRUE(br.wait_output("no LAN address")) << br.out() << br.err();
  EXPECT_TRUE(br.wait_output("level=WARN msg=lan")) << br.out();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(br.running()) << br.out() << br.err();
  br.signal(SIGTERM);
  auto e = br.wait_exit(testing::slack(5s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0) << br.err();
}

}  // namespace
}  // namespace tolvo::test
