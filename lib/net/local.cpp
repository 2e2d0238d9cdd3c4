#include "lib/net/local.hpp"

#include <charconv>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/net/server_internal.hpp"

namespace tolvo::net {

namespace {

std::optional<uint64_t> declared_length(const Headers& h) {
  auto cl = h.get("Content-Length");
  if (!cl) return std::nullopt;
  uint64_t v = 0;
  auto t = str::trim(*cl);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

Error broke_off(std::string_view why) { return Error::format("net: loopback: the answer broke off: {}", why); }

// The answer as the loopback client would have read it off the wire: the head once, when
// the handler first sends something or ends, then the body in pieces.
class LocalWriter : public ResponseWriter {
 public:
  LocalWriter(const Request& r, const LoopbackRequest& req, const std::function<bool(const LoopbackHead&)>& on_head,
              const std::function<bool(std::string_view)>& on_body)
      : head_only_(r.method == "HEAD"), req_(req), on_head_(on_head), on_body_(on_body) {}

  Headers& header() override {
    if (status_ == 0) return h_;
    // Changes after the header was written reach nobody.
    if (!late_init_) {
      late_ = h_;
      late_init_ = true;
    }
    return late_;
  }
  void write_header(int status) override {
    if (status_ != 0 || refused_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  bool write(std::string_view data) override {
    if (stopped_ || refused_) return false;
    if (status_ == 0) write_header(200);
    if (data.empty()) return true;
    if (!body_allowed()) {
      bytes_ += data.size();  // a HEAD answer counts the body it would have sent
      return true;
    }
    // A length the handler set is kept: the bytes past it are refused.
    if (auto v = declared_length(h_); v && bytes_ + data.size() > *v) return false;
    bytes_ += data.size();
    out_.append(data);
    if (out_.size() >= LoopbackClient::kPiece) return hand_over(false);
    return true;
  }
  bool flush() override {
    if (stopped_ || refused_) return false;
    if (status_ == 0) write_header(200);
    if (!hand_over(true)) return false;
    if (req_.on_wait) req_.on_wait();  // nothing more for now: what was gathered goes on
    return true;
  }
  int status() const override { return status_; }
  bool wrote_header() const override { return status_ != 0; }
  size_t bytes_written() const override { return bytes_; }

  bool started() const { return headed_; }
  bool refused() const { return refused_; }

  // After the handler returned: the rest of the answer; fails when it falls short of its
  // declared length, as a connection closed early would.
  Status finish() {
    if (stopped_ || refused_) return {};
    if (status_ == 0) write_header(200);
    if (!hand_over(true)) return {};
    if (auto v = declared_length(h_); v && body_allowed() && bytes_ != *v) {
      return fail(broke_off("shorter than its length"));
    }
    return {};
  }

  // In place of an answer nothing of which was handed over yet (a refused body, a panic).
  void answer_instead(int status, std::string_view type, std::string_view body) {
    if (headed_ || stopped_) return;
    h_ = Headers();
    out_.clear();
    bytes_ = 0;
    status_ = 0;
    h_.set("Content-Type", std::string(type));
    write_header(status);
    std::ignore = write(body);
    std::ignore = finish();
    refused_ = true;
  }
  void refuse(int status) {
    answer_instead(status, "text/plain; charset=utf-8", fmt::format("{} {}\n", status, status_text(status)));
  }

 private:
  bool body_allowed() const { return !head_only_ && !detail::bodyless_status(status_); }

  // Hands the head (once) and the gathered body on; all of it (all), or whole pieces only.
  bool hand_over(bool all) {
    if (!headed_) {
      headed_ = true;
      LoopbackHead h{.status = status_, .headers = h_};
      h.headers.del("Transfer-Encoding");
      h.headers.del("Connection");
      if (!on_head_(h)) {
        stopped_ = true;
        return false;
      }
    }
    std::string_view rest(out_);
    while (!rest.empty() && (all || rest.size() >= LoopbackClient::kPiece)) {
      auto piece = rest.substr(0, LoopbackClient::kPiece);
      rest.remove_prefix(piece.size());
      if (!on_body_(piece)) {
        stopped_ = true;
        out_.clear();
        return false;
      }
    }
    out_.erase(0, out_.size() - rest.size());
    return true;
  }

  const bool head_only_;
  const LoopbackRequest& req_;
  const std::function<bool(const LoopbackHead&)>& on_head_;
  const std::function<bool(std::string_view)>& on_body_;
  Headers h_, late_;
  bool late_init_ = false;
  int status_ = 0;
  size_t bytes_ = 0;
  std::string out_;
  bool headed_ = false;   // on_head was called
  bool stopped_ = false;  // a callback stopped the answer
  bool refused_ = false;  // answered in the handler's place
};

}  // namespace

// The request's body from the caller's source, under the server's limits: the same refusals
// (413, 408, 503) as a body read off the connection.
class LocalBody : public BodySource {
 public:
  LocalBody(LocalServer& s, const ServerOptions& opt, const LoopbackRequest& req, const Context& ctx, LocalWriter& w)
      : server_(s), opt_(opt), req_(req), ctx_(ctx), w_(w) {}
  ~LocalBody() override { release(); }

  Result<size_t> read(std::string& out, size_t max, size_t limit) override {
    if (err_) return fail(*err_);
    if (read_ > limit) return refuse(413, ErrBodyTooLarge);
    // One byte past the limit tells a body that is too long from one that just fits.
    size_t room = std::min(max, limit - read_ + (limit < SIZE_MAX ? 1 : 0));
    auto idle = opt_.body_idle_timeout.count() > 0 ? ctx_.with_timeout(opt_.body_idle_timeout) : ctx_.child();
    size_t moved = TRY(pull(out, room, idle, true));
    if (moved == 0) return size_t(0);
    read_ += moved;
    if (read_ > limit) return refuse(413, ErrBodyTooLarge);
    held_ += moved;
    if (server_.held_.fetch_add(moved) + moved > opt_.max_body_bytes_held) return refuse(503, ErrBodyBusy);
    return moved;
  }

  Result<size_t> read_stream(std::string& out, size_t max, const Context& ctx) override {
    if (err_) return fail(*err_);
    if (ctx.done()) return fail(*ctx.err());
    size_t moved = TRY(pull(out, max, ctx, false));
    read_ += moved;
    return moved;
  }

  // A body kept past its request reads nothing, and holds nothing against the shared cap.
  void end() {
    if (!err_) err_ = Error("net: body read after its request ended");
    release();
  }

 private:
  // Up to room bytes, from what the source gave before or from the source.
  Result<size_t> pull(std::string& out, size_t room, const Context& wait, bool timed) {
    if (pending_.empty() && !ended_) {
      auto n = req_.body ? req_.body(wait, pending_, LoopbackClient::kPiece) : Result<size_t>(size_t(0));
      if (!n) {
        if (timed && wait.done() && !ctx_.done()) return refuse(408, ErrBodyTimeout);
        if (!timed && wait.done()) {
          err_ = wait.err().value_or(ErrCanceled);
          return fail(*err_);
        }
        err_ = Error("net: request body: the client went away");
        return fail(*err_);
      }
      if (*n == 0) ended_ = true;
    }
    size_t moved = std::min(room, pending_.size());
    out.append(pending_, 0, moved);
    pending_.erase(0, moved);
    return moved;
  }

  void release() { server_.held_.fetch_sub(std::exchange(held_, 0)); }

  std::unexpected<Error> refuse(int status, Error err) {
    err_ = err;
    w_.refuse(status);
    return fail(std::move(err));
  }

  LocalServer& server_;
  const ServerOptions& opt_;
  const LoopbackRequest& req_;
  Context ctx_;
  LocalWriter& w_;
  std::string pending_;
  bool ended_ = false;
  size_t read_ = 0;
  size_t held_ = 0;
  std::optional<Error> err_;
};

void LocalServer::serve_with(Handler h, ServerOptions opt) {
  auto s = std::make_shared<State>(State{std::move(h), std::move(opt)});
  std::lock_guard l(mu_);
  state_ = std::move(s);
}

void LocalServer::stop() {
  std::shared_ptr<const State> gone;
  {
    std::lock_guard l(mu_);
    gone = std::move(state_);
  }
}

bool LocalServer::ready() const {
  std::lock_guard l(mu_);
  return state_ != nullptr;
}

Status LocalServer::send(const Context& ctx, const LoopbackRequest& req,
                         const std::function<bool(const LoopbackHead&)>& on_head,
                         const std::function<bool(std::string_view)>& on_body) {
  std::shared_ptr<const State> st;
  {
    std::lock_guard l(mu_);
    st = state_;
  }
  if (!st) return fail("net: local: no handler");
  auto t = TRY(detail::parse_loopback_target(req.url));
  if (!is_token(req.method)) return fail("net: loopback: bad method");
  Request r;
  r.method = req.method;
  set_target(r, t.path);
  r.version = 11;
  r.host = fmt::format("127.0.0.1:{}", t.port);
  // The fields in the order the loopback client sends them.
  r.headers.add("Host", r.host);
  for (const auto& [name, value] : req.headers.all()) {
    if (!is_token(name) || !detail::clean_value(value)) return fail("net: loopback: bad header");
    if (detail::own_field(name)) continue;
    r.headers.add(name, value);
  }
  if (req.body) {
    r.headers.add("Transfer-Encoding", "chunked");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.headers.add("Content-Length", "0");
  }
  r.remote_addr = "127.0.0.1:0";  // no connection: a loopback peer without a port
  r.local_addr = r.host;
  LocalWriter w(r, req, on_head, on_body);
  if (!detail::valid_escapes(r.raw_path)) {
    w.refuse(400);
    return {};
  }
  r.ctx = ctx.child();
  auto body = std::make_shared<LocalBody>(*this, st->opt, req, r.ctx, w);
  r.body = Body(body, st->opt.body_limit);
  std::exception_ptr ep;
  try {
    st->handler(w, r);
  } catch (...) {
    ep = std::current_exception();
  }
  body->end();
  r.ctx.cancel();
  // Ended from outside (the caller went away): as a call whose connection was shut, with
  // nothing more handed over.
  if (auto e = ctx.err()) return fail(*e);
  if (!ep) return w.finish();
  Status out;
  if (w.started()) {
    out = fail(broke_off("the handler failed"));
  } else {
    w.answer_instead(500, "application/json", detail::kPanicBody);
  }
  if (st->opt.on_panic) {
    try {
      st->opt.on_panic(ep, r);
    } catch (...) {
    }
  }
  return out;
}

}  // namespace tolvo::net
