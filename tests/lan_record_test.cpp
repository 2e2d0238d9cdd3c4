// The private LAN record of a real `tolvo serve`, published through a real Avahi daemon. The
// test runs itself again inside private network, mount and process namespaces (so the daemons
// and the record never reach this machine's own network, and all of them end with it), where
// one veth pair holds 10.77.0.2/24, /run is private, and a system bus and avahi-daemon run.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "tests/fakephone/fakephone.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

constexpr const char* kInside = "TOLVO_LAN_TEST_INSIDE";
const std::string kToken(64, 'a');
const std::string kPhonePriv(32, '\x33');
std::string phone_priv() { return kPhonePriv; }

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Why the namespaced run cannot happen here, or empty.
std::string missing() {
  if (::geteuid() != 0) return "needs root for its own network namespace";
  for (const char* p : {"unshare", "ip", "mount", "dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse"}) {
    if (!proc::look_path(p)) return std::string("needs ") + p + " on PATH";
  }
  auto probe = proc::run(Context::background().with_timeout(10s), {.argv = {"unshare", "-n", "-m", "true"}});
  if (!probe || !probe->exit.ok()) return "unshare cannot make namespaces here";
  return "";
}

// The namespace's own network, /run, system bus and Avahi daemon; the daemons are ended on
// destruction (and by the kernel with the namespace, should the test die first).
class Lan {
 public:
  Status up() {
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
             {"ip", "addr", "add", "10.77.0.2/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "link", "set", "veth1", "up"},
             {"ip", "link", "set", "lo", "up"},
             {"mount", "-t", "tmpfs", "tmpfs", "/run"},
             {"mkdir", "-p", "/run/dbus", "/run/avahi-daemon"},
             {"dbus-daemon", "--system", "--fork"},
             {"avahi-daemon", "--daemonize", "--no-drop-root", "--no-chroot"},
         }) {
      auto r = proc::run(Context::background().with_timeout(20s), {.argv = argv});
      if (!r) return fail(r.error());
      if (!r->exit.ok()) return failf("{} failed: {}{}", fmt::join(argv, " "), r->out, r->err);
    }
    daemons_ = true;
    return {};
  }
  ~Lan() {
    if (!daemons_) return;
    std::ignore = proc::run(Context::background().with_timeout(10s), {.argv = {"avahi-daemon", "-k"}});
    auto pid = files::read("/run/dbus/pid");
    if (pid) std::ignore = proc::run(Context::background().with_timeout(10s), {.argv = {"kill", std::string(str::trim(*pid))}});
  }

 private:
  bool daemons_ = false;
};

// One resolved record of `avahi-browse -rpt`, IPv4 only.
struct Seen {
  std::string iface, instance, host, addr;
  int port = 0;
  std::vector<std::string> txt;
};

std::vector<Seen> browse() {
  auto r = proc::run(Context::background().with_timeout(20s), {.argv = {"avahi-browse", "-rpt", "_tolvoprv._tcp"}});
  std::vector<Seen> out;
  if (!r) return out;
  for (const auto& line : str::split(r->out, '\n')) {
    auto f = str::split(line, ';');
    if (f.size() < 10 || f[0] != "=" || f[2] != "IPv4") continue;
    Seen s{f[1], f[3], f[6], f[7], std::atoi(f[8].c_str()), {}};
    // The TXT strings, each in double quotes, separated by blanks.
    std::string txt = f[9];
    for (size_t i = 1; i < f.size() - 9; ++i) txt += ";" + f[9 + i];
    for (size_t at = txt.find('"'); at != std::string::npos; at = txt.find('"', at)) {
      size_t end = txt.find('"', at + 1);
      if (end == std::string::npos) break;
      s.txt.push_back(txt.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    out.push_back(std::move(s));
  }
  return out;
}

nlohmann::json owner_device(const std::string& e2e) {
  return nlohmann::json::array({{{"id", "p1"}, {"name", "Phone"}, {"role", "owner"},
                                 {"keyHash", crypto::sha256_hex(kToken)}, {"created", "2026-01-01T00:00:00Z"},
                                 {"e2e", e2e}}});
}

TEST(LanRecord, IsPublishedForPairedPhonesAndWithdrawnOnRevoke) {
  if (std::getenv(kInside) == nullptr) {
    // The outer half: the same test, run again inside the namespaces.
    if (auto why = missing(); !why.empty()) GTEST_SKIP() << why;
    auto out = proc::run(Context::background().with_timeout(150s),
                         {.argv = {"unshare", "-n", "-m", "-p", "-f", "--mount-proc", self_exe(),
                                   "--gtest_filter=LanRecord.IsPublishedForPairedPhonesAndWithdrawnOnRevoke"},
                          .env = {std::string(kInside) + "=1"}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->exit.ok()) << out->out << out->err;
    EXPECT_THAT(out->out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
    return;
  }

  Lan lan;
  auto up = lan.up();
  ASSERT_TRUE(up) << up.error().message();
  TempDir dir("tolvo-lan");
  fakephone::Phone phone(kPhonePriv);
  ASSERT_TRUE(files::write_atomic(dir.path() / "devices.json", owner_device(phone.pub_b64()).dump(2) + "\n"));
  int port = free_port_pair();
  auto b = Bridge::start({.args = {"serve", "--addr", fmt::format(":{}", port)},
                                          .dir = dir.path()});
  ASSERT_TRUE(b) << b.error().message();
  auto& bridge = **b;

  std::vector<Seen> seen;
  EXPECT_TRUE(testing::wait_until([&] { return !(seen = browse()).empty(); }, 20s, 200ms))
      << bridge.out() << bridge.err();
  ASSERT_FALSE(seen.empty());
  const Seen& rec = seen.front();
  ASSERT_EQ(rec.instance.substr(0, 9), "Tolvo\\032") << rec.instance;
  std::string label = rec.instance.substr(9);
  EXPECT_THAT(label, ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(rec.host, "tolvo-" + label + ".local");
  EXPECT_EQ(rec.addr, "10.77.0.2");
  EXPECT_EQ(rec.port, port);
  EXPECT_THAT(rec.txt, ::testing::Contains("v=2"));

  // The phone finds its own tag, computed from its key, the Mac's and the computer id alone.
  auto e2e = nlohmann::json::parse(*files::read(dir.path() / "e2e.json"));
  std::string mac_pub = e2e_phone::public_of(*crypto::base64_decode(e2e.at("private").get<std::string>()));
  auto computer = nlohmann::json::parse(*files::read(dir.path() / "computer.json"));
  int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() / 900;
  std::string t0;
  for (const auto& t : rec.txt) {
    if (t.starts_with("t0=")) t0 = t;
  }
  auto mine = [&](int64_t ep) {
    return fakephone::discovery_tag(phone_priv(), mac_pub, computer.at("id").get<std::string>(), ep);
  };
  // The record may be of the epoch just ended when the test runs across a boundary.
  EXPECT_TRUE(t0.find(mine(epoch)) != std::string::npos || t0.find(mine(epoch - 1)) != std::string::npos) << t0;
  EXPECT_EQ(t0.size(), 3u + 8 * 8 + 7) << "one real tag and seven random ones";

  // Revoked from the command line: the record goes within a few seconds (the phone watcher's
  // nudge every 2 s).
  auto revoked = proc::run(Context::background().with_timeout(20s),
                           {.argv = {tolvo_binary().string(), "user", "revoke", "Phone"},
                            .env = {"TOLVO_DIR=" + dir.path().string(), "HOME=" + bridge.home().string(), "TOLVO_KEY="}});
  ASSERT_TRUE(revoked && revoked->exit.ok()) << (revoked ? revoked->out + revoked->err : revoked.error().message());
  EXPECT_TRUE(testing::wait_until([&] { return browse().empty(); }, 15s, 200ms)) << "the record stays";
  EXPECT_TRUE(bridge.running());
}

}  // namespace
}  // namespace tolvo::test
