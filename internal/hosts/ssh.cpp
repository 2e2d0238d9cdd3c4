// The OpenSSH commands every operation on another computer runs, and the readers of their output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "internal/hosts/hosts.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::hosts {

namespace fs = std::filesystem;

namespace {

constexpr auto kRunnerLimit = std::chrono::seconds(120);

// "<program>: <cause>: <trimmed output>", so OpenSSH's own phrases can be found in it.
Error ran_error(const std::string& program, std::string_view cause, std::string_view out) {
  return Error::format("{}: {}: {}", program, cause, str::trim(out));
}

Ran run_child(const Context& ctx, proc::Spec spec, std::string_view input) {
  const std::string program = spec.argv.front();
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::ToOut;  // one buffer, in the order written
  spec.own_group = true;          // ssh's own children end with it
  auto r = proc::run(ctx, std::move(spec), input);
  if (!r) return {"", ran_error(program, r.error().message(), "")};
  if (!r->exit.ok()) return {r->out, ran_error(program, proc::exit_text(r->exit), r->out)};
  return {std::move(r->out), std::nullopt};
}

std::vector<std::string> with_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Ran exe(const Context& ctx, const std::vector<std::string>& env, const std::string& program,
        const std::vector<std::string>& args) {
  return run_child(ctx.with_timeout(kRunnerLimit), proc::Spec{.argv = with_program(program, args), .env = env}, {});
}

Ran exe_input(const Context& ctx, std::string_view input, const std::string& program,
              const std::vector<std::string>& args) {
  return run_child(ctx, proc::Spec{.argv = with_program(program, args)}, input);
}

std::vector<std::string> Conn::options() const {
  std::vector<std::string> o = {"-o", "ConnectTimeout=15", "-o", "StrictHostKeyChecking=yes"};
  if (!known_hosts.empty()) o.insert(o.end(), {"-o", "UserKnownHostsFile=\"" + known_hosts + "\""});
  if (secret.empty()) {
    o.insert(o.end(), {"-o", "BatchMode=yes"});
  } else {
    o.insert(o.end(), {"-o", "NumberOfPasswordPrompts=1"});
  }
  if (password)
    o.insert(o.end(),
             {"-o", "PreferredAuthentications=keyboard-interactive,password", "-o", "PubkeyAuthentication=no"});
  if (!user.empty()) o.insert(o.end(), {"-o", "User=" + user});
  if (!identity.empty()) o.insert(o.end(), {"-o", "IdentitiesOnly=yes", "-i", identity});
  return o;
}

std::vector<std::string> Conn::ssh_args(const std::string& script) const {
  auto a = options();
  if (port > 0 && port != 22) a.insert(a.end(), {"-p", std::to_string(port)});
  a.insert(a.end(), {"--", dest, script});
  return a;
}

std::vector<std::string> Conn::scp_args(const std::string& local, const std::string& remote) const {
  std::vector<std::string> a = {"-q"};
  auto o = options();
  a.insert(a.end(), o.begin(), o.end());
  if (port > 0 && port != 22) a.insert(a.end(), {"-P", std::to_string(port)});
  std::string host = dest.find(':') != std::string::npos ? "[" + dest + "]" : dest;
  a.insert(a.end(), {"--", local, host + ":" + remote});
  return a;
}

std::string Installer::known_hosts_file() const { return (fs::path(c_.dir) / "ssh" / "known_hosts").string(); }

Conn Installer::conn_of(const Host& h) const {
  Conn c;
  if (!h.address.empty()) {
    c.dest = h.address;
    c.port = h.port;
    c.user = h.user;
    c.identity = h.identity;
  } else {
    c.dest = h.target;
  }
  if (!h.host_key.empty()) c.known_hosts = known_hosts_file();
  return c;
}

Ran Installer::run(const Context& ctx, const std::vector<std::string>& env, const std::string& program,
                   const std::vector<std::string>& args) const {
  return c_.run ? c_.run(ctx, env, program, args) : exe(ctx, env, program, args);
}

// The short-lived file the askpass program reads the secret from; removed when it goes.
struct Installer::Askpass {
  std::vector<std::string> env;
  std::string path;
  Askpass() = default;
  Askpass(Askpass&& o) noexcept : env(std::move(o.env)), path(std::exchange(o.path, {})) {}
  Askpass& operator=(Askpass&&) = delete;
  ~Askpass() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<Installer::Askpass> Installer::askpass(const Conn& c) const {
  Askpass a;
  if (c.secret.empty()) return a;
  std::string self = c_.self;
  if (self.empty()) {
    std::error_code ec;
    self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || self.empty()) return fail("cannot find executable path");
  }
  // Made private from the first byte: O_EXCL with 0600, never widened and narrowed later.
  std::string path;
  int fd = -1;
  for (int i = 0; i < 8 && fd < 0; ++i) {
    path = (fs::path(c_.dir) / (".askpass-" + crypto::hex_encode(crypto::random_bytes(8)))).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_error("hosts: askpass file", path, errno));
  a.path = path;
  size_t done = 0;
  int werr = 0;
  while (done < c.secret.size()) {
    ssize_t n = ::write(fd, c.secret.data() + done, c.secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      werr = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr != 0) return fail(errno_error("hosts: askpass file", path, werr));  // a's end removes it
  a.env = {"SSH_ASKPASS=" + self, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0", "TOLVO_ASKPASS_FILE=" + path};
  return a;
}

Result<Installer::HeldAskpass> Installer::held_askpass(const Conn& c) const {
  auto a = std::make_shared<std::optional<Askpass>>(TRY(askpass(c)));
  auto once = std::make_shared<std::once_flag>();
  std::vector<std::string> env = (*a)->env;
  return HeldAskpass{std::move(env), [a, once] { std::call_once(*once, [&] { a->reset(); }); }};
}

Ran Installer::ssh(const Context& ctx, const Conn& c, const std::string& script) const {
  auto a = askpass(c);
  if (!a) return {"", a.error()};
  return run(ctx, a->env, "ssh", c.ssh_args(script));
}

Status Installer::scp(const Context& ctx, const Conn& c, const std::string& local, const std::string& remote) const {
  auto a = TRY(askpass(c));
  // A program copied over a slow link may take longer than any command: only the caller bounds it.
  auto r = c_.run ? c_.run(ctx, a.env, "scp", c.scp_args(local, remote))
                  : run_child(ctx, proc::Spec{.argv = with_program("scp", c.scp_args(local, remote)), .env = a.env}, {});
  if (r.err) return fail(*r.err);
  return {};
}

void Installer::settle(const Context& ctx) const {
  auto d = c_.settle > std::chrono::milliseconds(0) ? c_.settle : std::chrono::milliseconds(1500);
  std::ignore = ctx.wait_for(d);  // an early end cuts the pause; the next command fails on its own
}

std::vector<std::string> config_hosts(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> names;
  if (!in) return names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    std::vector<std::string> words;
    for (auto& w : str::split(line, ' '))
      for (auto& t : str::split(w, '\t'))
        if (auto x = str::trim(t); !x.empty()) words.emplace_back(x);
    if (words.size() < 2 || !str::iequals(words[0], "Host")) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      const auto& w = words[i];
      if (w.find_first_of("*?!") != std::string::npos) continue;
      if (std::find(names.begin(), names.end(), w) != names.end() || !valid_target(w)) continue;
      names.push_back(w);
    }
  }
  return names;
}

bool valid_target(std::string_view s) {
  static const std::regex re("^[A-Za-z0-9._@:\\-]+$");
  return !s.empty() && s.size() <= 255 && s[0] != '-' && std::regex_match(s.begin(), s.end(), re);
}

namespace {
bool is_ip(const std::string& t) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}
}  // namespace

std::string Conn::address() const {
  if (port != 0 || !user.empty() || !identity.empty()) return dest;
  if (is_ip(dest) || dest.find('.') != std::string::npos) return dest;
  return "";  // a host of the user's own ssh config: its real address is unknown here
}

bool valid_address(std::string_view s) {
  std::string t(s);
  if (is_ip(t)) return true;
  static const std::regex re("^[A-Za-z0-9._\\-]{1,253}$");
  return !t.empty() && t[0] != '-' && t[0] != '.' && std::regex_match(t, re);
}

std::string user_of(const Host& h) {
  if (!h.user.empty()) return h.user;
  if (auto at = h.target.find('@'); at != std::string::npos && at > 0) return h.target.substr(0, at);
  return "This user";
}

std::string last_line(std::string_view out) {
  auto lines = str::split(str::trim(out), '\n');
  return lines.empty() ? std::string() : std::string(str::trim(lines.back()));
}

std::optional<std::string> last_json(std::string_view out) {
  auto lines = str::split(str::trim(out), '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto t = str::trim(*it);
    if (!t.empty() && t.front() == '{') return std::string(t);
  }
  return std::nullopt;
}

std::string agent_path(std::string_view home, std::string_view path) {
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  for (auto d : {".local/bin", ".npm-global/bin", ".grok/bin"}) add(std::string(home) + "/" + d);
  for (auto& p : str::split(path, ':'))
    if (!p.empty()) add(p);
  for (auto d : {"/usr/local/bin", "/opt/homebrew/bin"}) add(d);
  std::string out;
  for (auto& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

}  // namespace tolvo::hosts
