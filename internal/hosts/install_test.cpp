// The road of a computer against a real sshd: test, add with a password, the bridge really
// installed and started there, a phone revoked and synced, the bridge updated, then removed.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_sshd::Sshd;

json phone(const std::string& id, char token) {
  return {{"id", id}, {"name", "Phone " + id}, {"role", "owner"}, {"keyHash", std::string(64, token)},
          {"created", "2026-01-01T00:00:00Z"}};
}

std::string local_version() {
  auto out = testing_sshd::sh("'" + testing::tolvo_binary().string() + "' version").out;
  return json::parse(out, nullptr, false).value("version", "");
}

int remote_pid(const fs::path& home) {
  const std::string text = testing::read_file(home / ".config/tolvo/bridge.pid");
  auto t = str::trim(text);
  return t.empty() ? 0 : std::atoi(std::string(t).c_str());
}

TEST(Install, TheRoadOfOneComputer) {
  TOLVO_NEED_SSHD();
  testing::FakePrograms bin{"tolvo-remote-bin"};
  fs::permissions(bin.dir(), fs::perms(0755));
  bin.add("sudo", "exit 0\n");
  bin.add("docker", "exit 1\n");
  bin.add("systemctl", "exit 1\n");  // no user systemd: the bridge runs from cron
  bin.add("loginctl", "exit 1\n");
  bin.add("crontab",
          "f=\"$HOME/crontab.txt\"\nif [ \"$1\" = -l ]; then cat \"$f\" 2>/dev/null; else cat > \"$f\"; fi\n");
  int bridge_port = 0;
  ::close(testing::bind_loopback(0, &bridge_port));
  Sshd sshd(bin.dir().string(), "TOLVO_ADDR=127.0.0.1:" + std::to_string(bridge_port));
  ASSERT_EQ(sshd.why(), "");
  const fs::path home = sshd.home();
  const std::string other_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfSomeoneElse other@box";
  testing::write_file(home / ".ssh/authorized_keys", other_key + "\n");
  testing_sshd::sh("chown -R " + sshd.user() + " '" + home.string() + "/.ssh'");

  testing::TempDir data{"tolvo-data"}, builds{"tolvo-bin"};
  // The just-built program, without its debug sections: the copy there stays small.
  auto arch = str::trim(testing_sshd::sh("uname -m").out) == "aarch64" ? "arm64" : "amd64";
  ASSERT_TRUE(testing_sshd::sh("strip --strip-debug -o '" + (builds.path() / ("tolvo-linux-" + std::string(arch))).string() +
                               "' '" + testing::tolvo_binary().string() + "'")
                  .exit.ok());
  testing::LogFile log;
  testing::write_file(data.path() / "devices.json", json::array({phone("keep", 'a'), phone("gone", 'b')}).dump());
  Installer in(Config{.dir = data.path().string(), .bin = builds.path().string(),
                      .self = testing::tolvo_binary().string(), .settle = std::chrono::milliseconds(50),
                      .log = log.logger()});
  // Every bridge started there ends with the test, whatever fails.
  struct EndBridge {
    fs::path home;
    ~EndBridge() {
      if (int p = remote_pid(home); p > 0 && testing::process_alive(p)) ::kill(p, SIGKILL);
    }
  } end_bridge{home};
  auto ctx = Context::background().with_timeout(std::chrono::seconds(200));

  Spec spec = sshd.login();
  spec.name = "Lab box";
  auto first = in.test(ctx, spec);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->confirm);
  auto unconfirmed = in.install(ctx, spec);
  ASSERT_TRUE(unconfirmed.err);
  EXPECT_EQ(unconfirmed.err->message(), "Test the computer and confirm its host key first.");
  spec.fingerprint = first->fingerprint;

  auto added = in.install(ctx, spec);
  ASSERT_FALSE(added.err) << added.err->message() << "\n" << fmt::format("{}", fmt::join(added.steps, "\n"));
  const std::string target = sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port());
  EXPECT_EQ(added.steps, (Steps{"Reached " + target + " (Linux, " + added.host.arch + ")",
                                "Put this Mac's own key on it; the password or passphrase was not kept",
                                "Copied the bridge", "Gave it this account and your phones",
                                "Started it, and it starts again at boot from cron", "Added Lab box"}));
  const Host& h = added.host;
  EXPECT_EQ(h.target, target);
  EXPECT_EQ(h.identity, in.key_file());
  EXPECT_TRUE(h.enrolled);
  EXPECT_EQ(h.service, "cron");
  EXPECT_EQ(h.docker, "stopped");
  EXPECT_EQ(h.host_key, first->fingerprint);
  EXPECT_EQ(h.computer_id.size(), 64u);
  EXPECT_EQ(h.version, local_version());
  EXPECT_EQ(in.list(), std::vector<Host>{h});
  EXPECT_EQ(testing::read_file(data.path() / "hosts.json").find(sshd.password()), std::string::npos);

  // The bridge there runs as a host, from a crontab line that names it once.
  int pid = remote_pid(home);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::process_alive(pid));
  EXPECT_NE(testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("serve"), std::string::npos);
  EXPECT_EQ(testing::read_file(home / "crontab.txt"), "@reboot \"$HOME/.config/tolvo/run.sh\"\n");
  EXPECT_EQ(testing::read_file(home / ".config/tolvo/account.json"), testing::read_file(data.path() / "account.json"));
  auto pub = in.companion_pub();
  ASSERT_TRUE(pub);
  EXPECT_EQ(testing::read_file(home / ".ssh/authorized_keys"), other_key + "\n" + *pub + "\n");

  // Added again with the password: the key line stays once, and it stays enrolled.
  auto again = in.install(ctx, spec);
  ASSERT_FALSE(again.err) << again.err->message();
  EXPECT_TRUE(again.host.enrolled);
  EXPECT_EQ(testing::read_file(home / ".ssh/authorized_keys"), other_key + "\n" + *pub + "\n");
  EXPECT_EQ(testing::read_file(home / "crontab.txt"), "@reboot \"$HOME/.config/tolvo/run.sh\"\n");
  // The stop sends SIGTERM and goes on; the older bridge ends on its own shortly after.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, std::chrono::seconds(20)))
      << "the older bridge was not stopped";
  pid = remote_pid(home);

  // A phone revoked here is refused there after one more pass.
  EXPECT_NE(testing::read_file(home / ".config/tolvo/trusted.json").find("\"gone\""), std::string::npos);
  testing::write_file(data.path() / "devices.json", json::array({phone("keep", 'a')}).dump());
  EXPECT_TRUE(in.sync_all(ctx).empty());
  auto trusted = testing::read_file(home / ".config/tolvo/trusted.json");
  EXPECT_EQ(trusted.find("\"gone\""), std::string::npos);
  EXPECT_NE(trusted.find("\"keep\""), std::string::npos);

  // An account handed over is kept by the bridge there, in its own store.
  const std::string bundle = R"({"provider":"codex","kind":"apikey","label":"Work","payload":"c2stdGVzdC0xMjM="})";
  auto taken = in.take_account(ctx, target, bundle, false);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->provider, "codex");
  EXPECT_EQ(taken->label, "Work");
  EXPECT_FALSE(taken->id.empty());

  // Update: the version read, the added time and the name kept.
  auto v = in.bridge_version(ctx, target);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, local_version());
  auto updated = in.update(ctx, target);
  ASSERT_FALSE(updated.err) << updated.err->message();
  EXPECT_EQ(updated.steps.front(), "Reached Lab box (Linux, " + h.arch + ")");
  EXPECT_EQ(updated.steps.back(), "Updated the bridge on Lab box");
  EXPECT_EQ(updated.host.added, again.host.added);
  EXPECT_EQ(updated.host.name, "Lab box");
  pid = remote_pid(home);
  ASSERT_GT(pid, 0);

  // Removal: bridge and files gone there, other people's keys kept, the record dropped here.
  ASSERT_TRUE(in.remove(ctx, target));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, std::chrono::seconds(10)));
  for (auto p : {".local/bin/tolvo", ".config/tolvo/account.json", ".config/tolvo/trusted.json",
                 ".config/tolvo/accounts.json", ".config/tolvo/api-keys.json",
                 ".config/tolvo/run.sh", ".config/tolvo/bridge.pid"})
    EXPECT_FALSE(fs::exists(home / p)) << p;
  EXPECT_EQ(testing::read_file(home / ".ssh/authorized_keys"), other_key + "\n");
  EXPECT_EQ(testing::read_file(home / "crontab.txt"), "");
  EXPECT_TRUE(in.list().empty());
}

}  // namespace
}  // namespace tolvo::hosts
