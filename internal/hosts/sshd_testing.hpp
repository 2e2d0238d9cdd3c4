#pragma once
// A real OpenSSH server on a loopback port for the tests: throwaway host key, its own config,
// and a throwaway user whose home is in the test's folder. Needs root (useradd); without sshd
// or root the tests skip, and fail under CI=true.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::hosts::testing_sshd {

namespace fs = std::filesystem;

// "" when the tests can run here, else why not.
inline std::string unavailable() {
  if (::access("/usr/sbin/sshd", X_OK) != 0) return "sshd is not installed (openssh-server)";
  if (::geteuid() != 0) return "the other computer is a throwaway user, which needs root";
  return "";
}

// In a test body: skips saying why, or fails under CI.
#define TOLVO_NEED_SSHD()                                                       \
  do {                                                                          \
    auto why_ = ::tolvo::hosts::testing_sshd::unavailable();                    \
    if (!why_.empty()) {                                                        \
      const char* ci_ = std::getenv("CI");                                      \
      if (ci_ && std::string(ci_) == "true") FAIL() << why_;                    \
      GTEST_SKIP() << why_;                                                     \
    }                                                                           \
  } while (0)

inline proc::Output sh(const std::string& script, std::string_view input = {}) {
  auto r = proc::run(Context::background().with_timeout(std::chrono::seconds(30)),
                     proc::Spec{.argv = {"sh", "-c", script}}, input);
  if (!r) return proc::Output{.exit = {}, .out = "", .err = r.error().message()};
  return *r;
}

class Sshd {
 public:
  // path_first: folders put before /usr/bin:/bin on the remote PATH (stand-ins).
  // env: more "NAME=value" entries for every session.
  explicit Sshd(const std::string& path_first = "", const std::string& env = "") {
    fs::permissions(root_.path(), fs::perms(0755));
    user_ = "th" + crypto::hex_encode(crypto::random_bytes(5));
    password_ = "pw " + crypto::hex_encode(crypto::random_bytes(6)) + " %$'\"";
    home_ = root_.path() / "home dir";  // a space, as homes sometimes have
    fs::create_directories(home_ / ".ssh");
    auto r = sh("useradd -M -s /bin/sh -d '" + home_.string() + "' " + user_);
    made_user_ = r.exit.ok();
    if (!made_user_) {
      why_ = "useradd: " + r.err;
      return;
    }
    sh("chpasswd", user_ + ":" + password_ + "\n");
    sh("chown -R " + user_ + " '" + home_.string() + "'");
    host_key_ = root_.path() / "host_ed25519";
    sh("ssh-keygen -q -t ed25519 -N '' -f '" + host_key_.string() + "'");
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    int fd = testing::bind_loopback(0, &port_);
    ::close(fd);
    std::string path = (path_first.empty() ? "" : path_first + ":") + "/usr/local/bin:/usr/bin:/bin";
    auto conf = root_.path() / "sshd_config";
    testing::write_file(conf, "Port " + std::to_string(port_) +
                                  "\nListenAddress 127.0.0.1\nHostKey " + host_key_.string() +
                                  "\nPidFile " + (root_.path() / "sshd.pid").string() +
                                  "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no"
                                  "\nPubkeyAuthentication yes\nStrictModes no\nSubsystem sftp internal-sftp\nPermitRootLogin no"
                                  "\nAuthorizedKeysFile \"" + (home_ / ".ssh/authorized_keys").string() +
                                  "\"\nSetEnv PATH=" + path + (env.empty() ? "" : " " + env) + "\n");
    // Its log in a file of the folder: tests read which sign-ins were tried.
    auto child = proc::Child::start(proc::Spec{.argv = {"/usr/sbin/sshd", "-D", "-E", log().string(), "-f", conf.string()},
                                               .out = proc::Stdio::Null,
                                               .err = proc::Stdio::Null,
                                               .own_group = true});
    if (!child) {
      why_ = child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    if (!testing::wait_until(
            [&] {
              int c = testing::connect_loopback(port_);
              if (c >= 0) ::close(c);
              return c >= 0;
            },
            std::chrono::seconds(10)))
      why_ = "sshd did not listen";
  }
  ~Sshd() {
    if (child_) std::ignore = child_->terminate(std::chrono::seconds(2));
    // -f: the user's own leftover processes do not keep it.
    if (made_user_) sh("userdel -f " + user_ + " 2>/dev/null");
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& why() const { return why_; }  // "" when it runs
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const fs::path& home() const { return home_; }
  const fs::path& folder() const { return root_.path(); }
  fs::path log() const { return root_.path() / "sshd.log"; }
  // The host key's fingerprint, as ssh-keygen -l prints it.
  std::string fingerprint() const {
    auto out = sh("ssh-keygen -lf '" + host_key_.string() + ".pub'").out;
    auto words = str::split(str::trim(out), ' ');
    return words.size() > 1 ? words[1] : "";
  }
  std::string host_key_line() const { return std::string(str::trim(testing::read_file(host_key_.string() + ".pub"))); }

 private:
  testing::TempDir root_{"tolvo-sshd"};
  std::string user_, password_, why_;
  fs::path home_, host_key_;
  int port_ = 0;
  bool made_user_ = false;
  std::optional<proc::Child> child_;
};

// The computer of sshd saved here for the terminal only: tested, its host key confirmed and
// this computer's key put there. Its target, or the failure.
inline Result<std::string> add_terminal_only(const Installer& in, const Context& ctx, const Sshd& sshd) {
  Spec spec{.address = "127.0.0.1", .port = sshd.port(), .user = sshd.user(), .auth = "password",
            .secret = sshd.password(), .terminal_only = true};
  spec.fingerprint = TRY(in.test(ctx, spec)).fingerprint;
  auto kept = in.install(ctx, spec);
  if (kept.err) return fail(*kept.err);
  return kept.host.target;
}

}  // namespace tolvo::hosts::testing_sshd
