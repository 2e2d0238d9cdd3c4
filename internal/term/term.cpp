// Thread session names, the environment file, and the tmux runner.
#include "internal/term/term.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <re2/re2.h>

#include "internal/pane/tmux.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::term {

namespace {

using namespace std::chrono_literals;

constexpr auto kRunWait = 5s;
constexpr auto kEnvStale = 60s;
constexpr std::string_view kEnvPrefix = "tolvo-acp-env-";

const std::vector<std::string> kShellOwn = {"TERM", "TMUX",   "TMUX_PANE", "_",     "PWD",          "OLDPWD",
                                            "SHLVL", "IFS",   "BASHOPTS",  "BASH_VERSINFO", "SHELLOPTS", "EUID",
                                            "UID",  "PPID",   "GID",       "EGID",  "USERNAME"};

std::string sh_quote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string tmp_of(const std::string& dir) { return dir.empty() ? "/tmp" : dir; }

// The folder of this user's environment files, beside the shared temporary folder's others.
std::string env_dir_path(const std::string& tmp_dir) {
  return tmp_of(tmp_dir) + "/tolvo-env-" + std::to_string(::geteuid());
}

// That folder, opened; made 0700 when missing. One that is a link, that another user owns or
// that others may enter is refused rather than mended: someone else could read what goes in.
Result<int> open_env_dir(const std::string& tmp_dir) {
  const std::string dir = env_dir_path(tmp_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("term: environment folder", dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("term: environment folder", dir, errno));
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return fail("term: environment folder " + dir + " is not private to this user");
  }
  return fd;
}

// Removes this system's environment files older than kEnvStale in dir.
void drop_stale_env_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kEnvPrefix)) continue;
    std::string path = dir + "/" + std::string(n);
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (now - mtime > kEnvStale) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

std::string thread_name(std::string_view id) {
  if (id.size() < 12 || !str::is_lower_hex(id.substr(0, 12))) return "";
  return "tolvo-acp-" + std::string(id.substr(0, 12));
}

bool is_thread_name(std::string_view name) {
  constexpr std::string_view p = "tolvo-acp-";
  return name.size() == p.size() + 12 && name.substr(0, p.size()) == p && str::is_lower_hex(name.substr(p.size()));
}

std::string thread_env_text(const std::vector<std::string>& env, const std::string& folder,
                            const std::string& header, const std::string& shell) {
  static const RE2 name_rule("^[A-Za-z_][A-Za-z0-9_]*$");
  std::string out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    if (!RE2::FullMatch(name, name_rule)) continue;
    bool own = false;
    for (const auto& s : kShellOwn) own = own || s == name;
    if (own) continue;
    out += "export " + name + "=" + sh_quote(std::string_view(e).substr(eq + 1)) + "\n";
  }
  out += "set -- " + sh_quote(folder) + " " + sh_quote(header) + " " + sh_quote(shell) + "\n";
  return out;
}

void drop_stale_env(const std::string& tmp_dir) {
  drop_stale_env_in(tmp_of(tmp_dir));  // files an earlier version left in the shared folder
  drop_stale_env_in(env_dir_path(tmp_dir));
}

Result<std::string> write_thread_env(const std::string& tmp_dir, const std::vector<std::string>& env,
                                     const std::string& folder, const std::string& header,
                                     const std::string& shell) {
  drop_stale_env(tmp_dir);
  const std::string text = thread_env_text(env, folder, header, shell);
  // The file holds the account's keys: it goes in a folder of this user's alone, not in the
  // shared temporary folder.
  const std::string dir = env_dir_path(tmp_dir);
  const int dfd = TRY(open_env_dir(tmp_dir));
  auto written = [&]() -> Result<std::string> {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string digits;
      for (unsigned char b : crypto::random_bytes(8)) digits += std::to_string(b % 10);
      std::string name = std::string(kEnvPrefix) + digits;
      int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return fail(errno_error("term: environment file", "", errno));
      }
      size_t off = 0;
      int e = 0;
      while (off < text.size() && e == 0) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) e = n < 0 ? errno : EIO;
        if (n > 0) off += static_cast<size_t>(n);
      }
      if (::close(fd) != 0 && e == 0) e = errno;
      if (e != 0) {
        ::unlinkat(dfd, name.c_str(), 0);
        return fail(errno_error("term: environment file", "", e));
      }
      return dir + "/" + name;
    }
    return fail("term: environment file: no free name");
  }();
  ::close(dfd);
  return written;
}

Result<std::string> Manager::exec(const Context& ctx, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, const std::string& dir, bool trim) const {
  std::filesystem::path tmux = TRY(pane::find_tmux());
  proc::Spec spec;
  spec.argv = {tmux.string()};
  if (!socket.empty()) spec.argv.insert(spec.argv.end(), {"-L", socket});
  if (!config.empty()) spec.argv.insert(spec.argv.end(), {"-f", config});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.inherit_env = false;
  spec.dir = dir;
  auto limited = ctx.with_timeout(kRunWait);
  proc::Output out = TRY_WRAP(proc::run(limited, spec), "term: tmux");
  if (!out.exit.ok()) {
    std::string err(str::trim(out.err));
    return fail(Error::format("term: tmux {}: {}", args.empty() ? "" : args[0], err.empty() ? "failed" : err));
  }
  return trim ? std::string(str::trim(out.out)) : out.out;
}

Result<std::string> Manager::run(const Context& ctx, const std::vector<std::string>& args) const {
  return exec(ctx, args, client_env, "", true);
}

Result<std::string> Manager::run_env(const Context& ctx, const std::string& folder,
                                     const std::vector<std::string>& args) const {
  // A client that starts the server seeds every later shell there with its environment, and
  // any client may be the one that starts it: so the client never carries a thread's
  // variables, which reach its shell only through the environment file.
  std::vector<std::string> e;
  for (const auto& entry : client_env) {
    if (entry.starts_with("TMUX=") || entry.starts_with("TMUX_PANE=") || entry.starts_with("PWD=")) continue;
    e.push_back(entry);
  }
  std::string dir;
  std::error_code ec;
  if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
    dir = folder;
    e.push_back("PWD=" + folder);
  }
  return exec(ctx, args, e, dir, true);
}

}  // namespace tolvo::term
