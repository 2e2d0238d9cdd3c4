// Docker put on a computer over a real sshd, through stand-ins for sudo and the package manager.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts {
namespace {

namespace fs = std::filesystem;

TEST(Docker, InstallThroughSudo) {
  TOLVO_NEED_SSHD();
  const std::string sudo_password = "root pw";
  testing::FakePrograms bin{"tolvo-remote-bin"};
  fs::permissions(bin.dir(), fs::perms(0755));
  testing::write_file(bin.dir() / "sudo-password", sudo_password + "\n", fs::perms(0644));
  bin.add("sudo",
          "case \"$1\" in\n"
          "-S) IFS= read -r pw; [ \"$pw\" = \"$(cat \"$(dirname \"$0\")/sudo-password\")\" ] || { echo 'Sorry, try again.' "
          ">&2; exit 1; } ;;\n"
          "*) echo 'sudo: a password is required' >&2; exit 1 ;;\n"
          "esac\nshift 3\nexec \"$@\"\n");
  bin.add("apt-get", "echo \"$@\" >> \"$HOME/apt.log\"\n[ \"$1\" = install ] && touch \"$HOME/docker-installed\"\nexit 0\n");
  bin.add("systemctl", "[ \"$1\" = enable ]\n");  // the restart of the user's services fails
  bin.add("groupadd", "exit 0\n");
  bin.add("usermod", "echo \"$@\" > \"$HOME/usermod.log\"\n");
  bin.add("docker", "[ -f \"$HOME/docker-installed\" ] && [ \"$1\" = info ] && echo 27.0.1\n");
  testing_sshd::Sshd sshd(bin.dir().string());
  ASSERT_EQ(sshd.why(), "");
  testing::TempDir data{"tolvo-data"};
  Installer in(Config{.dir = data.path().string(), .self = testing::tolvo_binary().string()});
  auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
  auto added = testing_sshd::add_terminal_only(in, ctx, sshd);
  ASSERT_TRUE(added) << added.error().message();
  const std::string target = *added;
  auto [s0, terminal] = in.install_docker(ctx, target, "");
  ASSERT_TRUE(terminal);
  EXPECT_NE(terminal->message().find("terminal only"), std::string::npos);
  in.note(target, [](Host& h) { h.terminal_only = false; });  // as a computer with a bridge

  EXPECT_EQ(in.check_docker(ctx, target), "stopped");  // the command is there, the engine is not
  EXPECT_EQ(in.find(target)->docker, "stopped");
  struct Case {
    const char* name;
    std::string password;
    std::string err;
  };
  const Case refusals[] = {
      {"no password", "", ErrSudoPassword.message()},
      {"wrong password", "nope", "That password didn't work for sudo on the computer."},
      {"a line break", sudo_password + "\n", "A password can't have line breaks."},
  };
  for (const auto& c : refusals) {
    auto [steps, err] = in.install_docker(ctx, target, c.password);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.err) << c.name;
    EXPECT_TRUE(steps.empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(sshd.home() / "apt.log"));

  auto [steps, err] = in.install_docker(ctx, target, sudo_password);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(steps, (Steps{"Installed Docker with the computer's package manager", "Let " + sshd.user() + " use Docker",
                          "Docker is ready"}));
  EXPECT_EQ(in.find(target)->docker, "ready");
  EXPECT_NE(testing::read_file(sshd.home() / "apt.log").find("install -y -q docker.io"), std::string::npos);
  EXPECT_EQ(testing::read_file(sshd.home() / "usermod.log"), "-aG docker " + sshd.user() + "\n");

  // An older bridge there, or none, never answers the sandbox status.
  auto sb = in.sandbox(ctx, target, "status");
  ASSERT_FALSE(sb);
  EXPECT_FALSE(in.sandbox(ctx, target, "Status"));
}

TEST(Docker, RootRunsTheScriptWithoutSudo) {
  auto cmd = docker_install_command("", false);
  EXPECT_TRUE(cmd.starts_with("TOLVO_U=\"$(id -un)\"; TOLVO_I=\"$(id -u)\"; if [ \"$(id -u)\" -eq 0 ]; then env "));
  EXPECT_NE(cmd.find("TOLVO_SERVICE=systemd sh -c '"), std::string::npos);
  EXPECT_NE(cmd.find("else sudo -n -p '' env"), std::string::npos);
  // Run as root here for real, with stand-ins: the install goes through, a failing restart too.
  if (::geteuid() != 0) GTEST_SKIP() << "the root branch needs root";
  testing::TempDir home;
  testing::FakePrograms bin;
  bin.add("apt-get", "exit 0\n");
  bin.add("systemctl", "[ \"$1\" = enable ]\n");
  bin.add("groupadd", "exit 0\n");
  bin.add("usermod", "exit 0\n");
  bin.add("sudo", "echo sudo should not run; exit 1\n");
  auto r = proc::run(Context::background().with_timeout(std::chrono::seconds(20)),
                     proc::Spec{.argv = {"sh", "-c", cmd}, .env = {"HOME=" + home.path().string(), "PATH=" + bin.path()},
                                .err = proc::Stdio::ToOut});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit.ok()) << r->out;
  EXPECT_EQ(r->out, "tolvo:installed\ntolvo:grouped\n");
}

}  // namespace
}  // namespace tolvo::hosts
