// A connection: reads and parses its requests, runs the handler, parks between requests.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/net/server_internal.hpp"

namespace tolvo::net::detail {

Connection::ReadResult Connection::read_more(bool block) {
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (buf_.empty()) buf_.resize(kReadBuf);
  if (wpos_ == buf_.size()) {
    if (rpos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  for (;;) {
    ssize_t n = recv(fd_, buf_.data() + wpos_, buf_.size() - wpos_, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      wpos_ += size_t(n);
      return ReadResult::Ok;
    }
    if (n == 0) return ReadResult::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return block ? ReadResult::Error : ReadResult::Again;
    return ReadResult::Error;
  }
}

void Connection::plain_answer(int status, std::string_view text, bool close) {
  std::string body = fmt::format("{}\n", text);
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: {}\r\nContent-Length: {}\r\n{}\r\n",
      status, status_text(status), http_date(), body.size(), close ? "Connection: close\r\n" : "");
  iovec iov[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
  send_all(fd_, iov, 2);
}

std::unique_ptr<Conn> Connection::take() {
  {
    std::lock_guard lk(core_->mu);
    auto node = core_->conns.extract(id);
    if (!node.empty()) core_->taken.insert(std::move(node));
  }
  taken_ = true;
  leave_loop();
  epoll_ctl(core_->watch_fd, EPOLL_CTL_DEL, fd_, nullptr);
  if (armed_) epoll_ctl(loop_->poll_fd, EPOLL_CTL_DEL, fd_, nullptr);
  auto c = std::make_unique<Conn>();
  c->fd = fd_;
  if (wpos_ > rpos_) c->buffered.assign(buf_.data() + rpos_, wpos_ - rpos_);
  rpos_ = wpos_ = 0;
  fd_ = -1;
  return c;
}

void Connection::set_busy() {
  if (busy_) return;
  busy_ = true;
  left_loop_ = false;
  if (tl_slot) tl_slot->serving.store(++tl_slot->count, std::memory_order_relaxed);
  // Counted on the loop alone: no line shared with the workers of other loops.
  int b = loop_->busy.fetch_add(1) + 1;
  // The handler may block for long, and with it the loop's other connections: the monitor
  // starts another worker for the loop when it does.
  if (loop_->workers.load(std::memory_order_relaxed) - b < 1 &&
      !core_->monitor_fast.load(std::memory_order_relaxed)) {
    core_->poke_monitor();
  }
}

void Connection::leave_loop() {
  if (left_loop_ || !busy_) return;
  left_loop_ = true;
  core_->hand_off(*loop_);
}

void Connection::clear_busy() {
  if (!busy_) return;
  busy_ = false;
  if (tl_slot) tl_slot->serving.store(0, std::memory_order_relaxed);
  loop_->busy.fetch_sub(1);
}

void Connection::begin_request() {
  pending_ = std::make_unique<Pending>();
  auto& p = pending_->p;
  p.header_limit(uint32_t(std::min<size_t>(core_->opt.max_header_bytes, UINT32_MAX)));
  p.body_limit(boost::none);  // the body's reader keeps the limit the handler asked for
  p.eager(false);             // the header alone: the body waits for its handler
  // The header must be in within the time-out: of the accept for the first request, of
  // its first byte for later ones. A zero time-out means none.
  auto rht = core_->opt.read_header_timeout;
  if (rht.count() > 0) pending_->header_deadline = (first_ ? accepted : Clock::now()) + rht;
}

// Feeds the parser until the header is in, reading only what is there.
Connection::Step Connection::advance() {
  auto& pd = *pending_;
  auto& p = pd.p;
  for (;;) {
    boost::beast::error_code ec;
    size_t n = 0;
    size_t from = rpos_;
    if (wpos_ > rpos_) {
      n = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += n;
    } else {
      ec = bhttp::error::need_more;
    }
    if (int status = p.refusal()) {
      plain_answer(status, fmt::format("{} {}", status, status_text(status)), true);
      return Step::Close;
    }
    if (p.is_header_done()) {
      // The parser takes a folded line as one value; a peer may have meant two fields.
      std::string_view head(buf_.data() + from, n);
      if (head.find("\n ") != head.npos || head.find("\n\t") != head.npos) {
        plain_answer(400, "400 Bad Request: obsolete line folding", true);
        return Step::Close;
      }
      return Step::Ready;
    }
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) {
        plain_answer(431, "431 Request Header Fields Too Large", true);
      } else {
        plain_answer(400, "400 Bad Request", true);
      }
      return Step::Close;
    }
    if (n > 0 && wpos_ > rpos_) continue;  // more to feed before reading again
    if (pd.header_deadline && Clock::now() >= *pd.header_deadline) return Step::Close;
    auto rr = read_more(false);
    if (rr == ReadResult::Again) return Step::Park;
    if (rr != ReadResult::Ok) return Step::Close;
  }
}

bool Connection::respond() {
  Core* core = core_;
  set_busy();
  auto pd = std::move(pending_);
  Request& req = pd->req;
  if (req.version >= 11 && !pd->p.seen_host()) {
    plain_answer(400, "400 Bad Request: missing required Host header", true);
    return false;
  }
  if (!valid_escapes(req.raw_path)) {
    plain_answer(400, "400 Bad Request", true);
    return false;
  }
  req.remote_addr = remote_;
  req.local_addr = local_;
  req.ctx = ctx.child();
  bool keep_alive = pd->p.keep_alive() && !shutting();
  if (req.version >= 11 && !pd->p.is_done()) {
    for (auto& v : req.headers.values("Expect")) {
      if (str::iequals(str::trim(v), "100-continue")) pd->expects_continue = true;
    }
  }

  ConnWriter w(*this, req, keep_alive);
  auto body = std::make_shared<ConnBody>(*this, *pd);
  req.body = Body(body, core->opt.body_limit);
  current_ = pd.get();
  writer_ = &w;
  bool panicked = false;
  std::exception_ptr ep;
  try {
    core->handler(w, req);
  } catch (...) {
    panicked = true;
    ep = std::current_exception();
  }
  body->end();  // a copy of the body kept past its request reads nothing
  req.ctx.cancel();
  bool reuse = false;
  if (panicked) {
    if (!w.taken() && !w.started()) w.fail_internal();
    if (core->opt.on_panic) {
      try {
        core->opt.on_panic(ep, req);
      } catch (...) {
      }
    }
  } else if (!w.taken()) {
    reuse = w.finish();
  }
  current_ = nullptr;
  writer_ = nullptr;
  if (pd->held > 0) core->body_held.fetch_sub(pd->held);
  if (!w.taken() && !pd->p.is_done()) {
    if (reuse) reuse = drain(*pd);
    if (!reuse && !pd->body_error) linger();
  }
  clear_busy();
  first_ = false;
  return reuse;
}

void Connection::serve() {
  Core* core = core_;
  try {
    for (;;) {
      if (!pending_) {
        if (rpos_ == wpos_) {
          auto rr = read_more(false);
          if (rr == ReadResult::Again) return park();
          if (rr != ReadResult::Ok) return release();
        }
        begin_request();
      }
      auto step = advance();
      if (step == Step::Park) return park();
      if (step == Step::Close) return release();
      bool reuse = respond();
      if (taken_) {
        // The connection left the server and its handler has returned: drop the last hold.
        std::shared_ptr<Connection> self;
        {
          std::lock_guard lk(core->mu);
          if (auto it = core->taken.find(id); it != core->taken.end()) {
            self = std::move(it->second);
            core->taken.erase(it);
          }
        }
        core->notify_if_shutting();
        return;
      }
      if (!reuse || shutting()) return release();
      if (rpos_ == wpos_) {
        if (buf_.size() > 64 * 1024) {
          buf_.clear();
          buf_.shrink_to_fit();
          rpos_ = wpos_ = 0;
        }
        // The next request is rarely there yet: let the poll set say when it is.
        return park();
      }
    }
  } catch (...) {
    // Out of memory and the like: the connection ends, the server goes on.
    clear_busy();
    if (!taken_) release();
  }
}

void Connection::park() {
  int64_t d = 0;
  if (pending_) {
    if (pending_->header_deadline) d = to_ns(*pending_->header_deadline);
  } else if (first_) {
    if (core_->opt.read_header_timeout.count() > 0) d = to_ns(accepted + core_->opt.read_header_timeout);
  } else if (core_->opt.idle_timeout.count() > 0) {
    d = to_ns(Clock::now() + core_->opt.idle_timeout);
  }
  // Everything this needs is read before the store that lets another worker take over.
  Core* core = core_;
  uint64_t my_id = id;
  int fd = fd_;
  int poll_fd = loop_->poll_fd;
  int op = armed_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  armed_ = true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = this;
  bool armed;
  {
    // The worker that the wake-up brings may release at once: it closes the descriptor only
    // after this call is done with it.
    std::lock_guard lk(fd_mu_);
    state.store(pack(kParked, d));
    armed = epoll_ctl(poll_fd, op, fd, &ev) == 0;
  }
  if (!armed) {
    state.store(pack(kActive, 0));
    return release();
  }
  // From here on another worker may own this connection, or have ended it.
  if (core->shutting.load()) core->close_parked(my_id);
}

void Connection::release() {
  clear_busy();
  Core* core = core_;
  int fd;
  std::shared_ptr<Connection> self;  // the last hold may be this one
  {
    // Under the lock, as shutdown and the sweep read the descriptor under it.
    std::lock_guard lk(core->mu);
    fd = fd_;
    fd_ = -1;
    if (auto it = core->conns.find(id); it != core->conns.end()) {
      self = std::move(it->second);
      core->conns.erase(it);
    }
  }
  // Out of the table first: whoever shuts sockets under the lock never sees a closed one.
  if (fd >= 0) {
    std::lock_guard lk(fd_mu_);  // a park still arming it on another worker ends first
    ::close(fd);
  }
  core->notify_if_shutting();
}

// ---- the body

Result<size_t> ConnBody::read(std::string& out, size_t max, size_t limit) {
  if (!c_) return fail("net: body read after its request ended");
  return c_->read_body(*pd_, out, max, limit);
}

Result<size_t> ConnBody::read_stream(std::string& out, size_t max, const Context& ctx) {
  if (!c_) return fail("net: body read after its request ended");
  return c_->read_stream(*pd_, out, max, ctx);
}

bool Connection::body_settled() const {
  if (!current_) return true;
  auto& pd = *current_;
  if (pd.body_error) return false;
  if (pd.p.is_done()) return true;
  // A client still waiting for the go-ahead may or may not send its body after the answer.
  if (pd.expects_continue && !pd.sent_continue) return false;
  auto rest = pd.p.content_length_remaining();
  return rest && *rest <= kDrainMax;
}

std::unexpected<Error> Connection::refuse_body(Pending& pd, int status, Error err) {
  pd.body_error = err;
  if (writer_) writer_->refuse(status);
  return fail(std::move(err));
}

Connection::ReadResult Connection::read_within(std::chrono::milliseconds idle) {
  auto until = Clock::now() + idle;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ReadResult::Again;
    pollfd pf{fd_, POLLIN, 0};
    int r = ::poll(&pf, 1, int(std::min<long>(left, INT32_MAX)));
    if (r < 0 && errno != EINTR) return ReadResult::Error;
    if (r <= 0) continue;
    auto rr = read_more(false);
    if (rr != ReadResult::Again) return rr;
  }
}

Connection::ReadResult Connection::read_until(const Context& ctx) {
  // Short polls, so that the end of ctx and a shutdown are seen soon without a wake-up of
  // their own.
  constexpr int kSliceMs = 100;
  for (;;) {
    if (ctx.done() || shutting()) return ReadResult::Again;
    pollfd pf{fd_, POLLIN, 0};
    int r = ::poll(&pf, 1, kSliceMs);
    if (r < 0 && errno != EINTR) return ReadResult::Error;
    if (r <= 0) continue;
    auto rr = read_more(false);
    if (rr != ReadResult::Again) return rr;
  }
}

Connection::Pump Connection::pump(Pending& pd, std::string* sink, size_t room, std::chrono::milliseconds idle,
                                  size_t& moved, const Context* until) {
  auto& p = pd.p;
  moved = 0;
  for (;;) {
    if (p.is_done()) return Pump::Done;
    if (wpos_ > rpos_) {
      boost::beast::error_code ec;
      p.sink(sink, room);
      size_t n = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += n;
      moved = room - p.room_left();
      p.sink(nullptr, 0);
      if (ec && ec != bhttp::error::need_more) return Pump::Bad;
      if (moved > 0) return Pump::Moved;
      if (n > 0) continue;  // framing only (a chunk's size line)
    }
    auto rr = until ? read_until(*until) : read_within(idle);
    if (rr == ReadResult::Again) return Pump::Idle;
    if (rr != ReadResult::Ok) return Pump::Gone;
  }
}

Result<size_t> Connection::read_body(Pending& pd, std::string& out, size_t max, size_t limit) {
  if (pd.body_error) return fail(*pd.body_error);
  auto& p = pd.p;
  if (p.is_done()) return size_t(0);
  // A length past the limit is refused before a byte of it is read.
  if (auto len = p.content_length(); len && *len > limit) return refuse_body(pd, 413, ErrBodyTooLarge);
  if (pd.body_read > limit) return refuse_body(pd, 413, ErrBodyTooLarge);
  // One byte past the limit tells a body that is too long from one that just fits.
  size_t room = std::min(max, limit - pd.body_read + (limit < SIZE_MAX ? 1 : 0));
  size_t moved = TRY(read_piece(pd, out, room, nullptr));
  if (moved == 0) return size_t(0);
  pd.body_read += moved;
  if (pd.body_read > limit) return refuse_body(pd, 413, ErrBodyTooLarge);
  pd.held += moved;
  if (core_->body_held.fetch_add(moved) + moved > core_->opt.max_body_bytes_held) {
    return refuse_body(pd, 503, ErrBodyBusy);
  }
  return moved;
}

Status Connection::send_go_ahead(Pending& pd) {
  auto cont = go_ahead(pd);
  if (cont.empty()) return {};
  iovec iov{const_cast<char*>(cont.data()), cont.size()};
  if (send_all(fd_, &iov, 1)) return {};
  return body_broken(pd, Pump::Gone);
}

std::unexpected<Error> Connection::body_broken(Pending& pd, Pump why) {
  if (why == Pump::Bad) return refuse_body(pd, 400, Error("net: malformed request body"));
  pd.body_error = Error("net: request body: the client went away");
  return fail(*pd.body_error);
}

std::string_view Connection::go_ahead(Pending& pd) {
  // After the head it would land inside the answer; a client that got a final answer
  // instead knows where it stands.
  if (!pd.expects_continue || pd.sent_continue || pd.p.is_done()) return {};
  if (writer_ && writer_->head_sent()) return {};
  pd.sent_continue = true;
  return "HTTP/1.1 100 Continue\r\n\r\n";
}

Result<size_t> Connection::read_stream(Pending& pd, std::string& out, size_t max, const Context& ctx) {
  if (pd.body_error) return fail(*pd.body_error);
  if (pd.p.is_done()) return size_t(0);
  leave_loop();  // a stream's reads wait as long as its peer likes
  size_t moved = TRY(read_piece(pd, out, max, &ctx));
  pd.body_read += moved;
  return moved;
}

Result<size_t> Connection::read_piece(Pending& pd, std::string& out, size_t room, const Context* until) {
  TRY_STATUS(send_go_ahead(pd));
  size_t moved = 0;
  auto r = pump(pd, &out, room, core_->opt.body_idle_timeout, moved, until);
  switch (r) {
    case Pump::Done:
      return size_t(0);
    case Pump::Idle:
      if (!until) return refuse_body(pd, 408, ErrBodyTimeout);
      // The stream's own end: the connection cannot carry another request after it.
      pd.body_error = shutting() && !until->done() ? ErrShuttingDown : until->err().value_or(ErrCanceled);
      return fail(*pd.body_error);
    case Pump::Bad:
    case Pump::Gone:
      return body_broken(pd, r);
    case Pump::Moved:
      break;
  }
  return moved;
}

bool Connection::drain(Pending& pd) {
  size_t left = kDrainMax;
  while (!pd.p.is_done()) {
    size_t moved = 0;
    auto r = pump(pd, nullptr, left, core_->opt.body_idle_timeout, moved);
    if (r == Pump::Done) break;
    if (r != Pump::Moved || moved >= left) return false;  // longer than it claimed, or stalled
    left -= moved;
  }
  return true;
}

void Connection::linger() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  auto until = Clock::now() + kLingerWait;
  size_t left = kLingerBytes;
  char tmp[16384];
  while (left > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (ms <= 0) break;
    pollfd pf{fd_, POLLIN, 0};
    int r = ::poll(&pf, 1, int(ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    left -= std::min(left, size_t(n));
  }
}

// ---- the parser

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, boost::beast::error_code&) {
  r_.method.assign(method.data(), method.size());
  set_target(r_, std::string_view(target.data(), target.size()));
  r_.version = version;
}

void RequestParser::on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  std::string_view v(value.data(), value.size());
  if (f == bhttp::field::host) {
    // Two hosts leave it open which one the request is for.
    if (++hosts_ > 1) return refuse(400, ec);
    r_.host.assign(v);
  } else if (f == bhttp::field::transfer_encoding) {
    if (te_) {
      *te_ += ",";
      *te_ += v;
    } else {
      te_ = std::string(v);
    }
  }
  r_.headers.add(std::string(name.data(), name.size()), std::string(v));
}

// A body whose end a peer could place elsewhere than we do must not be read at all: the
// bytes after our idea of its end would be taken for the next request.
void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (!te_) return;
  if (r_.version < 11) return refuse(400, ec);  // no transfer codings before HTTP/1.1
  std::vector<std::string> codings;
  for (auto& part : str::split(*te_, ',')) {
    auto c = str::lower(str::trim(std::string_view(part).substr(0, part.find(';'))));
    if (!c.empty()) codings.push_back(std::move(c));
  }
  if (codings.empty()) return refuse(400, ec);
  for (size_t i = 0; i < codings.size(); ++i) {
    if (codings[i] == "chunked" && i + 1 != codings.size()) return refuse(400, ec);
  }
  for (auto& c : codings) {
    if (c != "chunked") return refuse(501, ec);
  }
}

void RequestParser::refuse(int status, boost::beast::error_code& ec) {
  refusal_ = status;
  ec = bhttp::error::bad_transfer_encoding;
}

size_t RequestParser::take(boost::beast::string_view body) {
  size_t n = std::min(body.size(), room_);
  if (sink_) sink_->append(body.data(), n);
  room_ -= n;
  return n;
}

}  // namespace tolvo::net::detail
