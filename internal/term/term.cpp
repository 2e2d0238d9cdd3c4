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
  std::string dir = tmp_of(tmp_dir);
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

Result<std::string> write_thread_env(const std::string& tmp_dir, const std::vector<std::string>& env,
                                     const std::string& folder, const std::string& header,
                                     const std::string& shell) {
  drop_stale_env(tmp_dir);
  const std::string text = thread_env_text(env, folder, header, shell);
  const std::string dir = tmp_of(tmp_dir);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string digits;
    for (unsigned char b : crypto::random_bytes(8)) digits += std::to_string(b % 10);
    std::string path = dir + "/" + std::string(kEnvPrefix) + digits;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno_error("term: environment file", "", errno));
    }
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(errno_error("term: environment file", "", e));
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
      ::unlink(path.c_str());
      return fail(errno_error("term: environment file", "", errno));
    }
    return path;
  }
  return fail("term: environment file: no free name");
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
