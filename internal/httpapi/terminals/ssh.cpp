// The owner's SSH shells: tmux sessions of the bridge's own SSH server whose one pane runs the
// ssh line of an added computer, up to eight per computer, kept while the phone is away.
#include <re2/re2.h>

#include <set>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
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

void no_host(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 404, "not_found", "This Mac did not add that computer.");
}
void shell_ended(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 404, "not_found", "That shell has ended.");
}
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

std::optional<pair::Identity> Terminals::ssh_allowed(net::ResponseWriter& w, const net::Request& r) const {
  if (!deps_.hosts || !deps_.ssh_terms) {
    write_err(w, r, 503, "no_ssh", "This Mac's bridge cannot open shells on other computers.");
    return std::nullopt;
  }
  auto c = who(r);
  if (!c || c->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this Mac's owner can open a shell on its other computers.");
    return std::nullopt;
  }
  if (!deps_.guards || !deps_.guards->via_channel(r)) {
    write_err(w, r, 403, "channel_required", "A shell opens only over the end-to-end link.");
    return std::nullopt;
  }
  return c;
}

std::optional<Terminals::Host> Terminals::ssh_host(net::ResponseWriter& w, const net::Request& r,
                                                   std::string& hid) const {
  if (!ssh_allowed(w, r)) return std::nullopt;
  hid = r.path_value("hid");
  auto h = valid_host_id(hid) ? deps_.hosts->by_shell(hid) : std::nullopt;
  if (!h) no_host(w, r);
  return h;
}

std::optional<std::string> Terminals::ssh_shell_id(net::ResponseWriter& w, const net::Request& r,
                                                   const std::string& hid) const {
  std::string sid = r.path_value("sid");
  if (!sid.starts_with(std::string(kShellPrefix) + hid + "-") || !valid_shell_id(sid)) {
    shell_ended(w, r);
    return std::nullopt;
  }
  return sid;
}

void Terminals::ssh_shells(net::ResponseWriter& w, net::Request& r) {
  std::string hid;
  auto h = ssh_host(w, r, hid);
  if (!h) return;
  auto ctx = r.ctx.with_timeout(kSshFor);
  json rows = json::array();
  for (const auto& s : deps_.ssh_terms->shells(ctx, shell_prefix(*h))) rows.push_back(term::to_json(s));
  write_json(w, 200, json{{"name", h->name}, {"os", os_of(*h)}, {"shells", rows}});
}

void Terminals::ssh_start(net::ResponseWriter& w, net::Request& r) {
  std::string hid;
  auto h = ssh_host(w, r, hid);
  if (!h) return;
  auto raw = read_capped(r, kStartBody);
  std::string name;
  if (!raw) return write_err(w, r, 400, "bad_request", "bad body");
  if (!str::trim(*raw).empty()) {
    json body = json::parse(*raw, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return write_err(w, r, 400, "bad_request", "bad body");
    auto it = body.find("name");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return write_err(w, r, 400, "bad_request", "bad body");
      name = it->get<std::string>();
    }
  }
  auto ctx = r.ctx.with_timeout(kSshFor);
  const std::string prefix = shell_prefix(*h);
  // The count and the start go together per computer: parallel starts would each pass the
  // count before any of them had started.
  auto lock = start_lock(prefix);
  std::unique_lock turn(*lock);
  const size_t have = deps_.ssh_terms->shells(ctx, prefix).size();
  if (have >= kShellsPerHost) return write_err(w, r, 429, "too_many", "End a shell first; a computer keeps eight.");
  name = std::string(str::trim(name));
  if (name.empty()) name = have == 0 ? "Shell" : "Shell " + std::to_string(have + 1);
  const std::string id = prefix + crypto::hex_encode(crypto::random_bytes(3));
  Status st = deps_.ssh_terms->start_shell(ctx, id, name, deps_.hosts->shell_argv(*h));
  if (!st) {
    logger()->warn("ssh", {{"result", "not started"}, {"err", st.error()}});
    return write_err(w, r, 502, "ssh", "The shell could not be started on this Mac.");
  }
  turn.unlock();
  logger()->info("ssh", {{"shell", "started"}, {"host", h->name}});
  json row = json{{"id", id}, {"name", name}, {"created", 0}, {"attached", 0}, {"ended", false}};
  for (const auto& s : deps_.ssh_terms->shells(ctx, prefix)) {
    if (s.id == id) row = term::to_json(s);
  }
  write_json(w, 200, json{{"shell", row}});
}

void Terminals::ssh_open(net::ResponseWriter& w, net::Request& r) {
  std::string hid;
  auto h = ssh_host(w, r, hid);
  if (!h) return;
  auto sid = ssh_shell_id(w, r, hid);
  if (!sid) return;
  auto t = deps_.ssh_terms->attach_shell(r.ctx, *sid);
  if (!t) {
    if (t.error().is(term::ErrNoShell)) return shell_ended(w, r);
    if (t.error().is(term::ErrTooMany)) {
      return write_err(w, r, 429, "too_many", "Close a terminal first; this Mac keeps four open.");
    }
    logger()->warn("ssh", {{"result", "not attached"}, {"err", t.error()}});
    return write_err(w, r, 502, "ssh", "The shell could not be opened.");
  }
  drop_ended();
  {
    std::lock_guard lk(mu_);
    ssh_owner_[(*t)->id()] = *sid;
  }
  start_reaper(ssh_reap_once_, deps_.ssh_terms, ssh_reaper_);
  write_json(w, 200, json{{"id", (*t)->id()}, {"cols", (*t)->cols()}, {"rows", (*t)->rows()}});
}

void Terminals::ssh_restart(net::ResponseWriter& w, net::Request& r) {
  std::string hid;
  auto h = ssh_host(w, r, hid);
  if (!h) return;
  auto sid = ssh_shell_id(w, r, hid);
  if (!sid) return;
  // Every failure reads as an ended shell: the phone offers nothing else for one.
  if (!deps_.ssh_terms->restart_shell(r.ctx.with_timeout(kSshFor), *sid)) return shell_ended(w, r);
  write_json(w, 200, json{{"ok", true}});
}

void Terminals::ssh_end(net::ResponseWriter& w, net::Request& r) {
  std::string hid;
  auto h = ssh_host(w, r, hid);
  if (!h) return;
  auto sid = ssh_shell_id(w, r, hid);
  if (!sid) return;
  if (!deps_.ssh_terms->end_shell(r.ctx.with_timeout(kSshFor), *sid)) return shell_ended(w, r);
  logger()->info("ssh", {{"shell", "ended"}, {"host", h->name}});
  write_json(w, 200, json{{"ok", true}});
}

std::optional<Terminals::Found> Terminals::ssh_term(net::ResponseWriter& w, net::Request& r) {
  auto c = ssh_allowed(w, r);
  if (!c) return std::nullopt;
  auto t = deps_.ssh_terms->get(r.path_value("tid"));
  bool owned = false;
  {
    std::lock_guard lk(mu_);
    owned = t && ssh_owner_.contains(t->id());
  }
  if (!owned) {
    write_err(w, r, 404, "not_found", "That terminal is closed.");
    return std::nullopt;
  }
  return Found{t, "", *c};
}

void Terminals::ssh_out(net::ResponseWriter& w, net::Request& r) {
  if (auto f = ssh_term(w, r)) stream_term(w, r, f->term, f->who);
}

void Terminals::ssh_in(net::ResponseWriter& w, net::Request& r) {
  if (auto f = ssh_term(w, r)) input_term(w, r, *f->term);
}

void Terminals::ssh_claim(net::ResponseWriter& w, net::Request& r) {
  if (auto f = ssh_term(w, r)) claim_term(w, r, *f->term);
}

void Terminals::ssh_close(net::ResponseWriter& w, net::Request& r) {
  auto f = ssh_term(w, r);
  if (!f) return;
  f->term->close();  // detaches only: the shell keeps running
  write_json(w, 200, json{{"ok", true}});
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
