// Testing a computer before it is added: the request's check, the system probe, the host-key
// scan and trust, and the sentences for ssh's failures.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::hosts {

namespace fs = std::filesystem;

namespace {

// Marks a computer that answered but has no bridge build; found by kind, not by words.
struct Unsupported {};

Error unsupported(const Error& e) { return Error::with_detail(e.message(), Unsupported{}); }

}  // namespace

Result<std::pair<Conn, std::string>> check(const Spec& spec, const std::string& home) {
  std::string address(str::trim(spec.address)), user(str::trim(spec.user));
  if (!valid_address(address)) return fail("Type the computer's host name or IP address.");
  static const std::regex user_re("^[A-Za-z0-9._][A-Za-z0-9._@\\-]{0,63}$");
  if (!user.empty() && !std::regex_match(user, user_re)) return fail("That user name has characters ssh would not take.");
  long long port = spec.port == 0 ? 22 : spec.port;
  if (port < 1 || port > 65535) return fail("The port is a number from 1 to 65535.");
  Conn c{.dest = address, .port = port, .user = user};
  if (spec.auth.empty() || spec.auth == "auto") {
    // The user's own ssh configuration, keys and agent decide the rest.
    if (user.empty() && port == 22 && valid_target(address)) return std::pair{Conn{.dest = address}, address};
  } else if (spec.auth == "key") {
    std::string key(str::trim(spec.key));
    if (key.starts_with("~/") && !home.empty()) key = (fs::path(home) / key.substr(2)).string();
    std::error_code ec;
    auto st = fs::status(key, ec);
    if (key.empty() || ec || !fs::exists(st) || fs::is_directory(st))
      return fail("Choose the private key file this computer accepts.");
    c.identity = key;
    c.secret = spec.secret;
  } else if (spec.auth == "password") {
    if (spec.secret.empty()) return fail("Type the password for this user.");
    if (user.empty()) return fail("Type the user to sign in as.");
    c.secret = spec.secret;
    c.password = true;
  } else {
    return fail("Pick how to sign in.");
  }
  std::string target = user.empty() ? address : user + "@" + address;
  if (port != 22) target += ":" + std::to_string(port);
  return std::pair{c, target};
}

std::string system_name(std::string_view os) {
  if (os == "darwin") return "macOS";
  if (os == "freebsd") return "FreeBSD";
  if (os == "windows") return "Windows";
  if (os == "other") return "an unlisted system";
  return "Linux";
}

Result<std::pair<std::string, std::string>> system_of(std::string_view line) {
  std::vector<std::string> words;
  for (auto& w : str::split(str::trim(line), ' '))
    for (auto& t : str::split(w, '\t'))
      if (!t.empty()) words.push_back(t);
  if (words.size() != 2)
    return failf("the computer answered {}, not a system and an architecture", str::quote(str::trim(line)));
  std::string os;
  if (words[0] == "Linux") {
    os = "linux";
  } else if (words[0] == "Darwin") {
    os = "darwin";
  } else if (words[0] == "FreeBSD") {
    os = "freebsd";
  } else {
    return failf("{} isn't supported yet; Linux, macOS and FreeBSD are", words[0]);
  }
  if (words[1] == "x86_64" || words[1] == "amd64") return std::pair{os, std::string("amd64")};
  if (words[1] == "arm64" || words[1] == "aarch64") return std::pair{os, std::string("arm64")};
  return failf("no build for {} on {}", system_name(os), words[1]);
}

bool terminal_anyway(const std::optional<Error>& e) {
  return e && (e->is(ErrWindows) || e->detail<Unsupported>() != nullptr);
}

Error reach_err(const Error& e) {
  static const std::pair<std::vector<std::string_view>, std::string_view> kRows[] = {
      {{"Permission denied"}, "The computer refused that sign-in. Check the user, the key or the password."},
      {{"REMOTE HOST IDENTIFICATION HAS CHANGED"},
       "The computer's host key is not the one confirmed before. If it was reinstalled, test it again and confirm "
       "its new key."},
      {{"Host key verification failed"},
       "This Mac has not seen that computer's host key. Test it and confirm its key first."},
      {{"Connection refused"},
       "Nothing answers SSH at that address and port. Turn on its SSH server (Remote Login on a Mac)."},
      {{"timed out", "No route to host"},
       "The computer did not answer. Check the address, and that this Mac can reach it."},
      {{"Could not resolve hostname"}, "This Mac can't find a computer by that name."},
  };
  const auto& words = e.message();
  for (const auto& [phrases, sentence] : kRows)
    for (auto p : phrases)
      if (words.find(p) != std::string::npos) return Error(std::string(sentence));
  return Error::wrap("could not reach the computer over ssh", e);
}

std::pair<Installer::Probed, std::optional<Error>> Installer::probe(const Context& ctx, const Conn& c) const {
  auto r = ssh(ctx, c, "uname -sm");
  if (r.ok()) {
    auto sys = system_of(last_line(r.out));
    if (sys) return {{sys->first, sys->second}, std::nullopt};
    return {{"other", ""}, unsupported(sys.error())};
  }
  auto ver = ssh(ctx, c, "ver");
  if (ver.ok() && str::lower(ver.out).find("windows") != std::string::npos) return {{"windows", ""}, ErrWindows};
  return {{}, reach_err(*r.err)};
}

Scanned Installer::scan(const Context& ctx, const Conn& c) const {
  Scanned s;
  auto addr = c.address();
  if (addr.empty()) return s;
  s.read = true;
  auto r = run(ctx, {}, "ssh-keyscan", {"-T", "5", "-p", std::to_string(c.port == 0 ? 22 : c.port), "--", addr});
  if (!r.ok()) return s;
  for (auto& piece : str::split(r.out, '\n')) {
    auto t = str::trim(piece);
    if (!t.empty() && t.front() != '#') s.lines.emplace_back(t);
  }
  if (s.lines.empty()) return s;
  auto path = fs::path(c_.dir) / (".keyscan-" + crypto::hex_encode(crypto::random_bytes(8)));
  std::string body;
  for (auto& l : s.lines) body += l + "\n";
  if (!files::write_new(path, body)) return s;
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } gone{path};
  auto fp = run(ctx, {}, "ssh-keygen", {"-lf", path.string()});
  if (!fp.ok()) return s;
  bool ed = false;
  for (auto& piece : str::split(str::trim(fp.out), '\n')) {
    std::vector<std::string> words;
    for (auto& w : str::split(str::trim(piece), ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() < 2) {
      s.fps.emplace_back();
      continue;
    }
    s.fps.push_back(words[1]);
    if (piece.find("ED25519") != std::string::npos && !ed) {
      s.best = words[1];
      ed = true;
    } else if (s.best.empty()) {
      s.best = words[1];
    }
  }
  return s;
}

bool Installer::known(const Context& ctx, const Conn& c) const {
  std::string host = c.port != 0 && c.port != 22 ? "[" + c.dest + "]:" + std::to_string(c.port) : c.dest;
  return run(ctx, {}, "ssh-keygen", {"-F", host}).ok();
}

Result<Conn> Installer::trust(const Context& ctx, Conn c, const std::string& confirmed, const Scanned& s) const {
  if (confirmed.empty()) {
    // A host of the user's own ssh config is never scanned: there is nothing to confirm, and
    // the login's own strict host-key check decides.
    if (!s.read || known(ctx, c)) return c;
    return fail(ErrUnconfirmed);
  }
  std::vector<std::string> taken;
  for (size_t i = 0; i < s.lines.size() && i < s.fps.size(); ++i)
    if (s.fps[i] == confirmed) taken.push_back(s.lines[i]);
  if (taken.empty()) return fail("The computer's host key is not the one you confirmed. Test it again before adding it.");
  auto file = known_hosts_file();
  TRY_STATUS(files::make_dirs(fs::path(file).parent_path()));
  // Two trusts at once each rewrite the whole file: they take turns, so neither loses lines.
  auto lock = TRY(files::Lock::acquire(file));
  auto old = TRY(files::read_if_exists(file));
  std::string host = str::split(taken.front(), ' ').front();
  std::string out;
  for (auto& line : str::split(str::trim(old.value_or("")), '\n')) {
    auto t = str::trim(line);
    if (t.empty() || str::split(t, ' ').front() == host) continue;
    out += std::string(t) + "\n";
  }
  for (auto& l : taken) out += l + "\n";
  TRY_STATUS(files::write_atomic(file, out));
  c.known_hosts = file;
  return c;
}

Result<Found> Installer::test(const Context& ctx, const Spec& spec) const {
  auto [conn, target] = TRY(check(spec, c_.home));
  (void)target;
  auto s = scan(ctx, conn);
  auto trusted = trust(ctx, conn, spec.fingerprint, s);
  if (!trusted) {
    if (trusted.error().is(ErrUnconfirmed)) return Found{.fingerprint = s.best, .confirm = true};
    return fail(trusted.error());
  }
  conn = *trusted;
  if (s.read) settle(ctx);
  auto [sys, err] = probe(ctx, conn);
  if (spec.terminal_only && terminal_anyway(err)) return Found{.os = sys.os, .arch = sys.arch, .fingerprint = s.best};
  if (err) return fail(*err);
  Found f{.os = sys.os, .arch = sys.arch, .fingerprint = s.best};
  std::string cmd = std::string(kLookCommand) +
                    "; curl -s -m 2 http://127.0.0.1:8787/healthz 2>/dev/null | grep -q '\"ok\":true' && echo "
                    "bridge:up; " +
                    std::string(kDockerCommand);
  auto r = ssh(ctx, conn, cmd);
  if (!r.ok()) return f;  // reached: only the details are missing
  auto [docker, sudo] = read_docker(r.out, f.os);
  auto look = read_look(r.out);
  f.docker = docker;
  f.agents = look.agents;
  f.node = look.node;
  f.sudo_free = sudo || look.root;
  for (auto& line : str::split(r.out, '\n'))
    if (str::trim(line) == "bridge:up" && f.os == "darwin") f.companion = true;
  return f;
}

}  // namespace tolvo::hosts
