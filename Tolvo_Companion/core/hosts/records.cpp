#include "Tolvo_Companion/core/hosts/records.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Tolvo_Companion/core/hosts/strict.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"

namespace tolvo::companion {

using nlohmann::json;

Result<CompanionHost> CompanionHost::read(const json& v) {
  if (!v.is_object()) return fail("hosts: a computer is not an object");
  CompanionHost h;
  h.target = TRY(required_key<std::string>(v, "target"));
  h.name = TRY(required_key<std::string>(v, "name"));
  h.computer_id = TRY(required_key<std::string>(v, "computerId"));
  h.arch = TRY(strict_key<std::string>(v, "arch"));
  h.os = TRY(strict_key<std::string>(v, "os"));
  h.address = TRY(strict_key<std::string>(v, "address"));
  h.port = TRY(strict_key<std::int64_t>(v, "port"));
  h.user = TRY(strict_key<std::string>(v, "user"));
  h.service = TRY(strict_key<std::string>(v, "service"));
  h.docker = TRY(strict_key<std::string>(v, "docker"));
  h.terminal_only = TRY(strict_key<bool>(v, "terminalOnly"));
  h.version = TRY(strict_key<std::string>(v, "version"));
  h.older = TRY(strict_key<bool>(v, "older"));
  return h;
}

std::string CompanionHost::line() const {
  std::string head;
  if (address && !address->empty()) {
    if (user && !user->empty()) head += *user + "@";
    head += *address;
    if (port && *port != 0 && *port != 22) head += ":" + std::to_string(*port);
  } else {
    head = target;
  }
  std::string system = ComputerForm::system_name(os);
  if (arch && !arch->empty()) system += " " + *arch;
  std::string out = head + " \u00b7 " + system;
  if (for_terminal()) out += " \u00b7 Terminal only";
  return out;
}

std::optional<std::string> CompanionHost::bridge_line(std::string_view mine) const {
  return HostBridge::line(version, older.value_or(false), mine, for_terminal());
}

Result<ComputerFound> ComputerFound::read(const json& v) {
  if (!v.is_object()) return fail("hosts: a test answer is not an object");
  ComputerFound f;
  f.os = TRY(required_key<std::string>(v, "os"));
  f.arch = TRY(required_key<std::string>(v, "arch"));
  f.fingerprint = TRY(required_key<std::string>(v, "fingerprint"));
  f.agents = TRY(required_key(v, "agents", strict_texts));
  f.node = TRY(strict_key<bool>(v, "node"));
  f.companion = TRY(required_key<bool>(v, "companion"));
  f.confirm = TRY(strict_key<bool>(v, "confirm"));
  f.docker = TRY(strict_key<std::string>(v, "docker"));
  f.sudo_free = TRY(strict_key<bool>(v, "sudoFree"));
  return f;
}

Result<HostSandbox> HostSandbox::read(const json& v) {
  if (!v.is_object()) return fail("hosts: a sandbox state is not an object");
  HostSandbox s;
  s.runtime = TRY(strict_key<std::string>(v, "runtime"));
  s.image = TRY(strict_key<std::string>(v, "image"));
  s.progress = TRY(strict_key<double>(v, "progress"));
  s.download = TRY(strict_key<std::int64_t>(v, "download"));
  s.note = TRY(strict_key<std::string>(v, "note"));
  auto it = v.find("agents");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_object()) return fail("hosts: sandbox agents is not an object");
    std::map<std::string, bool> m;
    for (const auto& [k, b] : it->items()) {
      if (!b.is_boolean()) return fail("hosts: a sandbox agent is not a boolean");
      m[k] = b.get<bool>();
    }
    s.agents = std::move(m);
  }
  return s;
}

std::string HostDocker::line(const std::optional<std::string>& state, const std::optional<std::string>& os) {
  if (!state) return "Sandboxes: not checked yet.";
  if (*state == "ready") return "Sandboxes: Docker is ready.";
  if (*state == "missing") return "Sandboxes need Docker, which isn't installed there.";
  if (*state == "denied") return "Docker is installed, but this user can't use it yet.";
  if (*state == "stopped")
    return "Docker is installed there, but its engine isn't running. Set up Docker starts it, or run sudo "
           "systemctl start docker there.";
  if (*state == "unsupported")
    return os && *os == "darwin" ? "Sandboxes on a Mac run under its own Tolvo Companion."
                                 : "Sandboxes need Linux or macOS; this system has no Docker.";
  return "Sandboxes: not checked yet.";
}

std::string_view ComputerForm::raw(SignIn s) {
  switch (s) {
    case SignIn::key: return "key";
    case SignIn::password: return "password";
    default: return "auto";
  }
}

std::string_view ComputerForm::label(SignIn s) {
  switch (s) {
    case SignIn::key: return "Key file";
    case SignIn::password: return "Password";
    default: return "SSH agent or config";
  }
}

std::optional<ComputerForm::SignIn> ComputerForm::sign_in_from(std::string_view raw) {
  for (auto s : kSignIns)
    if (ComputerForm::raw(s) == raw) return s;
  return std::nullopt;
}

std::string ComputerForm::system_name(const std::optional<std::string>& os) {
  if (!os) return "Linux";
  if (*os == "darwin") return "macOS";
  if (*os == "freebsd") return "FreeBSD";
  if (*os == "windows") return "Windows";
  if (*os == "other") return "Another system";
  return "Linux";
}

namespace {

std::string blank_trimmed(std::string_view s) { return std::string(trim_blank(s)); }

// The plain integer reading: an optional sign, digits only, within 64 bits; else 0.
std::int64_t port_number(std::string_view t) {
  const char* f = t.data();
  const char* l = f + t.size();
  bool plus = f != l && *f == '+';
  if (plus) ++f;
  if (f == l || (plus && *f == '-')) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(f, l, n);
  if (ec != std::errc() || p != l) return 0;
  return n;
}

}  // namespace

json ComputerForm::body() const {
  json b = {{"name", blank_trimmed(name)},
            {"address", blank_trimmed(address)},
            {"port", port_number(blank_trimmed(port))},
            {"user", blank_trimmed(user)},
            {"auth", std::string(raw(sign_in))},
            {"terminalOnly", terminal_only}};
  if (sign_in == SignIn::key) b["key"] = blank_trimmed(key);
  if (sign_in != SignIn::auto_ && !secret.empty()) b["secret"] = secret;
  if (!fingerprint.empty()) b["fingerprint"] = fingerprint;
  return b;
}

std::string joined_with(const std::vector<std::string>& texts, std::string_view sep) {
  return fmt::format("{}", fmt::join(texts, sep));
}

std::string HostBridge::progress(std::string_view name) {
  return "Updating the bridge on " + std::string(name) + "\u2026 This can take a minute.";
}

std::string HostBridge::help(std::string_view mine) {
  std::string whose = mine.empty() ? "this Mac's bridge" : "this Mac's bridge, " + std::string(mine) + ",";
  return "Puts " + whose +
         " there in place of the older one, the way Add put it there, and starts it again. No agent is installed and "
         "no account is copied; its sessions, accounts and keys stay.";
}

std::string HostBridge::question(std::string_view name) { return "Update the bridge on " + std::string(name) + "?"; }

std::optional<std::string> HostBridge::line(const std::optional<std::string>& version, bool older,
                                            std::string_view mine, bool terminal_only) {
  if (terminal_only) return std::nullopt;
  std::string v(trim_blank(version.value_or("")));
  std::string tail = mine.empty() ? "" : " This Mac has " + std::string(mine) + ".";
  if (!older) {
    if (v.empty()) return std::nullopt;
    return "Bridge " + v;
  }
  if (!v.empty()) return "Its bridge is " + v + "." + tail;
  return "Its bridge is an older version." + tail;
}

}  // namespace tolvo::companion
