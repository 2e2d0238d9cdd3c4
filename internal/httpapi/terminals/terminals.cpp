// The terminal routes on this Mac's tmux server, and the handlers the SSH shells share: the
// output stream, input, the claim, and reaping.
#include "internal/httpapi/terminals/terminals.hpp"

#include <algorithm>
#include <iterator>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pane/tmux.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kOpenBody = 4096;
constexpr size_t kInBody = 131072;
constexpr size_t kClaimBody = 1024;
constexpr size_t kTermInMax = 65536;
constexpr size_t kScreenMax = 12288;

const Refusal kClosed{404, "not_found", "That terminal is closed."};
const Refusal kTooMany{429, "too_many", "Close a terminal first; this Mac keeps four open."};
const Refusal kNoTerm{503, "no_term", "This Mac has no terminals."};
const Refusal kNoPane{409, "no_pane", "This session has no terminal right now."};
const Refusal kNotClaimed{409, "not_claimed", "Take the keyboard first."};

bool valid_session(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<json> read_term_body(net::Request& r, size_t limit, std::initializer_list<const char*> keys) {
  auto body = read_object(r, BodyRules{.max = limit, .keys = keys});
  if (!body) return std::nullopt;
  for (auto it = body->begin(); it != body->end();) it = it->is_null() ? body->erase(it) : std::next(it);
  return body;
}

std::string screen_message(std::string_view screen) {
  std::string text;
  for (const auto& line : str::split(std::string(screen), '\n')) {
    std::string_view l = line;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    text.append(l);
    text += '\n';
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() > kScreenMax) {
    text = text.substr(text.size() - kScreenMax);
    if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    std::string valid;
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t len = str::decode_utf8(text, i, cp);
      if (len > 0) valid.append(text, i, len);
      i += len > 0 ? len : 1;
    }
    text = std::move(valid);
  }
  std::string fence = "```";
  while (text.find(fence) != std::string::npos) fence += '`';
  return "Here is my terminal:\n" + fence + "\n" + text + "\n" + fence;
}

Terminals::Terminals(Deps deps) : deps_(std::move(deps)), life_(deps_.base.child()), tasks_(deps_.guard) {}

Terminals::~Terminals() {
  life_.cancel();
  tasks_.join();
}

std::shared_ptr<log::Logger> Terminals::logger() const { return deps_.log ? deps_.log : log::default_logger(); }

std::optional<pair::Identity> Terminals::who(const net::Request& r) const {
  if (auto c = caller(r)) return c;
  if (deps_.guards) return deps_.guards->who(r);
  return std::nullopt;
}

std::optional<CapReason> Terminals::may_open(const pair::Identity& c, std::string_view kind) const {
  if (deps_.guests) return deps_.guests->may_open_terminal(c, kind);
  if (c.role == "guest") return CapReason{.code = "guest", .message = "A guest can't open a terminal here.", .gate = true};
  if (kind == "pane" || c.role == "owner") return std::nullopt;
  return CapReason{.code = "owner_only",
                   .message = kind == "thread" ? "A direct thread's terminal is a shell on this Mac, so only its owner "
                                                 "can open it."
                                               : "Only this Mac's owner can open a shell on it."};
}

// ---- open ----

Result<Reply> Terminals::term_open(net::Request& r) {
  if (!deps_.terms) return reject(kNoTerm);
  auto body = read_term_body(r, kOpenBody, {"session", "shell"});
  if (!body || (body->contains("session") && !(*body)["session"].is_string()) ||
      (body->contains("shell") && !(*body)["shell"].is_boolean())) {
    return reject(400, "bad_request", "bad body");
  }
  const std::string session = body->value("session", "");
  const bool shell = body->value("shell", false);
  if (!valid_session(session)) return reject(400, "bad_request", "bad session id");
  Result<json> rec = deps_.lookup_session ? deps_.lookup_session(r.ctx, session) : Result<json>(json(nullptr));
  if (!rec) return reject(daemon_refusal(rec.error()));
  if (!rec->is_object()) return reject(404, "not_found", "session not found");
  const std::string kind = shell ? "shell" : is_acp(session) ? "thread" : "pane";
  auto c = who(r);
  if (!c) return reject(unknown_caller(r));
  if (auto why = may_open(*c, kind)) return reject(refusal_of(*why));

  Result<term::TermPtr> t = fail(term::ErrTarget);
  if (kind == "shell") {
    Result<std::string> dir = deps_.session_dir ? deps_.session_dir(r.ctx, *rec)
                                                : Result<std::string>(fail("httpapi: the session has no folder here"));
    if (!dir) return reject(409, "no_worktree", "This session has no folder on this Mac.");
    t = deps_.terms->open_shell(r.ctx, *dir);
  } else if (kind == "thread") {
    if (deps_.acp_term_open) t = deps_.acp_term_open(r.ctx, session);
  } else {
    auto it = rec->find("tmuxSession");
    std::string name = it != rec->end() && it->is_string() ? it->get<std::string>() : "";
    if (!pane::valid_target(name)) return reject(kNoPane);
    t = deps_.terms->open(r.ctx, name);
  }
  if (!t) {
    if (t.error().is(term::ErrTooMany)) return reject(kTooMany);
    if (t.error().is(term::ErrTarget)) return reject(kNoPane);
    logger()->warn("term", {{"result", "not opened"}, {"err", t.error()}});
    return reject(502, "term", "The terminal could not be opened.");
  }
  own_term(*t, Tie{session, kind});
  return Reply::json(200, json{{"id", (*t)->id()}, {"cols", (*t)->cols()}, {"rows", (*t)->rows()}});
}

void Terminals::own_term(const term::TermPtr& t, Tie tie) {
  drop_ended();
  {
    std::lock_guard lk(mu_);
    term_owner_[t->id()] = std::move(tie);
  }
  start_reaper(reap_once_, deps_.terms, "term reaper");
}

// Entries of ended terminals; they are never found again since the manager forgot them first.
void Terminals::drop_ended() {
  std::lock_guard lk(mu_);
  std::erase_if(term_owner_, [&](const auto& e) { return !deps_.terms || !deps_.terms->get(e.first); });
  std::erase_if(ssh_owner_, [&](const auto& e) { return !deps_.ssh_terms || !deps_.ssh_terms->get(e.first); });
}

void Terminals::start_reaper(std::once_flag& once, const std::shared_ptr<term::Manager>& m, const char* name) {
  std::call_once(once, [&] {
    tasks_.start(name, [this, m] {
      const auto every = deps_.reap_every > 0ms ? deps_.reap_every : std::chrono::milliseconds(10s);
      while (!life_.wait_for(every)) reap_once(*m, std::chrono::steady_clock::now());
      m->close_all();
    });
  });
}

void Terminals::reap_once(term::Manager& m, std::chrono::steady_clock::time_point now) {
  m.reap(now);
  drop_ended();
}

// ---- the {tid} routes ----

Result<Terminals::Found> Terminals::term_for(const net::Request& r) {
  if (!deps_.terms) return reject(kNoTerm);
  auto t = deps_.terms->get(r.path_value("tid"));
  std::optional<Tie> tie;
  {
    std::lock_guard lk(mu_);
    auto it = t ? term_owner_.find(t->id()) : term_owner_.end();
    if (it != term_owner_.end()) tie = it->second;
  }
  auto c = who(r);
  // May-open is asked again on every call: a device whose role changed loses its terminals.
  if (!t || !tie || !c || (r.has_query("session") && r.query("session") != tie->session) || may_open(*c, tie->kind)) {
    return reject(kClosed);
  }
  return Found{t, tie->session, *c};
}

void Terminals::stream_term(net::ResponseWriter& w, net::Request& r, const term::TermPtr& t,
                            const pair::Identity& caller) {
  auto sub = t->subscribe();
  if (!sub) return write_refusal(w, r, kClosed);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(200);
  if (!w.flush()) return;
  std::unique_ptr<RevokedWatch> watch = deps_.revoked ? deps_.revoked(r, caller) : nullptr;
  term::Queue& q = sub->queue();
  // Every other event wakes the reader, which then finds it ended.
  std::vector<Context> ends{t->done(), life_, r.ctx};
  if (watch) ends.push_back(watch->gone());
  std::vector<Context::Callback> wakes;
  for (const auto& e : ends) wakes.push_back(e.on_done([&q] { q.wake(); }));
  // The pump writes to this viewer's connection itself while this thread waits; this thread
  // writes what queued behind a full socket, and gives the writer up again by waiting.
  q.direct([&w](std::string_view bytes) {
    switch (w.write_now(bytes)) {
      case net::ResponseWriter::Now::Sent:
        return term::Queue::Direct::All;
      case net::ResponseWriter::Now::Held:
        return term::Queue::Direct::Held;
      case net::ResponseWriter::Now::Full:
        return term::Queue::Direct::Busy;
      case net::ResponseWriter::Now::Refused:
        break;
    }
    return term::Queue::Direct::Refused;
  });
  struct Undirect {
    term::Queue& q;
    ~Undirect() { q.direct(nullptr); }
  } undirect{q};
  std::vector<term::Chunk> cs;
  std::string joined;
  for (;;) {
    auto got = q.next_all(cs);
    if (got == term::Queue::Got::Closed) return;
    if (got == term::Queue::Got::Chunk) {
      // Whatever waited goes out in one write (with the rest of a direct write first).
      bool ok = true;
      if (cs.size() == 1) {
        ok = w.write(*cs[0]);
      } else if (cs.size() > 1) {
        joined.clear();
        for (const auto& c : cs) joined += *c;
        ok = w.write(joined);
      }
      cs.clear();
      if (!ok || !w.flush()) return;
      continue;
    }
    if (std::any_of(ends.begin(), ends.end(), [](const Context& e) { return e.done(); })) return;
  }
}

Result<Reply> input_term(net::Request& r, term::Term& t) {
  auto body = read_term_body(r, kInBody, {"b", "cols", "rows"});
  auto integer = [&](const char* k) { return !body->contains(k) || (*body)[k].is_number_integer(); };
  if (!body || (body->contains("b") && !(*body)["b"].is_string()) || !integer("cols") || !integer("rows")) {
    return reject(400, "bad_request", "bad body");
  }
  std::optional<std::string> keys;
  if (body->contains("b")) {
    auto raw = crypto::base64_decode((*body)["b"].get<std::string>());
    if (!raw || raw->empty() || raw->size() > kTermInMax) {
      return reject(400, "bad_request", "b must be 1 to 64 KiB of base64");
    }
    keys = std::move(*raw);
  }
  const bool has_cols = body->contains("cols"), has_rows = body->contains("rows");
  if (has_cols != has_rows) return reject(400, "bad_request", "send both cols and rows");
  if (!keys && !has_cols) return reject(400, "bad_request", "send b, or cols and rows");
  // Before the size: an unclaimed call with keys changes nothing.
  if (keys && !t.claimed()) return reject(kNotClaimed);
  if (has_cols) {
    auto cols = (*body)["cols"].get<int64_t>(), rows = (*body)["rows"].get<int64_t>();
    bool fits = cols >= INT32_MIN && cols <= INT32_MAX && rows >= INT32_MIN && rows <= INT32_MAX;
    if (!fits || !t.resize(static_cast<int>(cols), static_cast<int>(rows))) {
      return reject(400, "bad_request", "That size is out of range.");
    }
  }
  if (keys) {
    Status st = t.write(*keys);
    if (!st) {
      if (st.error().is(term::ErrNotClaimed)) return reject(kNotClaimed);
      if (st.error().is(term::ErrClosed)) return reject(kClosed);
      return reject(502, "term", "The keys could not be sent.");
    }
  }
  return Reply::json(200, json{{"ok", true}});
}

Result<Reply> claim_term(net::Request& r, term::Term& t) {
  auto body = read_term_body(r, kClaimBody, {"on"});
  if (!body || !body->contains("on") || !(*body)["on"].is_boolean()) return reject(400, "bad_request", "on is required");
  bool on = (*body)["on"].get<bool>();
  t.claim(on);
  return Reply::json(200, json{{"ok", true}, {"claimed", on}});
}

void Terminals::term_out(net::ResponseWriter& w, net::Request& r) {
  auto f = term_for(r);
  if (!f) return write_failure(w, r, f.error());
  stream_term(w, r, f->term, f->who);
}

Result<Reply> Terminals::term_in(net::Request& r) {
  auto f = TRY(term_for(r));
  return input_term(r, *f.term);
}

Result<Reply> Terminals::term_claim(net::Request& r) {
  auto f = TRY(term_for(r));
  return claim_term(r, *f.term);
}

Result<Reply> Terminals::term_attach(net::Request& r) {
  auto f = TRY(term_for(r));
  auto screen = f.term->screen(r.ctx);
  if (!screen) return reject(502, "term", "The screen could not be read.");
  std::string msg = screen_message(*screen);
  if (is_acp(f.session)) {
    if (!deps_.acp_attach_screen) return reject(404, "not_found", "session not found");
    return deps_.acp_attach_screen(r, f.session, msg);
  }
  Status sent = deps_.send_message ? deps_.send_message(r.ctx, f.session, msg, true)
                                   : Status(fail(daemon::failure(
                                         {.code = "daemon_unreachable", .text = "", .after_write = false, .detail = ""})));
  if (sent) return Reply::json(200, json{{"ok", true}, {"acked", true}});
  const auto* df = sent.error().detail<daemon::Failure>();
  // The text went out; only the app's confirmation did not come in time.
  if (df && df->code == "timeout") return Reply::json(202, json{{"ok", true}, {"acked", false}});
  return reject(daemon_refusal(sent.error()));
}

Result<Reply> Terminals::term_close(net::Request& r) {
  auto f = TRY(term_for(r));
  f.term->close();
  return Reply::json(200, json{{"ok", true}});
}

}  // namespace tolvo::httpapi
