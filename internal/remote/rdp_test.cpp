// RDP gateways against a stand-in `docker` that records its argument lists and plays the
// gateway container: its probes, FreeRDP's output, and the stand-in screen helper as tolvo-desk.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/remote/remote.hpp"
#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

const std::string kFp = "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class FakeSandboxes : public Sandboxes {
 public:
  // runtime: "docker" or "container", both played by the one stand-in program.
  FakeSandboxes(fs::path docker, std::string runtime) : docker_(std::move(docker)), runtime_(std::move(runtime)) {}
  Result<std::pair<Runtime, std::string>> prepare(const Context&) override {
    return std::pair{Runtime{runtime_, docker_.string()}, std::string("tolvo-sandbox:1")};
  }
  std::pair<int, std::string> fitted(const Context&, const Runtime&, int cpus, const std::string& mem) override {
    return {cpus, mem};
  }
  Result<Runtime> runtime(const Context&, bool setup) override {
    if (setup) return fail("sweeps start no runtime");
    return Runtime{runtime_, docker_.string()};
  }
  bool owns(const std::string& label) override { return label == "0123456789ab"; }
  std::string mark() override { return "0123456789ab"; }
  bool engine_down(const Error&) override { return false; }
  std::string why(const Error&) override { return ""; }

 private:
  fs::path docker_;
  std::string runtime_;
};

struct Rdp : ::testing::Test {
  testing::TempDir dir{"tolvo-rdp"};
  testing::TempDir play{"tolvo-docker"};
  testing::FakePrograms bin;
  fs::path docker;
  Store store{dir.path(), password_file(dir.path())};
  testing::LogFile log;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    std::string p = play.path().string();
    fs::create_directories(play.path() / "containers");
    std::string fakescreen = (testing::build_dir() / "tests" / "fakescreen" / "fakescreen").string();
    // Each call is one line of its arguments joined by "|".
    docker = bin.add("docker", R"(
d=')" + p + R"('
(IFS='|'; echo "$*") >> "$d/calls"
case "$1" in
rm|delete)
  [ -f "$d/slow-rm" ] && sleep 1
  rm -f "$d/containers/$3"; exit 0 ;;
run)
  [ -f "$d/run-fails" ] && { echo "no such image" >&2; exit 125; }
  touch "$d/containers/$4"; echo 0123; exit 0 ;;
ps)
  [ -f "$d/ps-fails" ] && exit 1
  case "$4" in *tolvo*) cat "$d/ps-tolvo" 2>/dev/null ;; *) cat "$d/ps-pelk" 2>/dev/null ;; esac
  exit 0 ;;
ls) cat "$d/ls-json"; exit 0 ;;
exec) ;;
*) exit 2 ;;
esac
shift
case "$*" in
*"test -e /tmp/tolvo-ready") [ -f "$d/containers/$1" ] ;;
*"xdotool search"*) [ -f "$d/window" ] && echo 4194305; exit 0 ;;
*tolvo-desk) exec ')" + fakescreen + R"(' "$d" ;;
*"tofu")
  cat > "$d/tofu-stdin"; cat "$d/tofu-out"; exit 1 ;;
*"tolvo-rdp-connect --check"*)
  cat > "$d/check-stdin"; cat "$d/check-out"; exit 1 ;;
*tolvo-rdp-connect*)
  cat > "$d/connect-stdin"
  cat "$d/connect-out" 2>/dev/null
  [ -f "$d/connect-exits" ] && exit 1
  touch "$d/window"
  exec sleep 1000 ;;
esac
)");
    use("docker");
  }
  void TearDown() override { m->close(); }

  // A manager whose sandboxes run on the runtime of this name.
  void use(const std::string& runtime) {
    if (m) m->close();
    Manager::Config c;
    c.store = &store;
    c.sandboxes = std::make_shared<FakeSandboxes>(docker, runtime);
    c.log = log.logger();
    m = std::make_unique<Manager>(std::move(c));
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(play.path() / "calls"));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  void put(const std::string& name, const std::string& text) { testing::write_file(play.path() / name, text); }
  Desktop rdp(std::string fp = kFp) {
    Desktop d;
    d.name = "Office";
    d.protocol = "rdp";
    d.host = "[fd00::7]";
    d.user = "anna";
    d.fingerprint = std::move(fp);
    return d;
  }
};

TEST_F(Rdp, FeedRunsAGatewayAndItsHelperThenRemovesIt) {
  // The two runtimes differ in how a container is removed and how a capability is named.
  struct Case {
    std::string runtime, remove, cap;
  } cases[] = {
      {"docker", "rm|-f|", "NET_RAW"},
      {"container", "delete|--force|", "CAP_NET_RAW"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.runtime);
    use(k.runtime);
    fs::remove(play.path() / "calls");
    fs::remove(play.path() / "window");
    fs::remove(play.path() / "lines");
    auto rec = store.add(rdp(), "pw 1");
    ASSERT_TRUE(rec);
    auto desk = m->desktop(rec->id);
    ASSERT_TRUE(desk);
    auto v = desk->first->watch(Context::background(), "dev", "phone", "", {});
    ASSERT_TRUE(v) << v.error().message();
    std::string name = "tolvo-rdp-" + rec->id;
    std::vector<std::string> want{
        k.remove + name,
        "run|-d|--name|" + name + "|--label|tolvo.rdp=1|--label|tolvo.bridge=0123456789ab|--cpus|2|--memory|2G|"
            "--cap-drop|" + k.cap + "|-e|TOLVO_W=1280|-e|TOLVO_H=800|--entrypoint|/usr/local/bin/tolvo-rdp|tolvo-sandbox:1",
        "exec|" + name + "|test|-e|/tmp/tolvo-ready",
        "exec|-i|" + name + "|tolvo-rdp-connect|fd00::7|3389|anna||" + kFp,
    };
    const std::string desk_helper = "exec|-i|-e|TOLVO_NAME=Office|" + name + "|tolvo-desk";
    ASSERT_TRUE(wait_until([&] { return !calls().empty() && calls().back() == desk_helper; }, 3s));
    auto got = calls();
    ASSERT_GE(got.size(), want.size() + 2);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), std::vector<std::string>(want.begin(), want.begin() + 3));
    // The connection runs beside the window probe (until FreeRDP shows its window), so its line
    // may come among the probes'.
    EXPECT_EQ(std::count(got.begin(), got.end(), want[3]), 1);
    for (size_t i = 3; i + 1 < got.size(); ++i) {
      if (got[i] != want[3]) {
        EXPECT_EQ(got[i], "exec|" + name + "|sh|-c|xdotool search --name FreeRDP | head -1");
      }
    }
    EXPECT_EQ(testing::read_file(play.path() / "connect-stdin"), "pw 1\n") << "the password goes on standard input";
    EXPECT_TRUE(wait_until([&] { return testing::read_file(play.path() / "lines").find(R"({"t":"start"})") != std::string::npos; }, 3s));
    m->forget(rec->id);
    EXPECT_FALSE((*v)->next_for(3s));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(play.path() / "containers" / name); }, 5s));
    EXPECT_EQ(calls().back(), k.remove + name);
    EXPECT_EQ(log.text().find("pw 1"), std::string::npos);
  }
}

TEST_F(Rdp, FailuresBecomeOneProblemFrameAndLeaveNoContainer) {
  struct Case {
    const char* name;
    std::string file, text;
    std::string frame;
  } cases[] = {
      {"refused", "connect-out", "[ERROR][com.freerdp.core] - ERRCONNECT_CONNECT_FAILED\n",
       R"({"error":"remote_unreachable","message":"[fd00::7] did not answer on port 3389."})"},
      {"no image", "run-fails", "", R"({"error":"remote_protocol","message":"The RDP gateway did not start."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file, c.text);
    put("connect-exits", "");
    auto rec = store.add(rdp(), "pw");
    ASSERT_TRUE(rec);
    auto desk = m->desktop(rec->id);
    auto v = desk->first->watch(Context::background(), "dev", "phone", "", {});
    ASSERT_TRUE(v);
    auto f = (*v)->next_for(10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload(), c.frame);
    EXPECT_FALSE((*v)->next_for(3s));
    EXPECT_EQ(calls().back(), "rm|-f|tolvo-rdp-" + rec->id);
    fs::remove(play.path() / c.file);
  }
}

TEST_F(Rdp, TestsFirstShowTheCertificateThenCheckThePassword) {
  put("tofu-out", "[WARN] The host key sent by the remote host is " + upper(kFp) + "\nmore\n");
  auto first = m->test(Context::background(), rdp(""), "never sent");
  EXPECT_EQ(first.json(), R"({"ok":true,"fingerprint":")" + kFp + R"(","confirm":true})");
  EXPECT_EQ(testing::read_file(play.path() / "tofu-stdin"), "\n");
  auto c = calls();
  auto tofu = std::find_if(c.begin(), c.end(), [](auto& l) { return l.ends_with("|tofu"); });
  ASSERT_NE(tofu, c.end());
  EXPECT_TRUE(tofu->find(R"(|sh|-c|rm -rf "$HOME/.config/freerdp"; exec tolvo-rdp-connect --check "$@" 2>&1|sh|fd00::7|3389|anna||tofu)") !=
              std::string::npos) << *tofu;
  std::string test_name = str::split(c.front(), '|')[2];
  EXPECT_TRUE(test_name.starts_with("tolvo-rdp-test-") && test_name.size() == 23) << test_name;
  EXPECT_EQ(c.back(), "rm|-f|" + test_name);

  struct Case {
    std::string out, json;
  } cases[] = {
      {"ERRCONNECT_LOGON_FAILURE", R"({"ok":false,"error":"remote_auth","message":"The RDP server did not accept that user name and password.","fingerprint":")" + kFp + R"("})"},
      {"[ERROR] something else", R"({"ok":true,"fingerprint":")" + kFp + R"("})"},
  };
  for (const auto& k : cases) {
    put("check-out", k.out);
    EXPECT_EQ(m->test(Context::background(), rdp(), "pw").json(), k.json);
    EXPECT_EQ(testing::read_file(play.path() / "check-stdin"), "pw\n");
  }
}

TEST(RdpOutput, Classification) {
  Desktop d;
  d.host = "pc.lan";
  d.port = 3390;
  const std::string cert =
      "The RDP server's certificate is not the one you trusted. Test it again in Tolvo Companion before trusting a new one.";
  struct Case {
    std::string out, code, message;
  } cases[] = {
      {"x ERRCONNECT_PASSWORD_EXPIRED y", "remote_auth", "The RDP server did not accept that user name and password."},
      {"ERRCONNECT_AUTHENTICATION_FAILED and Connection refused", "remote_auth",
       "The RDP server did not accept that user name and password."},
      {"Host key verification failed", "remote_cert", cert},
      {"the certificate has changed", "remote_cert", cert},
      {"fingerprint mismatch", "remote_cert", cert},
      {"No route to host", "remote_unreachable", "pc.lan did not answer on port 3390."},
      {"[ERROR][a]: first\n[12:00] [ERROR][com.freerdp]: the last one  \nok\n", "remote_protocol",
       "FreeRDP could not connect: the last one"},
      {"[ERROR][a]: \nlater\n", "remote_protocol", "FreeRDP could not connect."},
      {"nothing to see", "remote_protocol", "FreeRDP could not connect."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rdp_problem(d, c.out), std::pair(c.code, c.message)) << c.out;
  }
  EXPECT_EQ(read_fingerprint("host key sent by the remote host is " + upper(kFp)), kFp);
  EXPECT_EQ(read_fingerprint("host key sent by the remote host is ab:cd"), "");
}

TEST_F(Rdp, SweepRemovesOnlyThisBridgesGateways) {
  put("ps-tolvo", "tolvo-rdp-1\t0123456789ab\ntolvo-rdp-2\tffffffffffff\n\t0123456789ab\n");
  put("ps-pelk", "pelk-rdp-3\t0123456789ab\n");
  put("ps-fails", "");
  m->clean(Context::background());
  for (auto& l : calls()) EXPECT_FALSE(l.starts_with("rm")) << "a failed listing removes nothing";
  fs::remove(play.path() / "ps-fails");
  fs::remove(play.path() / "calls");
  m->clean(Context::background());
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "ps|-a|--filter|label=tolvo.rdp=1|--format|{{.Names}}\t{{.Label \"tolvo.bridge\"}}");
  EXPECT_EQ(c[1], "ps|-a|--filter|label=pelk.rdp=1|--format|{{.Names}}\t{{.Label \"pelk.bridge\"}}");
  EXPECT_EQ(c[2], "rm|-f|tolvo-rdp-1");
  EXPECT_EQ(c[3], "rm|-f|pelk-rdp-3");
  EXPECT_NE(log.text().find("gateway=tolvo-rdp-1 result=removed"), std::string::npos);

  // The container runtime lists every container as JSON and removes with delete --force.
  use("container");
  fs::remove(play.path() / "calls");
  put("ls-json", R"([
    {"configuration": {"id": "tolvo-rdp-4", "labels": {"tolvo.rdp": "1", "tolvo.bridge": "0123456789ab"}}},
    {"configuration": {"id": "tolvo-rdp-5", "labels": {"tolvo.rdp": "1", "tolvo.bridge": "ffffffffffff"}}},
    {"configuration": {"id": "tolvo-rdp-6", "labels": {"tolvo.bridge": "0123456789ab"}}},
    {"configuration": {"id": "pelk-rdp-7", "labels": {"pelk.rdp": "1", "pelk.bridge": "0123456789ab"}}}])");
  m->clean(Context::background());
  EXPECT_EQ(calls(), (std::vector<std::string>{"ls|-a|--format|json", "delete|--force|tolvo-rdp-4", "delete|--force|pelk-rdp-7"}));
}

TEST_F(Rdp, ARestartDuringAStopKeepsTheNewContainer) {
  // The helper inside takes a second to close, so the old gateway's removal comes late.
  testing::write_file(play.path() / "ignore-eof", "");
  auto rec = store.add(rdp(), "pw");
  ASSERT_TRUE(rec);
  auto desk = m->desktop(rec->id);
  auto a = desk->first->watch(Context::background(), "dev", "phone", "", {30, 0, 0});
  ASSERT_TRUE(a);
  (*a)->close();  // lingers
  // Other options: the lingering feed is dropped and a new one starts at once.
  auto b = desk->first->watch(Context::background(), "dev", "phone", "", {10, 0, 0});
  ASSERT_TRUE(b) << b.error().message();
  std::string name = "tolvo-rdp-" + rec->id;
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists(play.path() / "containers" / name));
  auto c = calls();
  std::vector<std::string> order;
  for (auto& l : c) {
    if (l.starts_with("rm") || l.starts_with("run")) order.push_back(l.substr(0, 3));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rm|", "run", "rm|", "rm|", "run"}));
  (*b)->close();
}

}  // namespace
}  // namespace tolvo::remote
