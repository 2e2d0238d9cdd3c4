// This computer's own key, and the bridge put on another computer: program, data folder,
// relay account and phones, service, saved record.
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "internal/pair/pair.hpp"
#include "internal/relay/account.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::hosts {

namespace fs = std::filesystem;

namespace {

// The architecture this program was built for: its own program serves a Linux computer of the
// same kind when no build for it lies beside it.
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "";
#endif
#if defined(__APPLE__)
constexpr std::string_view kSystem = "darwin";
#elif defined(__linux__)
constexpr std::string_view kSystem = "linux";
#else
constexpr std::string_view kSystem = "";
#endif

const std::string kRemoteDir = "\"$HOME/.config/tolvo\"";

}  // namespace

std::string migrate_script() {
  const char* parts[] = {
      "old=\"$HOME/.config/pelk-mobile\"",
      "new=\"$HOME/.config/tolvo\"",
      "if [ -f \"$HOME/.config/systemd/user/pelk-mobile.service\" ]; then systemctl --user disable --now pelk-mobile "
      ">/dev/null 2>&1; rm -f \"$HOME/.config/systemd/user/pelk-mobile.service\"; systemctl --user daemon-reload "
      ">/dev/null 2>&1; fi",
      "if [ -f \"$HOME/Library/LaunchAgents/pelk.mobile.host.plist\" ]; then launchctl bootout "
      "gui/$(id -u)/pelk.mobile.host 2>/dev/null; launchctl bootout user/$(id -u)/pelk.mobile.host 2>/dev/null; rm "
      "-f \"$HOME/Library/LaunchAgents/pelk.mobile.host.plist\"; fi",
      "if command -v crontab >/dev/null 2>&1 && crontab -l 2>/dev/null | grep -q 'pelk-mobile/run.sh'; then "
      "(crontab -l 2>/dev/null | grep -v 'pelk-mobile/run.sh') | crontab -; fi",
      "if [ -f \"$old/bridge.pid\" ] && [ ! -L \"$old\" ]; then p=\"$(cat \"$old/bridge.pid\")\"; case \"$p\" in "
      "''|*[!0-9]*) ;; *) ps -p \"$p\" -o args= 2>/dev/null | grep -q 'pelk-mobile serve' && kill \"$p\" 2>/dev/null "
      ";; esac; rm -f \"$old/bridge.pid\"; fi",
      "if [ -d \"$old\" ] && [ ! -L \"$old\" ] && [ ! -e \"$new\" ]; then mv \"$old\" \"$new\" && ln -s \"$new\" "
      "\"$old\"; fi",
      "rm -f \"$HOME/.local/bin/pelk-mobile\" \"$HOME/.local/bin/pelk-mobile.new\"",
      "true",
  };
  std::string out;
  for (auto p : parts) out += (out.empty() ? "" : "; ") + std::string(p);
  return out;
}

std::string remote_command(std::string_view words) {
  return "TOLVO_DIR=" + kRemoteDir + " ~/.local/bin/tolvo " + std::string(words);
}

std::string Installer::key_file() const { return (fs::path(c_.dir) / "ssh" / "id_ed25519").string(); }

Result<std::string> Installer::companion_pub() const {
  auto text = TRY(files::read(key_file() + ".pub"));
  std::string line(str::trim(text));
  // It goes into single-quoted shell text.
  if (!line.starts_with("ssh-ed25519 ") || line.find('\'') != std::string::npos ||
      line.find('\n') != std::string::npos)
    return fail("this Mac's key is not a public key");
  return line;
}

Result<std::pair<std::string, std::string>> Installer::companion_key(const Context& ctx) const {
  auto path = key_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    TRY_STATUS(files::make_dirs(fs::path(path).parent_path()));
    auto r = run(ctx, {}, "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "tolvo-companion", "-f", path});
    if (r.err) return fail(Error::wrap("could not make this Mac's key", *r.err));
  }
  return std::pair{path, TRY(companion_pub())};
}

Result<Installer::Enrolled> Installer::enroll(const Context& ctx, const Conn& c) const {
  auto [path, pub] = TRY(companion_key(ctx));
  std::string script = "umask 077; mkdir -p \"$HOME/.ssh\" && touch \"$HOME/.ssh/authorized_keys\" && (grep -qxF '" +
                       pub + "' \"$HOME/.ssh/authorized_keys\" || { printf '%s\\n' '" + pub +
                       "' >> \"$HOME/.ssh/authorized_keys\" && echo tolvo-added; })";
  auto r = ssh(ctx, c, script);
  if (r.err) return fail(Error::wrap("could not put this Mac's key on the computer", *r.err));
  Conn next{.dest = c.dest, .port = c.port, .user = c.user, .identity = path, .known_hosts = c.known_hosts};
  if (!ssh(ctx, next, "true").ok())
    return fail("the computer took this Mac's key but does not let it in; its SSH server may not allow keys");
  return Enrolled{next, r.out.find("tolvo-added") != std::string::npos};
}

Result<std::string> Installer::build(std::string_view os, std::string_view arch) const {
  auto self = [&]() -> Result<std::string> {
    if (!c_.self.empty()) return c_.self;
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::wrapf(Error(ec.message()), "hosts: this program's path"));
    return p.string();
  };
  if (os == "darwin") return self();
  auto path = fs::path(c_.bin) / ("tolvo-" + std::string(os) + "-" + std::string(arch));
  std::error_code ec;
  if (!c_.bin.empty() && fs::exists(path, ec)) return path.string();
  if (os == kSystem && arch == kArch && !arch.empty()) return self();
  return failf("this companion has no {} build for {}", system_name(os), arch);
}

Status Installer::put(const Context& ctx, const Conn& c, const std::string& local, const std::string& name) const {
  TRY_STATUS(scp(ctx, c, local, ".config/tolvo/" + name + ".new"));
  std::string to = "\"$HOME/.config/tolvo/" + name;
  auto r = ssh(ctx, c, "chmod 600 " + to + ".new\" && mv -f " + to + ".new\" " + to + "\"");
  if (r.err) return fail(*r.err);
  return {};
}

Status Installer::sync(const Context& ctx, const Conn& c) const {
  auto ensured = relay::ensure_account(c_.dir, *c_.log);
  if (!ensured) return fail(Error::wrap("could not make this Mac's relay account", ensured.error()));
  auto devices = TRY(files::read_if_exists(fs::path(c_.dir) / "devices.json"));
  auto guests = TRY(files::read_if_exists(fs::path(c_.dir) / "guests.json"));
  auto trusted = pair::trusted_for(devices.value_or(""), guests.value_or(""));
  if (!trusted) return fail(Error::wrap("could not read this Mac's phones", trusted.error()));
  auto tmp = fs::path(c_.dir) / (".trusted-" + crypto::hex_encode(crypto::random_bytes(8)) + ".json");
  TRY_STATUS(files::write_new(tmp, *trusted));
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } gone{tmp};
  TRY_STATUS(put(ctx, c, (fs::path(c_.dir) / "account.json").string(), "account.json"));
  return put(ctx, c, tmp.string(), "trusted.json");
}

Done Installer::finish(const Context& ctx, const Conn& c, Host h, const std::string& program,
                       const std::string& name, Steps steps) const {
  auto stop = [&](const Error& e) { return Done{{}, steps, e}; };
  if (auto r = ssh(ctx, c, migrate_script()); r.err) return stop(*r.err);
  if (auto r = ssh(ctx, c, "mkdir -p ~/.local/bin " + kRemoteDir + " && chmod 700 " + kRemoteDir); r.err)
    return stop(*r.err);
  if (auto s = scp(ctx, c, program, ".local/bin/tolvo.new"); !s) return stop(s.error());
  if (auto r = ssh(ctx, c, "chmod 755 ~/.local/bin/tolvo.new && mv -f ~/.local/bin/tolvo.new ~/.local/bin/tolvo");
      r.err)
    return stop(*r.err);
  steps.push_back("Copied the bridge");
  auto id = ssh(ctx, c, remote_command("identity"));
  if (id.err) return stop(*id.err);
  nlohmann::json ident = nlohmann::json::parse(last_json(id.out).value_or(""), nullptr, false);
  std::string computer_id = json::string_or_empty(ident, "computerId"), e2e = json::string_or_empty(ident, "e2e");
  if (computer_id.size() != 64 || e2e.empty()) return stop(Error("the computer did not report its identity"));
  if (auto s = sync(ctx, c); !s) return stop(s.error());
  steps.push_back("Gave it this account and your phones");
  auto started = start(ctx, c, h.os);
  if (!started) return stop(Error::wrap("could not start the bridge there", started.error()));
  steps.insert(steps.end(), started->steps.begin(), started->steps.end());
  h.service = started->service;
  if (auto d = ssh(ctx, c, std::string(kDockerCommand)); d.ok()) h.docker = read_docker(d.out, h.os).first;
  h.name = json::string_or_empty(ident, "name");
  h.computer_id = computer_id;
  h.e2e = e2e;
  if (auto v = json::string_or_empty(ident, "version"); valid_version(v)) h.version = v;
  if (!name.empty()) h.name = name;
  if (h.name.empty()) h.name = h.target;
  bool first = h.added.empty();
  if (first) h.added = timefmt::rfc3339_seconds(std::chrono::system_clock::now());
  if (auto s = remember(h); !s) return Done{h, steps, s.error()};
  steps.push_back((first ? "Added " : "Updated the bridge on ") + h.name);
  return Done{h, steps, std::nullopt};
}

}  // namespace tolvo::hosts
