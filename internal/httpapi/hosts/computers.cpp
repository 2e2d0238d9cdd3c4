// The companion's computer routes (list, test, add, update, removal), the phones' list and the
// background sync of every computer.
#include <filesystem>

#include "internal/e2e/e2e.hpp"
#include "internal/pane/text.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hosts/texts.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/read.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kTestWait = 60s;
constexpr auto kAddWait = 300s;
constexpr auto kRemoveWait = 120s;
constexpr auto kSyncWait = 300s;
constexpr size_t kHostBodyMax = 8192;
constexpr size_t kTargetBodyMax = 1024;
constexpr size_t kAskBodyMax = 4096;

// An error answer with the steps taken so far.
Reply steps_err(int status, std::string_view code, std::string_view message, const hosts::Steps& steps) {
  ordered o = ordered::object();
  o["error"] = code;
  o["message"] = message;
  o["steps"] = ordered::array();
  for (const auto& s : steps) o["steps"].push_back(s);
  Reply out = Reply::json(status, o);
  out.code = std::string(code);
  return out;
}

using tolvo::json::text_member;

bool bool_of(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool int_of(const json& j, const char* key, long long& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<long long>(it->get<unsigned long long>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<long long>();
  return true;
}

struct HostBody {
  hosts::Spec spec;
  std::string target;
};

// The test and add body: every key of the request at the top level, plus "target".
Result<HostBody> read_host_body(net::Request& r) {
  auto j = read_object(r, {.max = kHostBodyMax, .first = true});
  HostBody b;
  auto& s = b.spec;
  if (!j || !text_member(*j, "name", s.name) || !text_member(*j, "address", s.address) || !int_of(*j, "port", s.port) ||
      !text_member(*j, "user", s.user) || !text_member(*j, "auth", s.auth) || !text_member(*j, "key", s.key) ||
      !text_member(*j, "secret", s.secret) || !text_member(*j, "fingerprint", s.fingerprint) ||
      !bool_of(*j, "terminalOnly", s.terminal_only) || !text_member(*j, "target", b.target)) {
    return reject(steps_err(400, "bad_request", "bad body", {}));
  }
  b.target = std::string(str::trim(b.target));
  if (s.address.empty() && !hosts::valid_target(b.target)) {
    return reject(steps_err(400, "bad_request", "Type the computer's host name or IP address.", {}));
  }
  return b;
}

// The removal's body: {"target"}.
Result<std::string> read_host_target(net::Request& r) {
  auto j = read_object(r, {.max = kTargetBodyMax, .first = true});
  std::string target;
  if (!j || !text_member(*j, "target", target)) return reject(steps_err(400, "bad_request", "bad body", {}));
  target = std::string(str::trim(target));
  if (!hosts::valid_target(target)) {
    return reject(steps_err(400, "bad_request", "Type a host from your ssh config, or user@host.", {}));
  }
  return target;
}

ordered done_answer(const ordered& row, const hosts::Steps& steps) {
  ordered o = ordered::object();
  o["host"] = row;
  o["steps"] = ordered::array();
  for (const auto& s : steps) o["steps"].push_back(s);
  return o;
}

}  // namespace

std::string host_os(const hosts::Host& h) { return h.os.empty() ? "linux" : h.os; }

std::string cut_message(std::string_view s, size_t n) { return std::string(pane::clip_chars(s, n)); }

Hosts::Hosts(Deps deps) : deps_(std::move(deps)) {}

Hosts::~Hosts() { tasks_.join(); }

log::Logger& Hosts::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

Status Hosts::hosts_on(const net::Request& r) const {
  if (!local_door_passes(r, deps_.guards ? std::string_view(deps_.guards->local_key) : std::string_view())) {
    return reject(Reply::page_not_found());
  }
  if (!deps_.installer) return reject(503, "hosts_off", "This bridge cannot add other computers.");
  return {};
}

Result<Hosts::Asked> Hosts::host_ask(net::Request& r) const {
  TRY_STATUS(hosts_on(r));
  auto j = read_object(r, {.max = kAskBodyMax, .first = true});
  if (!j) return reject(400, "bad_request", "bad body");
  std::string target;
  if (!text_member(*j, "target", target)) target.clear();  // a target of another type finds nothing
  target = std::string(str::trim(target));
  if (!deps_.installer->find(target)) return reject(404, "not_found", "This Mac did not add that computer.");
  return Asked{std::move(target), std::move(*j)};
}

std::string Hosts::ssh_config() const {
  if (!deps_.ssh_config.empty()) return deps_.ssh_config;
  std::string home = deps_.installer ? deps_.installer->config().home : std::string();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".ssh" / "config").string();
}

void Hosts::end_shells(const Context& ctx, const hosts::Host& h) const {
  if (deps_.end_shells) deps_.end_shells(ctx, h);
}

void Hosts::sweep_shells(const Context& ctx) const {
  if (deps_.sweep_shells) deps_.sweep_shells(ctx);
}

ordered Hosts::host_row(const hosts::Host& h) const {
  ordered o = ordered::object();
  o["target"] = h.target;
  o["name"] = h.name;
  o["computerId"] = h.computer_id;
  o["arch"] = h.arch;
  o["os"] = host_os(h);
  o["address"] = h.address;
  o["port"] = h.port;
  o["user"] = h.user;
  o["service"] = h.service;
  o["docker"] = h.docker;
  o["terminalOnly"] = h.terminal_only;
  o["version"] = h.version == "0" ? std::string() : h.version;
  o["older"] = !h.terminal_only && hosts::older(h.version, deps_.version);
  return o;
}

Result<Reply> Hosts::companion_hosts(net::Request& r) {
  TRY_STATUS(hosts_on(r));
  ordered o = ordered::object();
  o["hosts"] = ordered::array();
  for (const auto& h : deps_.installer->list()) o["hosts"].push_back(host_row(h));
  o["ssh"] = ordered::array();
  if (std::string cfg = ssh_config(); !cfg.empty()) {
    for (const auto& name : hosts::config_hosts(cfg)) o["ssh"].push_back(name);
  }
  o["bridge"] = deps_.version;
  return Reply::json(200, o);
}

Result<Reply> Hosts::companion_host_test(net::Request& r) {
  TRY_STATUS(hosts_on(r));
  auto b = TRY(read_host_body(r));
  // A target is tested as it stands: nothing else the form held is used.
  hosts::Spec spec = b.spec.address.empty() ? hosts::Spec{.address = b.target, .auth = "auto"} : b.spec;
  accounts::text::wipe(b.spec.secret);
  Context ctx = r.ctx.with_timeout(kTestWait);
  auto found = deps_.installer->test(ctx, spec);
  accounts::text::wipe(spec.secret);
  ctx.cancel();
  if (!found) return reject(502, "test_failed", cut_message(found.error().message(), 600));
  return Reply::bytes(200, "application/json", hosts::found_json(*found) + "\n");
}

Result<Reply> Hosts::companion_host_add(net::Request& r) {
  TRY_STATUS(hosts_on(r));
  auto b = TRY(read_host_body(r));
  // The add outlives the companion's wait and ends with the bridge.
  Context ctx = deps_.base.with_timeout(kAddWait);
  hosts::Done d = b.spec.address.empty() ? deps_.installer->install_target(ctx, b.target)
                                         : deps_.installer->install(ctx, b.spec);
  accounts::text::wipe(b.spec.secret);
  if (d.err) {
    ctx.cancel();
    logger().info("hosts", {{"result", "install failed"}});
    return reject(steps_err(502, "install_failed", cut_message(d.err->message(), 600), d.steps));
  }
  logger().info("hosts", {{"result", "added"}});
  // An add can replace an older record of the same computer, whose shells end here.
  sweep_shells(ctx);
  ctx.cancel();
  return Reply::json(200, done_answer(host_row(d.host), d.steps));
}

Result<Reply> Hosts::companion_host_update(net::Request& r) {
  auto asked = TRY(host_ask(r));
  Context ctx = deps_.base.with_timeout(kAddWait);
  hosts::Done d = deps_.installer->update(ctx, asked.target);
  ctx.cancel();
  if (d.err) {
    logger().info("hosts", {{"result", "update failed"}});
    return reject(steps_err(502, "update_failed", cut_message(d.err->message(), 600), d.steps));
  }
  logger().info("hosts", {{"result", "updated"}, {"version", d.host.version}});
  return Reply::json(200, done_answer(host_row(d.host), d.steps));
}

Result<Reply> Hosts::companion_host_remove(net::Request& r) {
  TRY_STATUS(hosts_on(r));
  auto target = TRY(read_host_target(r));
  auto h = deps_.installer->find(target);
  if (!h) return reject(404, "not_found", "This Mac did not add that computer.");
  Context ctx = deps_.base.with_timeout(kRemoveWait);
  end_shells(ctx, *h);
  Status st = deps_.installer->remove(ctx, target);
  ctx.cancel();
  if (!st) {
    return reject(502, "remove_failed",
                  cut_message("Forgot " + target + " here, but could not stop the bridge there: " + st.error().message(),
                              600));
  }
  return Reply::empty(204);
}

// ---- phones ----

Result<Reply> Hosts::api_hosts(net::Request& r) {
  if (!deps_.private_link || !deps_.private_link(r)) {
    return reject(403, "forbidden", "Ask for this Mac's computers with the encrypted link on, or on its Wi-Fi.");
  }
  auto who = caller(r);
  bool owner = who && who->role == "owner";
  json o = json::object();
  o["hosts"] = json::array();
  if (owner && deps_.installer) {
    for (const auto& h : deps_.installer->list()) {
      if (h.computer_id.size() != 64 || !str::is_lower_hex(h.computer_id) || !e2e::parse_public_b64(h.e2e)) continue;
      o["hosts"].push_back({{"computerId", h.computer_id}, {"name", h.name}, {"e2e", h.e2e}, {"os", host_os(h)}});
    }
  }
  if (owner && deps_.shell_rows) o["shells"] = deps_.shell_rows();
  return Reply::json(200, o);
}

void Hosts::phones_changed() {
  if (!deps_.installer) return;
  {
    std::lock_guard lock(mu_);
    if (syncing_) {
      again_ = true;
      return;
    }
    syncing_ = true;
  }
  tasks_.start("host sync", [this] { sync_passes(); });
}

void Hosts::sync_passes() {
  for (;;) {
    Context ctx = deps_.base.with_timeout(kSyncWait);
    auto failed = deps_.installer->sync_all(ctx);
    ctx.cancel();
    if (!failed.empty()) logger().info("hosts", {{"result", "sync failed"}, {"hosts", static_cast<unsigned long>(failed.size())}});
    bool again = false;
    {
      std::lock_guard lock(mu_);
      again = again_;
      again_ = false;
      if (!again) syncing_ = false;
    }
    if (deps_.after_sync) deps_.after_sync();
    if (!again) return;
  }
}

void Hosts::sync_hosts(const Context& ctx, std::chrono::nanoseconds interval) {
  if (!deps_.installer) return;
  phones_changed();
  while (!ctx.wait_for(interval)) phones_changed();
}

}  // namespace tolvo::httpapi
