// Remote VNC desktops: the near-network rule, the connection test and a live stream, through
// the real screen helper against Xvnc.
#include <gtest/gtest.h>

#include "internal/remote/remote.hpp"
#include "internal/remote/shared.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::remote {
namespace {

using namespace std::chrono_literals;
using helper::test::XServer;

TEST(RemoteNearby, OnlyNearAddressesAreReached) {
  Hooks hooks;
  hooks.lookup = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    static const std::map<std::string, std::vector<std::string>> names{
        {"pc", {"192.168.1.20"}},
        {"tailnet", {"100.101.102.103"}},
        {"self", {"127.0.0.1", "::1"}},
        {"mixed", {"192.168.1.5", "10.0.0.9", "93.184.216.34"}},
        {"mapped", {"::ffff:10.0.0.2"}},
        {"edge", {"172.31.255.1"}},
        {"outside", {"172.32.0.1"}},
        {"nearly", {"100.128.0.1"}},
        {"empty", {}},
    };
    auto it = names.find(host);
    if (it == names.end()) return fail("lookup: no such host, with a detail");
    return it->second;
  };
  const std::string far =
      "VNC is not encrypted, so it reaches only computers on this Mac's own network or a VPN such as Tailscale. "
      "For one farther away, use RDP, or add it under Other computers and reach its desktop through SSH.";
  struct Case {
    std::string host, want;  // want: the address, or the refusal
  } cases[] = {
      {"pc", "192.168.1.20"},
      {"tailnet", "100.101.102.103"},
      {"self", "127.0.0.1"},
      {"mixed", far},
      {"mapped", "10.0.0.2"},
      {"edge", "172.31.255.1"},
      {"outside", far},
      {"nearly", far},
      {"empty", "empty was not found"},
      {"nowhere", "nowhere was not found"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"[fd00::5]", "fd00::5"},
      {"[2001:db8::1]", far},
      {"8.8.8.8", far},
  };
  for (const auto& c : cases) {
    auto got = nearby(Context::background(), hooks, c.host);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.host;
  }
}

TEST(RemoteHelpers, LinesAndTexts) {
  EXPECT_EQ(auth_line("p\"w"), R"({"password":"p\"w","t":"auth"})");
  Desktop d;
  d.port = 5901;
  EXPECT_EQ(vnc_argv("/h", "vnc-test", d, "fe80::1%eth0"),
            (std::vector<std::string>{"/h", "vnc-test", "--host", "fe80::1%eth0", "--port", "5901"}));
  EXPECT_EQ(clip("  short  "), "short");
  EXPECT_EQ(clip(std::string(241, 'x')), std::string(240, 'x') + "\u2026");
  TestResult r;
  r.ok = true;
  r.fingerprint = "ab";
  r.confirm = true;
  EXPECT_EQ(r.json(), R"({"ok":true,"fingerprint":"ab","confirm":true})");
}

struct Remote : ::testing::Test {
  testing::TempDir dir{"tolvo-remote"};
  Store store{dir.path(), password_file(dir.path())};
  testing::LogFile log;
  std::filesystem::path helper = testing::tolvo_binary("tolvo-screen");

  std::unique_ptr<Manager> manager(std::filesystem::path h) {
    Manager::Config c;
    c.store = &store;
    c.helper = std::move(h);
    c.log = log.logger();
    return std::make_unique<Manager>(std::move(c));
  }
  Desktop local(int port) {
    Desktop d;
    d.protocol = "vnc";
    d.host = "127.0.0.1";
    d.port = port;
    return d;
  }
};

TEST_F(Remote, DesktopsAreMadeOnceAndWithoutAHelperSayWhy) {
  auto m = manager("");
  auto rec = store.add(local(5999), "");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(m->desktop("0000000000000000").error().is(ErrNotFound));
  auto a = m->desktop(rec->id);
  auto b = m->desktop(rec->id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->first->name(), "remote 127.0.0.1");
  for (int i = 0; i < 2; ++i) {  // the desktop stays usable: a later watch tries again
    auto v = a->first->watch(Context::background(), "dev", "phone", "", {});
    ASSERT_TRUE(v);
    auto f = (*v)->next_for(3s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, screen::kKindError);
    EXPECT_EQ(f->payload(),
              R"({"error":"remote_unsupported","message":"This companion has no screen helper to reach a VNC desktop with."})");
    EXPECT_FALSE((*v)->next_for(3s));
    (*v)->close();
  }
  EXPECT_EQ(m->test(Context::background(), local(5999), "").json(),
            R"({"ok":false,"error":"remote_unsupported","message":"This companion has no screen helper to reach a VNC desktop with."})");
  m->forget("never-opened");
  m->close();
  m->close();
}

TEST_F(Remote, TestAnswersWhatTheHelperSaysOrThatItSaidNothing) {
  testing::FakePrograms fake;
  auto failing = fake.add("failing", R"(printf '{"error":"remote_auth","message":"No."}'; exit 2)");
  auto silent = fake.add("silent", "echo '  it crashed  ' >&2; exit 3");
  EXPECT_EQ(manager(failing)->test(Context::background(), local(5900), "").json(),
            R"({"ok":false,"error":"remote_auth","message":"No."})");
  EXPECT_EQ(manager(silent)->test(Context::background(), local(5900), "").json(),
            R"({"ok":false,"error":"remote_protocol","message":"The screen helper did not answer: it crashed"})");
  Desktop longhost = local(5900);
  longhost.host = std::string(61, 'a');
  EXPECT_EQ(manager(silent)->test(Context::background(), longhost, "").json(),
            R"({"ok":false,"error":"bad_request","message":"name it in 60 characters or fewer"})");
}

TEST_F(Remote, TestAndStreamThroughTheScreenHelperAgainstXvnc) {
  REQUIRE_PROGRAMS("Xvnc", "vncpasswd", "xdotool");
  auto made = proc::run(Context::background().with_timeout(10s), {.argv = {"vncpasswd", "-f"}}, "secret\n");
  ASSERT_TRUE(made && made->exit.ok());
  testing::write_file(dir.path() / "passwd", made->out, std::filesystem::perms(0600));
  int open_port = 0, locked_port = 0;
  ::close(testing::listen_loopback(0, &open_port));
  XServer open({.w = 640, .h = 480, .vnc = true, .rfb_port = open_port});
  ::close(testing::listen_loopback(0, &locked_port));
  XServer locked({.w = 800, .h = 600, .vnc = true, .rfb_port = locked_port,
                  .passwd_file = (dir.path() / "passwd").string()});
  ASSERT_TRUE(open.ok() && locked.ok());
  auto m = manager(helper);

  auto none = m->test(Context::background(), local(open_port), "");
  EXPECT_TRUE(none.ok) << none.json();
  EXPECT_EQ(none.security, "none");
  EXPECT_EQ(none.w, 640);
  auto good = m->test(Context::background(), local(locked_port), "secret");
  EXPECT_TRUE(good.ok) << good.json();
  EXPECT_EQ(good.security, "vnc");
  EXPECT_EQ(m->test(Context::background(), local(locked_port), "wrong").error, "remote_auth");

  auto rec = store.add(local(locked_port), "secret");
  ASSERT_TRUE(rec);
  auto desk = m->desktop(rec->id);
  ASSERT_TRUE(desk);
  auto v = desk->first->watch(Context::background(), "dev", "phone", "", {});
  ASSERT_TRUE(v) << v.error().message();
  bool info = false, video = false;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!(info && video) && std::chrono::steady_clock::now() < end) {
    auto f = (*v)->next_for(1s);
    if (!f) continue;
    ASSERT_NE(f->kind, screen::kKindError) << f->payload();
    info = info || f->kind == screen::kKindInfo;
    video = video || f->kind == screen::kKindVideo;
  }
  EXPECT_TRUE(info && video);
  ASSERT_TRUE(desk->first->claim("dev", "phone", true));
  screen::Event move;
  move.t = "move";
  move.x = 0.5;
  move.y = 0.25;
  auto sent = desk->first->input("dev", "", {move});
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  // The phone's move lands in the middle of the width, a quarter down (to a pixel).
  auto near_target = [&] {
    int x = -1, y = -1;
    std::sscanf(locked.run({"xdotool", "getmouselocation"}).out.c_str(), "x:%d y:%d", &x, &y);
    return std::abs(x - 400) <= 1 && std::abs(y - 150) <= 1;
  };
  EXPECT_TRUE(testing::wait_until(near_target, 5s, 100ms)) << locked.run({"xdotool", "getmouselocation"}).out;
  EXPECT_NE(log.text().find("result=connecting"), std::string::npos);
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << "the password is never logged";
  (*v)->close();
  m->close();
}

}  // namespace
}  // namespace tolvo::remote
