#pragma once
// A real OpenSSH server on a loopback port for the tests: throwaway host key, its own config,
// and a home in the test's folder. As root the other computer is a throwaway user (useradd)
// signing in with a password; else sshd runs as the test's own user, which signs in with a
// passphrase-protected key and gets the folder's home through SetEnv, and password cases
// skip. Without sshd the tests skip, and fail under CI=true.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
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
  return "";
}

// "" when password sign-ins can be tested here, else why not.
inline std::string no_passwords() {
  if (auto why = unavailable(); !why.empty()) return why;
  if (::geteuid() != 0) return "a password sign-in needs a throwaway user with a password, which needs root";
  return "";
}

// In a test body: skips saying why, or fails under CI.
#define TOLVO_SSHD_SKIP_IF_(why_text)                                           \
  do {                                                                          \
    auto why_ = (why_text);                                                     \
    if (!why_.empty()) {                                                        \
      const char* ci_ = std::getenv("CI");                                      \
      if (ci_ && std::string(ci_) == "true") FAIL() << why_;                    \
      GTEST_SKIP() << why_;                                                     \
    }                                                                           \
  } while (0)
#define TOLVO_NEED_SSHD() TOLVO_SSHD_SKIP_IF_(::tolvo::hosts::testing_sshd::unavailable())
// The same for a test whose point is a password sign-in.
#define TOLVO_NEED_SSHD_PASSWORDS() TOLVO_SSHD_SKIP_IF_(::tolvo::hosts::testing_sshd::no_passwords())

// "" when sshd here can give a session a terminal (ssh -t), else why not. As another user it
// must hand the new terminal to the "tty" group, which only root may do unless new terminals
// already belong to it (devpts mounted with gid=5, as most systems do; containers often not).
inline std::string no_terminals() {
  if (::geteuid() == 0) return "";
  const group* tty = ::getgrnam("tty");
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return "no terminal can be opened here";
  struct stat st {};
  const char* name = ::ptsname(fd);
  bool theirs = name && ::stat(name, &st) == 0 && (!tty || st.st_gid == tty->gr_gid);
  ::close(fd);
  return theirs ? "" : "sshd as this user cannot give a session a terminal: new terminals here are not in the tty group";
}

// For one part of a test: true when it is left out for why (said on stdout; a failure under
// CI), false when why is "" and the part runs.
inline bool leave_out(const std::string& part, const std::string& why) {
  if (why.empty()) return false;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << part << ": " << why;
  std::cout << "Left out " << part << ": " << why << "\n";
  return true;
}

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
    home_ = root_.path() / "home dir";  // a space, as homes sometimes have
    fs::create_directories(home_ / ".ssh");
    std::string sftp = "internal-sftp", keys, home_env;
    if (::geteuid() == 0) {
      user_ = "th" + crypto::hex_encode(crypto::random_bytes(5));
      password_ = "pw " + crypto::hex_encode(crypto::random_bytes(6)) + " %$'\"";
      auto r = sh("useradd -M -s /bin/sh -d '" + home_.string() + "' " + user_);
      made_user_ = r.exit.ok();
      if (!made_user_) {
        why_ = "useradd: " + r.err;
        return;
      }
      sh("chpasswd", user_ + ":" + password_ + "\n");
      sh("chown -R " + user_ + " '" + home_.string() + "'");
    } else if (!as_self(sftp, keys, home_env)) {
      return;
    }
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
                                  "\nPubkeyAuthentication yes\nStrictModes no\nSubsystem sftp " + sftp + "\nPermitRootLogin no"
                                  "\nAuthorizedKeysFile \"" + (home_ / ".ssh/authorized_keys").string() +
                                  "\"" + keys + "\nSetEnv PATH=" + path + (env.empty() ? "" : " " + env) + home_env + "\n");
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
  // What signs in: the user's password as root, else the passphrase of key().
  const std::string& password() const { return password_; }
  const fs::path& key() const { return key_; }  // empty as root
  // The sign-in a test adds the computer with.
  Spec login() const {
    return Spec{.address = "127.0.0.1", .port = port_, .user = user_, .auth = key_.empty() ? "password" : "key",
                .key = key_.string(), .secret = password_};
  }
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
  // Not root: sshd lets in only its own user, not with a password, and starts sessions in that
  // user's real home. So the test signs in with a key kept outside the home (tests write over
  // authorized_keys), HOME points into the folder, and sftp starts there too (a path without
  // the space, which its command line would split). The config's extra words, or false.
  bool as_self(std::string& sftp, std::string& keys, std::string& home_env) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) {
      why_ = "this user has no entry in the user database";
      return false;
    }
    user_ = pw->pw_name;
    password_ = "pp " + crypto::hex_encode(crypto::random_bytes(6)) + " %$'\"";
    key_ = root_.path() / "login_ed25519";
    auto r = proc::run(Context::background().with_timeout(std::chrono::seconds(30)),
                       proc::Spec{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", password_, "-f", key_.string()}});
    if (!r || !r->exit.ok()) {
      why_ = "ssh-keygen: " + (r ? r->err : r.error().message());
      return false;
    }
    std::error_code ec;
    fs::create_directory_symlink(home_, root_.path() / "home", ec);
    sftp = "internal-sftp -d " + (root_.path() / "home").string();
    keys = " \"" + key_.string() + ".pub\"";
    home_env = " \"HOME=" + home_.string() + "\"";
    return true;
  }

  testing::TempDir root_{"tolvo-sshd"};
  std::string user_, password_, why_;
  fs::path home_, host_key_, key_;
  int port_ = 0;
  bool made_user_ = false;
  std::optional<proc::Child> child_;
};

// The computer of sshd saved here for the terminal only: tested, its host key confirmed and
// this computer's key put there. Its target, or the failure.
inline Result<std::string> add_terminal_only(const Installer& in, const Context& ctx, const Sshd& sshd) {
  Spec spec = sshd.login();
  spec.terminal_only = true;
  spec.fingerprint = TRY(in.test(ctx, spec)).fingerprint;
  auto kept = in.install(ctx, spec);
  if (kept.err) return fail(*kept.err);
  return kept.host.target;
}

}  // namespace tolvo::hosts::testing_sshd
