// hosts.json: the saved computers, read afresh on every use and rewritten whole under one lock.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "lib/files/files.hpp"
#include "lib/json/json.hpp"

namespace tolvo::hosts {

namespace {

using Ordered = nlohmann::ordered_json;

// A member of the wrong type leaves the field empty rather than losing the record.
void text(const nlohmann::json& j, const char* key, std::string& out) {
  if (!json::text_member(j, key, out)) out.clear();
}
void flag(const nlohmann::json& j, const char* key, bool& out) {
  if (!json::bool_member(j, key, out)) out = false;
}

Host host_of(const nlohmann::json& j) {
  Host h;
  if (!j.is_object()) return h;
  text(j, "target", h.target);
  text(j, "address", h.address);
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) h.port = it->get<long long>();
  text(j, "user", h.user);
  text(j, "identity", h.identity);
  text(j, "os", h.os);
  text(j, "service", h.service);
  text(j, "hostKey", h.host_key);
  flag(j, "enrolled", h.enrolled);
  text(j, "docker", h.docker);
  flag(j, "terminalOnly", h.terminal_only);
  text(j, "name", h.name);
  text(j, "computerId", h.computer_id);
  text(j, "e2e", h.e2e);
  text(j, "arch", h.arch);
  text(j, "added", h.added);
  text(j, "version", h.version);
  return h;
}

Ordered json_of(const Host& h) {
  Ordered o = Ordered::object();
  o["target"] = h.target;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  opt("address", h.address);
  if (h.port != 0) o["port"] = h.port;
  opt("user", h.user);
  opt("identity", h.identity);
  opt("os", h.os);
  opt("service", h.service);
  opt("hostKey", h.host_key);
  if (h.enrolled) o["enrolled"] = true;
  opt("docker", h.docker);
  if (h.terminal_only) o["terminalOnly"] = true;
  o["name"] = h.name;
  o["computerId"] = h.computer_id;
  o["e2e"] = h.e2e;
  o["arch"] = h.arch;
  o["added"] = h.added;
  opt("version", h.version);
  return o;
}

}  // namespace

std::string encode(const std::vector<Host>& list) {
  Ordered arr = Ordered::array();
  for (const auto& h : list) arr.push_back(json_of(h));
  Ordered o = Ordered::object();
  o["hosts"] = std::move(arr);
  return json::text(o);
}

std::vector<Host> decode(std::string_view text, bool* ok) {
  if (ok) *ok = false;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  std::vector<Host> out;
  auto it = j.find("hosts");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const auto& e : *it) out.push_back(host_of(e));
  }
  if (ok) *ok = true;
  return out;
}

std::string found_json(const Found& f) {
  Ordered o = Ordered::object();
  o["os"] = f.os;
  o["arch"] = f.arch;
  o["fingerprint"] = f.fingerprint;
  o["agents"] = f.agents;  // an empty list stays an array
  o["node"] = f.node;
  o["companion"] = f.companion;
  o["confirm"] = f.confirm;
  o["docker"] = f.docker;
  o["sudoFree"] = f.sudo_free;
  return json::text(o);
}

Installer::Installer(Config c) : c_(std::move(c)) {
  if (!c_.log) c_.log = log::default_logger();
}

std::string Installer::file() const { return (std::filesystem::path(c_.dir) / "hosts.json").string(); }

std::vector<Host> Installer::read_locked(bool* readable) const {
  std::vector<Host> out;
  // A file that does not decode is set aside, so the next write cannot lose what it held.
  auto found = files::open_stored(file(), *c_.log, "hosts", [&](const std::string& bytes) {
    bool ok = false;
    out = decode(bytes, &ok);
    return ok;
  });
  if (readable) *readable = found != files::Found::Unreadable;
  return out;
}

namespace {
// One that is there but cannot be read is not written over with what little was read.
const Error ErrUnreadable = Error::sentinel("hosts: hosts.json cannot be read");
}  // namespace

Status Installer::write_locked(const std::vector<Host>& list) const {
  return files::write_atomic_fixed_tmp(file(), encode(list));
}

std::vector<Host> Installer::list() const {
  std::lock_guard lock(mu_);
  return read_locked();
}

std::optional<Host> Installer::find(const std::string& target) const {
  for (auto& h : list())
    if (h.target == target) return h;
  return std::nullopt;
}

Status Installer::remember(const Host& h) const {
  std::lock_guard lock(mu_);
  bool readable = true;
  auto old = read_locked(&readable);
  if (!readable) return fail(ErrUnreadable);
  std::vector<Host> kept;
  for (auto& o : old) {
    if (o.target == h.target) continue;
    if (!h.computer_id.empty() && o.computer_id == h.computer_id) continue;
    kept.push_back(std::move(o));
  }
  kept.push_back(h);
  return write_locked(kept);
}

void Installer::note(const std::string& target, const std::function<void(Host&)>& change) const {
  std::lock_guard lock(mu_);
  bool readable = true;
  auto list = read_locked(&readable);
  if (!readable) return;
  for (auto& h : list)
    if (h.target == target) change(h);
  // A lost refresh is read again next time.
  std::ignore = write_locked(list);
}

Status Installer::forget(const std::string& target) const {
  std::lock_guard lock(mu_);
  bool readable = true;
  auto old = read_locked(&readable);
  if (!readable) return fail(ErrUnreadable);
  std::vector<Host> kept;
  for (auto& o : old)
    if (o.target != target) kept.push_back(std::move(o));
  return write_locked(kept);
}

}  // namespace tolvo::hosts
