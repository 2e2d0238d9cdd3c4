// The owner's SSH shells: tmux sessions of the bridge's own SSH server whose one pane runs the
// ssh line of an added computer, up to eight per computer, kept while the phone is away.
#include <re2/re2.h>

#include <set>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/terminals/terminals.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSshFor = 15s;
constexpr size_t kShellsPerHost = 8;
constexpr size_t kStartBody = 1024;
constexpr size_t kPrefixLen = 20;  // "ps-", 16 hex digits, "-"

const Refusal kNoHost{404, "not_found", "This Mac did not add that computer."};
const Refusal kShellEnded{404, "not_found", "That shell has ended."};
std::string os_of(const Terminals::Host& h) { return h.os.empty() ? "linux" : h.os; }

}  // namespace

bool valid_host_id(std::string_view hid) {
  static const RE2 rule("^[0-9a-f]{16}$");
  return RE2::FullMatch(hid, rule);
}

bool valid_shell_id(std::string_view sid) {
  static const RE2 rule("^ps-[0-9a-f]{16}-[0-9a-f]{6}$");
  return RE2::FullMatch(sid, rule);
}

std::string Terminals::shell_prefix(const Host& h) const {
  return std::string(kShellPrefix) + deps_.hosts->shell_id(h) + "-";
}

std::shared_ptr<std::mutex> Terminals::start_lock(const std::string& prefix) {
  std::lock_guard lk(mu_);
  auto& m = start_locks_[prefix];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<pair::Identity> Terminals::ssh_allowed(const net::Request& r) const {
  if (!deps_.hosts || !deps_.ssh_terms) {
    return reject(503, "no_ssh", "This Mac's bridge cannot open shells on other computers.");
  }
  auto c = who(r);
  if (!c || c->role != "owner") {
    return reject(403, "owner_only", "Only this Mac's owner can open a shell on its other computers.");
  }
  if (!deps_.guards || !deps_.guards->via_channel(r)) {
    return reject(403, "channel_required", "A shell opens only over the end-to-end link.");
  }
  return *c;
}

Result<Terminals::HostAt> Terminals::ssh_host(const net::Request& r) const {
  TRY(ssh_allowed(r));
  std::string hid = r.path_value("hid");
  auto h = valid_host_id(hid) ? deps_.hosts->by_shell(hid) : std::nullopt;
  if (!h) return reject(kNoHost);
  return HostAt{std::move(*h), std::move(hid)};
}

Result<std::string> Terminals::ssh_shell_id(const net::Request& r, const std::string& hid) const {
  std::string sid = r.path_value("sid");
  if (!sid.starts_with(std::string(kShellPrefix) + hid + "-") || !valid_shell_id(sid)) return reject(kShellEnded);
  return sid;
}

Result<Reply> Terminals::ssh_shells(net::Request& r) {
  auto [h, hid] = TRY(ssh_host(r));
  auto ctx = r.ctx.with_timeout(kSshFor);
  json rows = json::array();
  for (const auto& s : deps_.ssh_terms->shells(ctx, shell_prefix(h))) rows.push_back(term::to_json(s));
  return Reply::json(200, json{{"name", h.name}, {"os", os_of(h)}, {"shells", rows}});
}

Result<Reply> Terminals::ssh_start(net::Request& r) {
  auto [h, hid] = TRY(ssh_host(r));
  auto body = read_object(r, BodyRules{.max = kStartBody, .empty = true});
  std::string name;
  if (!body) return reject(400, "bad_request", "bad body");
  if (auto it = body->find("name"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return reject(400, "bad_request", "bad body");
    name = it->get<std::string>();
  }
  auto ctx = r.ctx.with_timeout(kSshFor);
  const std::string prefix = shell_prefix(h);
  // The count and the start go together per computer: parallel starts would each pass the
  // count before any of them had started.
  auto lock = start_lock(prefix);
  std::unique_lock turn(*lock);
  const size_t have = deps_.ssh_terms->shells(ctx, prefix).size();
  if (have >= kShellsPerHost) return reject(429, "too_many", "End a shell first; a computer keeps eight.");
  name = std::string(str::trim(name));
  if (name.empty()) name = have == 0 ? "Shell" : "Shell " + std::to_string(have + 1);
  const std::string id = prefix + crypto::hex_encode(crypto::random_bytes(3));
  Status st = deps_.ssh_terms->start_shell(ctx, id, name, deps_.hosts->shell_argv(h));
  if (!st) {
    logger()->warn("ssh", {{"result", "not started"}, {"err", st.error()}});
    return reject(502, "ssh", "The shell could not be started on this Mac.");
  }
  turn.unlock();
  logger()->info("ssh", {{"shell", "started"}, {"host", h.name}});
  json row = json{{"id", id}, {"name", name}, {"created", 0}, {"attached", 0}, {"ended", false}};
  for (const auto& s : deps_.ssh_terms->shells(ctx, prefix)) {
    if (s.id == id) row = term::to_json(s);
  }
  return Reply::json(200, json{{"shell", row}});
}

Result<Reply> Terminals::ssh_open(net::Request& r) {
  auto at = TRY(ssh_host(r));
  auto sid = TRY(ssh_shell_id(r, at.hid));
  auto t = deps_.ssh_terms->attach_shell(r.ctx, sid);
  if (!t) {
    if (t.error().is(term::ErrNoShell)) return reject(kShellEnded);
    if (t.error().is(term::ErrTooMany)) return reject(429, "too_many", "Close a terminal first; this Mac keeps four open.");
    logger()->warn("ssh", {{"result", "not attached"}, {"err", t.error()}});
    return reject(502, "ssh", "The shell could not be opened.");
  }
  drop_ended();
  {
    std::lock_guard lk(mu_);
    ssh_owner_[(*t)->id()] = sid;
  }
  start_reaper(ssh_reap_once_, deps_.ssh_terms, "ssh reaper");
  return Reply::json(200, json{{"id", (*t)->id()}, {"cols", (*t)->cols()}, {"rows", (*t)->rows()}});
}

Result<Reply> Terminals::ssh_restart(net::Request& r) {
  auto at = TRY(ssh_host(r));
  auto sid = TRY(ssh_shell_id(r, at.hid));
  // Every failure reads as an ended shell: the phone offers nothing else for one.
  if (!deps_.ssh_terms->restart_shell(r.ctx.with_timeout(kSshFor), sid)) return reject(kShellEnded);
  return Reply::json(200, json{{"ok", true}});
}

Result<Reply> Terminals::ssh_end(net::Request& r) {
  auto at = TRY(ssh_host(r));
  auto sid = TRY(ssh_shell_id(r, at.hid));
  if (!deps_.ssh_terms->end_shell(r.ctx.with_timeout(kSshFor), sid)) return reject(kShellEnded);
  logger()->info("ssh", {{"shell", "ended"}, {"host", at.host.name}});
  return Reply::json(200, json{{"ok", true}});
}

Result<Terminals::Found> Terminals::ssh_term(const net::Request& r) {
  auto c = TRY(ssh_allowed(r));
  auto t = deps_.ssh_terms->get(r.path_value("tid"));
  bool owned = false;
  {
    std::lock_guard lk(mu_);
    owned = t && ssh_owner_.contains(t->id());
  }
  if (!owned) return reject(404, "not_found", "That terminal is closed.");
  return Found{t, "", c};
}

void Terminals::ssh_out(net::ResponseWriter& w, net::Request& r) {
  auto f = ssh_term(r);
  if (!f) return write_failure(w, r, f.error());
  stream_term(w, r, f->term, f->who);
}

Result<Reply> Terminals::ssh_in(net::Request& r) {
  auto f = TRY(ssh_term(r));
  return input_term(r, *f.term);
}

Result<Reply> Terminals::ssh_claim(net::Request& r) {
  auto f = TRY(ssh_term(r));
  return claim_term(r, *f.term);
}

Result<Reply> Terminals::ssh_close(net::Request& r) {
  auto f = TRY(ssh_term(r));
  f.term->close();  // detaches only: the shell keeps running
  return Reply::json(200, json{{"ok", true}});
}

void Terminals::sweep_shells(const Context& ctx) {
  if (!deps_.ssh_terms || !deps_.hosts) return;
  std::set<std::string> known;
  for (const auto& h : deps_.hosts->list()) known.insert(shell_prefix(h));
  for (const auto& s : deps_.ssh_terms->shells(ctx, std::string(kShellPrefix))) {
    if (s.id.size() < kPrefixLen || !known.contains(s.id.substr(0, kPrefixLen))) {
      std::ignore = deps_.ssh_terms->end_shell(ctx, s.id);
    }
  }
}

void Terminals::end_shells(const Context& ctx, const Host& h) {
  if (!deps_.ssh_terms || !deps_.hosts) return;
  for (const auto& s : deps_.ssh_terms->shells(ctx, shell_prefix(h))) std::ignore = deps_.ssh_terms->end_shell(ctx, s.id);
}

json Terminals::shell_rows() const {
  json rows = json::array();
  if (!deps_.hosts || !deps_.ssh_terms) return rows;
  for (const auto& h : deps_.hosts->list()) {
    rows.push_back({{"id", deps_.hosts->shell_id(h)},
                    {"name", h.name},
                    {"os", os_of(h)},
                    {"terminalOnly", h.terminal_only},
                    {"computerId", h.computer_id}});
  }
  return rows;
}

}  // namespace tolvo::httpapi
