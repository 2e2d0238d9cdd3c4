#include "lib/crypto/crypto.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/client.hpp"
#include "lib/net/http.hpp"
#include "internal/daemon/link.hpp"
#include "lib/json/json.hpp"

namespace tolvo::daemon {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a close waits for the daemon's answer: a hung daemon must not hold the link.
constexpr std::chrono::milliseconds kCloseWait{1000};

Error failed(std::string code, std::string text, bool after_write, std::string detail = "") {
  return failure(Failure{std::move(code), std::move(text), after_write, std::move(detail)});
}

Error unreachable() { return failed("daemon_unreachable", "Cannot reach the Pelk daemon.", false); }
Error timed_out() { return failed("timeout", "timed out waiting for the daemon", true); }

std::string reply_type(const std::string& type) {
  if (type == "ping") return "pong";
  if (type == "session:create" || type == "session:fork") return "session:created";
  if (type == "session:stop" || type == "session:resume" || type == "session:update") return "session:updated";
  if (type == "session:message") return "session:message-sent";
  if (type == "settings:getModels") return "settings:models";
  if (type == "auth0:getStatus") return "auth0:status";
  return type;
}

const Failure* failure_of(const Error& e) { return e.detail<Failure>(); }

// The failure of a dial whose caller's context ended: nothing was sent.
Error gone(const Error& why) {
  if (why.is(ErrDeadline)) return failed("timeout", "timed out waiting for the daemon", false);
  return unreachable();
}

}  // namespace

Client::Client(std::shared_ptr<const Host> host, ClientOptions opt) : host_(std::move(host)), opt_(std::move(opt)) {}

// The connection ends with the process; a daemon that goes first is noticed at the next call.
Client::~Client() = default;

std::chrono::system_clock::time_point Client::now() const {
  return opt_.clock ? opt_.clock() : std::chrono::system_clock::now();
}

void Client::forget() {
  if (!conn_) return;
  std::ignore = conn_->close(1001, "", kCloseWait);  // the connection is gone either way
  conn_.reset();
}

Status Client::dial(const Context& ctx) {
  if (opt_.dial_endpoint) {
    auto c = opt_.dial_endpoint(ctx, Endpoint{});
    if (!c) return fail(failure_of(c.error()) != nullptr ? c.error() : unreachable());
    conn_ = std::move(*c);
    return {};
  }
  if (!host_) return fail(unreachable());
  if (quit_) {
    if (now() < quit_until_ && host_->mark() == quit_mark_) return fail(failure(*quit_));
    quit_.reset();
  }
  // A caller that has gone needs no search: calls queued behind a slow one end at once.
  if (auto e = ctx.err()) return fail(gone(*e));
  std::string mark = host_->mark();
  auto note_quit = [&](const Failure& f) {
    if (f.code != "pelk_quit") return;
    quit_ = f;
    quit_until_ = now() + (opt_.quit_wait > 0ms ? opt_.quit_wait : std::chrono::milliseconds(kQuitWait));
    quit_mark_ = mark;
  };
  std::optional<Failure> bad;
  Plan plan = host_->plan(bad);
  if (bad) {
    note_quit(*bad);
    return fail(failure(*bad));
  }
  for (const auto& e : dial_order(plan)) {
    Context dctx = ctx.with_timeout(kDialWait);
    Result<std::unique_ptr<net::WebSocket>> c = fail("daemon: unknown endpoint");
    if (e.network == "tcp") {
      // The daemon reads its token from the query; this URL is never logged.
      std::string url = "ws://" + e.address + "/";
      if (!e.token.empty()) url += "?token=" + e.token;
      c = net::dial(url, dctx, net::DialOptions{.unix_socket = "", .read_limit = kReadLimit});
    } else if (e.network == "unix") {
      c = net::dial("ws://localhost/", dctx, net::DialOptions{.unix_socket = e.address, .read_limit = kReadLimit});
    }
    dctx.cancel();
    if (c) {
      conn_ = std::move(*c);
      return {};
    }
  }
  if (plan.alive) return fail(unreachable());
  // A caller that gave up while dialling says nothing about the desktop app: remembering a
  // quit then would refuse every call for the next 30 s.
  if (auto e = ctx.err()) return fail(gone(*e));
  Failure q = host_->quit();
  note_quit(q);
  return fail(failure(q));
}

Result<json> Client::round(const Context& ctx, const json& request, const std::string& type, const Opt& opt) {
  if (!conn_) TRY_STATUS(dial(ctx));
  std::string text;
  try {
    text = request.dump();
  } catch (const std::exception&) {
    return fail(failed("daemon", "could not encode request", false));
  }
  {
    Context wctx = ctx.with_timeout(kWriteWait);
    Status sent = conn_->send_text(text, wctx);
    wctx.cancel();
    if (!sent) {
      forget();
      return fail(unreachable());
    }
  }
  auto timeout = opt.timeout > 0ms ? opt.timeout : std::chrono::milliseconds(kDefaultTimeout);
  auto deadline = Context::Clock::now() + timeout;
  for (;;) {
    if (ctx.done() || Context::Clock::now() >= deadline) {
      forget();
      return fail(timed_out());
    }
    Context rctx = ctx.with_deadline(deadline);
    auto m = conn_->read(rctx);
    bool past = rctx.err() && rctx.err()->is(ErrDeadline);
    rctx.cancel();
    if (!m) {
      forget();
      if (past || (ctx.err() && ctx.err()->is(ErrDeadline))) return fail(timed_out());
      return fail(failed("daemon_unreachable", "The daemon connection dropped.", true, redact(m.error().message())));
    }
    json msg = json::parse(m->data, nullptr, false);
    if (!msg.is_object()) continue;
    std::string got = tolvo::json::string_or_empty(msg, "type");
    if (got == "server:hello" || got == "db:query") continue;
    if (got == "error") {
      std::string original = tolvo::json::string_or_empty(msg, "originalType");
      if (!original.empty() && original != type) continue;
      std::string said = tolvo::json::string_or_empty(msg, "message");
      if (said.find("Not authorized") != std::string::npos) {
        return fail(failed("unauthorized", "Open Pelk and sign in.", true));
      }
      return fail(failed("daemon", redact(said), true));
    }
    if (opt.match) {
      Verdict v = opt.match(msg);
      if (v.error) {
        if (const Failure* f = failure_of(*v.error)) {
          Failure copy = *f;
          copy.after_write = true;
          return fail(failure(std::move(copy)));
        }
        return fail(failed("daemon", redact(v.error->message()), true));
      }
      if (v.more) {
        deadline = Context::Clock::now() + timeout;
        continue;
      }
      if (v.done) return msg;
      continue;
    }
    if (got == reply_type(type)) return msg;
  }
}

Result<json> Client::call(const Context& ctx, const json& request, const Opt& opt) {
  auto start = std::chrono::steady_clock::now();
  std::string type = tolvo::json::string_or_empty(request, "type");
  std::string session = tolvo::json::string_or_empty(request, "sessionId");
  Result<json> res = fail("daemon: no call");
  if (!speakable(type)) {
    res = fail(failed("daemon", "message is not allowed", false));
  } else {
    json req = request;
    if (type == "sessions:list" && req.is_object()) req.erase("limit");
    inflight_.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      res = round(ctx, req, type, opt);
      if (!res) {
        const Failure* f = failure_of(res.error());
        if (f != nullptr && f->code == "daemon_unreachable" && (!f->after_write || class_of(type) == "read")) {
          forget();
          res = round(ctx, req, type, opt);
        }
      }
      const Failure* f = res ? nullptr : failure_of(res.error());
      std::lock_guard ll(last_mu_);
      last_err_ = res ? "" : (f != nullptr ? f->code : "daemon");
    }
    inflight_.fetch_sub(1);
  }

  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const Failure* f = res ? nullptr : failure_of(res.error());
  std::string result = res ? "ok" : (f != nullptr && f->code == "timeout" ? "timeout" : "error");
  std::string detail = f != nullptr ? f->detail : "";
  auto lg = opt_.logger ? opt_.logger : log::default_logger();
  if (session.size() >= 8 && !detail.empty()) {
    lg->info("daemon", {{"type", type}, {"ms", ms}, {"result", result}, {"session", session.substr(0, 8)}, {"detail", detail}});
  } else if (session.size() >= 8) {
    lg->info("daemon", {{"type", type}, {"ms", ms}, {"result", result}, {"session", session.substr(0, 8)}});
  } else if (!detail.empty()) {
    lg->info("daemon", {{"type", type}, {"ms", ms}, {"result", result}, {"detail", detail}});
  } else {
    lg->info("daemon", {{"type", type}, {"ms", ms}, {"result", result}});
  }
  return res;
}

Snapshot Client::snapshot() {
  Snapshot s;
  s.inflight = inflight_.load();
  {
    std::lock_guard ll(last_mu_);
    s.last_error = last_err_;
  }
  s.socket = host_ && host_->socket_exists();
  return s;
}

std::pair<std::string, bool> Client::call_sign_in(const Context& ctx) {
  auto r = call(ctx, json{{"type", "auth0:getStatus"}}, Opt{.timeout = 5s, .match = {}});
  if (!r) return {"", false};
  auto it = r->find("authenticated");
  std::string email(str::trim(tolvo::json::string_or_empty(*r, "email")));
  if (it == r->end() || *it != json(true) || email.find('@') == std::string::npos) return {"", false};
  return {email, true};
}

Result<std::string> Client::upload(const Context& ctx, const std::string& filename, const std::string& mime_type,
                                   std::string_view data) {
  if (!host_) return fail(unreachable());
  std::optional<Failure> bad;
  Plan plan = host_->plan(bad);
  if (bad) return fail(failure(*bad));
  std::optional<Endpoint> to;
  for (const auto& e : dial_order(plan)) {
    if (e.network == "tcp" && e.address.starts_with("127.0.0.1:")) {
      to = e;
      break;
    }
  }
  if (!to) return fail(unreachable());
  net::ClientRequest req;
  try {
    req.body = json{{"filename", filename}, {"data", crypto::base64_encode(data)}, {"mimeType", mime_type}}.dump();
  } catch (const std::exception&) {
    return fail(failed("daemon", "could not encode request", false));
  }
  // The daemon reads its token from the query; this URL is never logged.
  req.method = "POST";
  req.url = "http://" + to->address + "/upload";
  if (!to->token.empty()) req.url += "?token=" + net::escape_query(to->token);
  req.headers.set("Content-Type", "application/json");
  req.timeout = kUploadWait;
  req.follow_redirects = false;
  constexpr size_t kAnswerLimit = 64 << 10;
  std::string answer;
  req.on_data = [&answer](std::string_view piece) {
    answer.append(piece.substr(0, kAnswerLimit - answer.size()));
    return answer.size() < kAnswerLimit;
  };
  auto res = net::fetch(ctx, req);
  if (!res) return fail(unreachable());
  Error refused = failed("daemon", "The Mac could not store that file.", false);
  if (res->status < 200 || res->status > 299) return fail(refused);
  json body = json::parse(answer, nullptr, false);
  std::string path(str::trim(tolvo::json::string_or_empty(body, "path")));
  if (path.empty()) return fail(refused);
  return path;
}

}  // namespace tolvo::daemon
