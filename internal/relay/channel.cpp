// Relay channels: opening, routing and closing them, and the serving loop every channel runs
// (relay, join and direct alike): handshake, sealed inner frames, calls in flight.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/relay/agent_impl.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace {

// A relay channel's frames: 0x01, the 8 id bytes, the end-to-end frame.
class RelayLink : public Link {
 public:
  RelayLink(Agent::Impl* agent, std::shared_ptr<Socket> ws, std::string raw)
      : agent_(agent), ws_(std::move(ws)), raw_(std::move(raw)) {}
  Status send(const Context& ctx, std::string_view frame) override {
    return agent_->write_binary(ctx, *ws_, framed(frame));
  }
  // Under the write lock once for all of them, so the link writes them back to back.
  Status send_many(const Context& ctx, const std::vector<std::string>& frames) override {
    std::vector<std::string> msgs;
    msgs.reserve(frames.size());
    for (const auto& f : frames) msgs.push_back(framed(f));
    std::lock_guard l(agent_->write_mu);
    return ws_->send_binaries(ctx, msgs);
  }

 private:
  Agent::Impl* agent_;
  std::shared_ptr<Socket> ws_;
  std::string framed(std::string_view frame) const {
    std::string msg;
    msg.reserve(9 + frame.size());
    msg += '\x01';
    msg += raw_;
    msg += frame;
    return msg;
  }

  std::string raw_;
};

Inner error_frame(int64_t id, std::string e) {
  Inner f = inner("err", id);
  f.e = std::move(e);
  return f;
}

Inner data_frame(int64_t id, std::string_view bytes) {
  Inner f = inner("data", id);
  f.b = crypto::base64_encode(bytes);
  return f;
}

struct OutFrame {
  std::string plain;
  std::shared_ptr<Chan<int>> sent;
};

}  // namespace

void Agent::Impl::open_channel(const Context& session_ctx, const std::shared_ptr<Socket>& ws, const std::string& id,
                               const std::string& key_hash, const std::string& join) {
  auto raw = crypto::hex_decode(id);
  bool ok = raw && raw->size() == 8;
  if (join.empty()) {
    ok = ok && key_hash.size() == 64;
  } else {
    ok = ok && key_hash.empty() && join.size() == 64 && str::is_lower_hex(join);
  }
  if (!ok) {
    send_close(ws, id);
    return;
  }
  auto ch = std::make_shared<Channel>();
  ch->id = id;
  ch->key = str::lower(id);  // binary frames name the channel in lower case
  ch->raw = *raw;
  ch->ctx = session_ctx.child();
  ch->key_hash = key_hash;
  if (!join.empty()) ch->join = std::make_shared<JoinChannel>(join);
  ch->ws = ws;
  ch->out = std::make_shared<RelayLink>(this, ws, *raw);
  std::shared_ptr<Channel> old, oldest;
  {
    std::lock_guard l(mu);
    auto& slot = chans[ch->key];
    old = slot;
    slot = ch;
    ch->opened = ++chans_opened;
    // A device past its bound loses its oldest channel, so a phone that reconnects always
    // gets through; its task sends the close notice.
    if (!ch->join) oldest = oldest_past_bound_locked(ch->key_hash);
  }
  if (old) old->ctx.cancel();
  if (oldest) oldest->ctx.cancel();
  tasks.start("relay channel", [this, ch] {
    serve_channel(ch);
    ch->ctx.cancel();
    {
      std::lock_guard l(mu);
      if (auto it = chans.find(ch->key); it != chans.end() && it->second == ch) chans.erase(it);
    }
    send_close(ch->ws, ch->id);
  });
}

std::shared_ptr<Channel> Agent::Impl::oldest_past_bound_locked(const std::string& key_hash) {
  size_t open = 0;
  std::shared_ptr<Channel> oldest;
  for (const auto& [id, c] : chans) {
    // A cancelled channel is on its way out of the table and no longer counts.
    if (c->join || c->key_hash != key_hash || c->ctx.done()) continue;
    ++open;
    if (!oldest || c->opened < oldest->opened) oldest = c;
  }
  return open > kMaxDeviceChannels ? oldest : nullptr;
}

namespace {

std::shared_ptr<Channel> channel_of(Agent::Impl& a, std::string_view msg) {
  if (msg.size() < 9 || msg[0] != '\x01') return nullptr;
  std::string key = crypto::hex_encode(msg.substr(1, 8));
  std::lock_guard l(a.mu);
  auto it = a.chans.find(key);
  return it == a.chans.end() ? nullptr : it->second;
}

}  // namespace

void Agent::Impl::to_channel(std::string_view msg) {
  auto ch = channel_of(*this, msg);
  if (!ch) return;
  // The reader never waits on one channel: one that cannot keep up ends.
  if (!ch->in.try_push(std::string(msg.substr(9)))) ch->ctx.cancel();
}

bool Agent::Impl::to_channel_now(std::string_view msg) {
  auto ch = channel_of(*this, msg);
  return !ch || ch->in.try_push(std::string(msg.substr(9)));
}

void Agent::Impl::close_channel(const std::string& id) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(mu);
    if (auto it = chans.find(str::lower(id)); it != chans.end()) ch = it->second;
  }
  if (ch) ch->ctx.cancel();
}

void Agent::Impl::close_channels() {
  std::map<std::string, std::shared_ptr<Channel>> all;
  {
    std::lock_guard l(mu);
    all.swap(chans);
  }
  for (auto& [id, ch] : all) ch->ctx.cancel();
}

void Agent::Impl::send_close(const std::shared_ptr<Socket>& ws, const std::string& id) {
  if (!ws) return;
  auto ctx = Context::background().with_timeout(cfg.timing.close_wait);
  std::ignore = write(ctx, *ws, nlohmann::ordered_json{{"t", "close"}, {"ch", id}});  // the socket may be gone
}

namespace {

// The serving loop of one channel, from its hello to its end.
class Serving {
 public:
  Serving(Agent::Impl& agent, std::shared_ptr<Channel> ch) : a_(agent), ch_(std::move(ch)) {}

  void run();

 private:
  Result<e2e::Accepted> handshake(std::string_view hello);
  bool frame_opened(bool ok);
  bool handle(std::string_view frame);
  void read_frames();
  void start_call(Inner f);
  // Serves one call; ended runs once its answer is over, on this thread or, for an answer
  // that streams on, on the poller's.
  void serve_request(const Context& cctx, const Inner& f, std::string body,
                     const std::shared_ptr<Chan<std::string>>& chunks, std::function<void()> ended);
  void answer_error(const Context& cctx, int64_t id, int status, std::string_view code, std::string_view text);
  // Queues f and sends what is queued.
  bool emit(const Inner& f);
  // Queues f for this thread's next flush (or another's), as more follows at once.
  bool queue(const Inner& f);
  bool emit_sent(const Inner& f);
  // The thread that queues a frame sends it, with whatever else is queued, unless another is
  // sending already: then that one takes it. No thread waits for a writer to wake.
  void flush();
  void send_queued();
  void stop_calls();
  void end();
  void fail_direct() {
    int waiting = 0;
    if (ch_->direct) ch_->direct->state.compare_exchange_strong(waiting, 2);
  }

  Agent::Impl& a_;
  std::shared_ptr<Channel> ch_;
  std::optional<e2e::Session> session_;
  Chan<OutFrame> out_{kWriterQueue};
  std::mutex send_mu_;
  bool sending_ = false;  // [send_mu_] a thread is in send_queued()
  TaskGroup tasks_{kKeepThread};  // the calls and the reading of frames
  // Reads the answers that stream on (GET /api/stream most often), so that an open stream
  // holds no thread of the channel's.
  net::LoopbackPoller poller_;
  std::unique_ptr<JoinWatch> watch_;
  // One thread reads frames at a time. The one that reads a "req" serves that call itself
  // and hands the reading on, so a call never waits for a thread to wake for it.
  std::optional<Steady::time_point> first_by_;
  std::function<void()> call_;   // the call the reading thread just started
  Chan<int> read_ended_{1};
};

Result<e2e::Accepted> Serving::handshake(std::string_view hello) {
  if (ch_->join) {
    auto j = accept_join(a_.cfg.mac_key, a_.cfg.join, *ch_->join, hello);
    if (!j) return fail("relay: join refused");
    return e2e::Accepted{std::move(j->session), std::move(j->reply)};
  }
  if (!a_.cfg.mac_key || !a_.cfg.phone_key) return fail("relay: no end-to-end key");
  auto phone = a_.cfg.phone_key(ch_->key_hash);
  if (!phone) {
    a_.log().info("relay", {{"channel", "phone not enrolled"}});
    return fail("relay: phone not enrolled");
  }
  return e2e::accept(*a_.cfg.mac_key, *phone, hello);
}

void Serving::run() {
  auto hello = ch_->in.pop(ch_->ctx, Steady::now() + a_.cfg.timing.hello_wait);
  if (!hello) return;
  auto acc = handshake(*hello);
  if (!acc) {
    fail_direct();
    return;
  }
  session_.emplace(std::move(acc->session));
  if (ch_->direct) {
    first_by_ = Steady::now() + a_.cfg.timing.direct_first_wait;
    if (ch_->direct->replied) ch_->direct->replied();
  }
  if (!ch_->out->send(ch_->ctx, acc->reply)) return;
  if (ch_->join) {
    watch_ = std::make_unique<JoinWatch>(ch_->join.get(), a_.cfg.join, [ctx = ch_->ctx] { ctx.cancel(); });
  }
  read_frames();
  std::ignore = read_ended_.pop(Context::background());
  end();
}

void Serving::read_frames() {
  for (;;) {
    auto f = ch_->in.pop(ch_->ctx, first_by_);
    if (!f) {
      if (!ch_->ctx.done()) fail_direct();  // no first frame in time
      break;
    }
    first_by_.reset();
    if (!handle(*f)) break;
    if (call_) {
      auto call = std::move(call_);
      call_ = nullptr;
      tasks_.start("relay channel frames", [this] { read_frames(); });
      call();
      return;
    }
  }
  // The thread that started serving may still be in a call of its own: the calls end now.
  stop_calls();
  std::ignore = read_ended_.try_push(1);
}

bool Serving::frame_opened(bool ok) {
  if (ch_->join) return join_opened(ch_->join.get(), ok, a_.cfg.join);
  auto d = ch_->direct;
  if (!d) return ok;
  int waiting = 0;
  if (!ok) {
    d->state.compare_exchange_strong(waiting, 2);
    return false;
  }
  if (d->state.compare_exchange_strong(waiting, 1) && d->proved) d->proved();
  return d->state.load() == 1;
}

bool Serving::handle(std::string_view frame) {
  auto plain = session_->open(frame);
  if (!frame_opened(plain.has_value())) return false;
  auto f = decode_inner(*plain);
  if (!f) return false;
  if (f->t == "req") {
    start_call(std::move(*f));
  } else if (f->t == "ping") {
    emit(inner("pong"));
  } else if (f->t == "data" || f->t == "end" || f->t == "cancel") {
    std::lock_guard l(ch_->mu);
    auto it = ch_->calls.find(f->id);
    if (it == ch_->calls.end()) return true;
    auto& p = *it->second;
    if (f->t == "cancel") {
      p.ctx.cancel();
    } else if (f->t == "end") {
      if (p.chunks) p.chunks->close();
    } else {
      auto piece = crypto::base64_decode(f->b);
      if (!piece || !p.chunks || p.chunks->closed() || !p.chunks->try_push(std::move(*piece))) p.ctx.cancel();
    }
  }
  return true;
}

void Serving::start_call(Inner f) {
  std::unique_lock l(ch_->mu);
  if (ch_->calls.size() >= kMaxRequests || ch_->calls.contains(f.id) || f.id <= 0) {
    l.unlock();
    emit(error_frame(f.id, "too many calls at once"));
    return;
  }
  Context cctx = ch_->ctx.child();
  std::string body;
  if (!f.b.empty()) {
    auto d = crypto::base64_decode(f.b);
    if (!d) {
      l.unlock();
      cctx.cancel();
      emit(error_frame(f.id, "bad body"));
      return;
    }
    body = std::move(*d);
  }
  auto chunks = f.more ? std::make_shared<Chan<std::string>>(kQueueSize) : nullptr;
  auto p = std::make_shared<Pending>(Pending{cctx, std::move(chunks)});
  ch_->calls[f.id] = p;
  l.unlock();
  call_ = [this, p, f = std::move(f), body = std::move(body)]() mutable {
    const int64_t id = f.id;
    serve_request(p->ctx, f, std::move(body), p->chunks, [this, p, id] {
      p->ctx.cancel();
      std::lock_guard lk(ch_->mu);
      if (auto it = ch_->calls.find(id); it != ch_->calls.end() && it->second == p) ch_->calls.erase(it);
    });
  };
}

bool Serving::emit(const Inner& f) {
  if (!queue(f)) return false;
  flush();
  return true;
}

bool Serving::queue(const Inner& f) {
  if (out_.full()) flush();  // no room: this thread sends what waits, or waits for the one that does
  return out_.push(ch_->ctx, OutFrame{encode_inner(f), nullptr});
}

bool Serving::emit_sent(const Inner& f) {
  auto sent = std::make_shared<Chan<int>>(1);
  if (!out_.push(ch_->ctx, OutFrame{encode_inner(f), sent})) return false;
  flush();
  return sent->pop(ch_->ctx).has_value();
}

void Serving::flush() {
  for (;;) {
    {
      std::lock_guard l(send_mu_);
      if (sending_) return;  // the thread sending now takes these too
      sending_ = true;
    }
    send_queued();
    {
      std::lock_guard l(send_mu_);
      sending_ = false;
    }
    // A frame queued after the last look, by a thread that saw this one sending, is sent here.
    if (out_.empty() || ch_->ctx.done()) return;
  }
}

void Serving::send_queued() {
  std::vector<OutFrame> batch;
  std::vector<std::string> sealed;
  for (;;) {
    // What queued up while the last batch went out (an answer's head, data and end, most
    // often) goes out in one hand-over to the link.
    batch.clear();
    while (auto more = out_.try_pop()) batch.push_back(std::move(*more));
    if (batch.empty() || ch_->ctx.done()) return;
    sealed.clear();
    for (const auto& b : batch) {
      auto s = session_->seal(b.plain);
      if (!s) {
        ch_->ctx.cancel();
        return;
      }
      sealed.push_back(std::move(*s));
    }
    if (!ch_->out->send_many(ch_->ctx, sealed)) {
      ch_->ctx.cancel();
      return;
    }
    for (const auto& b : batch) {
      if (b.sent) std::ignore = b.sent->try_push(1);  // room for exactly this one
    }
  }
}

void Serving::stop_calls() {
  {
    std::lock_guard l(ch_->mu);
    for (auto& [id, p] : ch_->calls) {
      p->ctx.cancel();
      if (p->chunks) p->chunks->close();
    }
  }
  ch_->ctx.cancel();
}

void Serving::end() {
  stop_calls();
  tasks_.join();
  poller_.stop();  // the parked calls end with the channel's context
  watch_.reset();
}

void Serving::answer_error(const Context&, int64_t id, int status, std::string_view code, std::string_view text) {
  auto head = inner("head", id);
  head.s = status;
  head.h["content-type"] = "application/json";
  if (!queue(head)) return;
  nlohmann::ordered_json body{{"error", code}, {"message", text}};
  queue(data_frame(id, json::text(body) + "\n"));
  emit(inner("end", id));
}


}  // namespace

std::optional<std::pair<std::string, int>> loopback_of(const std::string& origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || u->scheme() != "http" || u->encoded_host() != "127.0.0.1") return std::nullopt;
  int port = u->has_port() ? u->port_number() : 80;
  if (port <= 0) return std::nullopt;
  return std::make_pair(std::string("127.0.0.1"), port);
}

Result<std::string> resolve_target(const std::string& origin, const std::string& path, std::string_view query,
                                   int& status) {
  if (query.starts_with("?")) query.remove_prefix(1);
  std::string ref = path;
  if (!query.empty()) ref += "?" + std::string(query);
  auto base = boost::urls::parse_uri(origin);
  auto rel = boost::urls::parse_uri_reference(ref);
  if (!base || !rel) {
    status = 400;
    return fail("relay: bad request");
  }
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base, *rel, out); !r || out.encoded_host() != "127.0.0.1") {
    status = 404;
    return fail("relay: not found");
  }
  std::string target(out.encoded_path());
  if (target.empty()) target = "/";
  if (out.has_query()) target += "?" + std::string(out.encoded_query());
  return target;
}

void copy_phone_headers(const std::map<std::string, std::string>& from, net::Headers& to) {
  static constexpr std::pair<const char*, const char*> kPassed[] = {
      {"authorization", "Authorization"}, {"content-type", "Content-Type"}, {"x-pelk-mobile", "X-Pelk-Mobile"},
      {"accept", "Accept"}};
  for (const auto& [name, as] : kPassed) {
    if (auto it = from.find(name); it != from.end() && !it->second.empty()) to.set(as, it->second);
  }
}

namespace {

void Serving::serve_request(const Context& cctx, const Inner& f, std::string body,
                            const std::shared_ptr<Chan<std::string>>& chunks, std::function<void()> ended) {
  const int64_t id = f.id;
  bool join = ch_->join != nullptr;
  auto refuse = [&](int status, std::string_view code, std::string_view text) {
    answer_error(cctx, id, status, code, text);
    ended();
  };
  if (!proxy_path(f.m, f.p) || (join && f.p != "/api/join")) return refuse(404, "not_found", "not found");
  auto lb = loopback_of(a_.cfg.loopback);
  if (!lb) return refuse(502, "unreachable", "The Mac's bridge is not answering.");
  int refused = 0;
  auto target = resolve_target(a_.cfg.loopback, f.p, f.q, refused);
  if (!target) {
    if (refused == 404) return refuse(404, "not_found", "not found");
    return refuse(400, "bad_request", "bad request");
  }
  net::LoopbackRequest call;
  call.method = f.m;
  call.url = "http://127.0.0.1:" + std::to_string(lb->second) + *target;
  copy_phone_headers(f.h, call.headers);
  if (!a_.cfg.channel_secret.empty()) call.headers.set("X-Pelk-Channel", a_.cfg.channel_secret);
  if (join) {
    call.headers.del("Authorization");
    ch_->join->mark(call.headers);
  } else {
    call.headers.set("X-Pelk-Channel-Key", ch_->key_hash);
  }
  if (!body.empty() || chunks) {
    call.body = [first = std::move(body), chunks](const Context& bctx, std::string& out,
                                                  size_t) mutable -> Result<size_t> {
      if (!first.empty()) {
        size_t n = first.size();
        out += first;
        first.clear();
        return n;
      }
      for (;;) {
        auto piece = chunks ? chunks->pop(bctx) : std::nullopt;
        if (!piece) {
          if (bctx.done()) return fail("relay: unexpected end of the request body");
          return size_t{0};
        }
        if (piece->empty()) continue;
        out += *piece;
        return piece->size();
      }
    };
  }
  // What the answer did so far; read again when it ends, maybe on the poller's thread.
  struct Answer {
    bool headed = false, stopped = false, unlinking = false;
  };
  auto ans = std::make_shared<Answer>();
  auto on_head = [&](const net::LoopbackHead& h) {
    ans->headed = true;
    ans->unlinking = !join && !h.headers.value("X-Pelk-Unlink-After").empty();
    Inner head = inner("head", id);
    head.s = h.status;
    if (auto ct = h.headers.get("Content-Type")) head.h["content-type"] = *ct;
    ans->stopped = !queue(head);
    return !ans->stopped;
  };
  // The head and the pieces at hand go out together: when the answer is over, or when it has
  // nothing more for now.
  auto on_body = [this, id, ans](std::string_view piece) {
    ans->stopped = !queue(data_frame(id, piece));
    return !ans->stopped;
  };
  call.on_wait = [this] { flush(); };
  auto finish = [this, id, ans, cctx, ended = std::move(ended)](const Status& sent) {
    if (!sent && !cctx.done() && !ans->stopped) {
      if (!ans->headed) {
        answer_error(cctx, id, 502, "unreachable", "The Mac's bridge is not answering.");
      } else {
        emit(error_frame(id, "the answer was cut short"));
      }
    } else if (sent && !ans->stopped) {
      Inner done = inner("end", id);
      if (ans->unlinking) {
        emit_sent(done);
      } else {
        emit(done);
      }
    }
    // However the call ended, a device that removed itself loses its link.
    if (ans->unlinking) a_.unlink_key(ch_->key_hash);
    ended();
  };
  // In-process on this thread when the handler is at hand: no connection, no thread to wake.
  if (a_.cfg.local && a_.cfg.local->ready()) return finish(a_.cfg.local->send(cctx, call, on_head, on_body));
  Status sent;
  if (a_.loopback.send_or_park(cctx, call, on_head, on_body, poller_, finish, sent)) return;
  finish(sent);
}

}  // namespace

void Agent::Impl::serve_channel(const std::shared_ptr<Channel>& ch) { Serving(*this, ch).run(); }

}  // namespace tolvo::relay
