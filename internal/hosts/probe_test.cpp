// The test of a computer against a real sshd, signing in with a password through the bridge's
// own askpass mode.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;
using testing_sshd::Sshd;

std::string machine_arch() {
  return str::trim(testing_sshd::sh("uname -m").out) == "aarch64" ? "arm64" : "amd64";
}

// Every command line of the machine, to look for a secret in.
std::string all_command_lines() {
  std::string out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) out += testing::read_file(e.path() / "cmdline") + "\n";
  return out;
}

struct Remote {
  testing::FakePrograms bin{"tolvo-remote-bin"};
  std::unique_ptr<Sshd> sshd;
  testing::TempDir data{"tolvo-data"};
  testing::LogFile log;
  Remote() {
    fs::permissions(bin.dir(), fs::perms(0755));
    bin.add("sudo", "exit 0\n");
    bin.add("docker", "[ \"$1\" = info ] && echo 27.0.1\n");
    bin.add("claude", "echo 1.0\n");
    bin.add("node", "echo v18.19.0\n");  // too old to count
    sshd = std::make_unique<Sshd>(bin.dir().string());
  }
  Installer installer() const {
    return Installer(Config{.dir = data.path().string(), .self = testing::tolvo_binary().string(),
                            .settle = std::chrono::milliseconds(50), .log = log.logger()});
  }
  Spec spec() const {
    return sshd->login();
  }
};

TEST(Probe, ConfirmThenTestOverPassword) {
  TOLVO_NEED_SSHD();
  Remote r;
  ASSERT_EQ(r.sshd->why(), "");
  auto i = r.installer();
  auto ctx = Context::background().with_timeout(std::chrono::seconds(60));

  std::atomic<bool> done{false}, leaked{false};
  std::thread watch([&] {
    while (!done) {
      if (all_command_lines().find(r.sshd->password()) != std::string::npos) leaked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto first = i.test(ctx, r.spec());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->confirm);
  EXPECT_EQ(first->fingerprint, r.sshd->fingerprint());
  EXPECT_FALSE(fs::exists(r.data.path() / "ssh/known_hosts"));

  auto spec = r.spec();
  spec.fingerprint = first->fingerprint;
  auto found = i.test(ctx, spec);
  done = true;
  watch.join();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found_json(*found), found_json(Found{.os = "linux", .arch = machine_arch(),
                                                .fingerprint = r.sshd->fingerprint(), .agents = {"claude"},
                                                .docker = "ready", .sudo_free = true}));

  auto kh = r.data.path() / "ssh/known_hosts";
  auto words = str::split(r.sshd->host_key_line(), ' ');
  EXPECT_EQ(testing::read_file(kh),
            "[127.0.0.1]:" + std::to_string(r.sshd->port()) + " " + words[0] + " " + words[1] + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The password went nowhere but the short-lived file, which is gone.
  EXPECT_FALSE(leaked) << "the password showed in a command line";
  EXPECT_EQ(r.log.text().find(r.sshd->password()), std::string::npos);
  for (auto& e : fs::recursive_directory_iterator(r.data.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".askpass-")) << e.path();
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(e.path()).find(r.sshd->password()), std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(r.data.path() / "hosts.json"));  // a test saves no computer
}

// ssh's own failures, read into sentences.
TEST(Probe, RealFailuresReadAsSentences) {
  TOLVO_NEED_SSHD();
  Remote r;
  ASSERT_EQ(r.sshd->why(), "");
  auto i = r.installer();
  auto ctx = Context::background().with_timeout(std::chrono::seconds(60));
  auto first = i.test(ctx, r.spec());
  ASSERT_TRUE(first) << first.error().message();
  auto good = r.spec();
  good.fingerprint = first->fingerprint;
  ASSERT_TRUE(i.test(ctx, good));
  const auto kh = r.data.path() / "ssh/known_hosts";

  // Another computer answering at the same address and port.
  testing::TempDir other;
  testing_sshd::sh("ssh-keygen -q -t ed25519 -N '' -f '" + (other.path() / "k").string() + "'");
  auto other_key = str::split(str::trim(testing::read_file(other.path() / "k.pub")), ' ');
  auto changed = other.path() / "known_hosts";
  testing::write_file(changed,
                      "[127.0.0.1]:" + std::to_string(r.sshd->port()) + " " + other_key[0] + " " + other_key[1] + "\n");
  auto empty = other.path() / "empty_known_hosts";
  testing::write_file(empty, "");

  int closed_port = 0;
  ::close(testing::bind_loopback(0, &closed_port));

  Conn base{.dest = "127.0.0.1", .port = r.sshd->port(), .user = r.sshd->user(), .identity = r.sshd->key().string(),
            .secret = r.sshd->password(), .password = r.sshd->key().empty(), .known_hosts = kh.string()};
  struct Case {
    const char* name;
    Conn conn;
    std::string want;
  };
  Conn wrong = base, gone = base, moved = base, unseen = base;
  wrong.secret = "not it";
  gone.port = closed_port;
  moved.known_hosts = changed.string();
  unseen.known_hosts = empty.string();
  const Case cases[] = {
      {"wrong password", wrong, "The computer refused that sign-in. Check the user, the key or the password."},
      {"closed port", gone,
       "Nothing answers SSH at that address and port. Turn on its SSH server (Remote Login on a Mac)."},
      {"changed host key", moved,
       "The computer's host key is not the one confirmed before. If it was reinstalled, test it again and confirm "
       "its new key."},
      {"unseen host key", unseen, "This Mac has not seen that computer's host key. Test it and confirm its key first."},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "wrong password" && testing_sshd::leave_out(c.name, testing_sshd::no_passwords()))
      continue;
    auto [sys, err] = i.probe(ctx, c.conn);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.want) << c.name;
  }
  auto [sys, err] = i.probe(ctx, base);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(sys.os, "linux");
}

}  // namespace
}  // namespace tolvo::hosts
