// A connection: reads and parses its requests, runs the handler, parks between requests.
#include <sys/epoll.h>
#include <unistd.h>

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
  epoll_ctl(core_->watch_fd, EPOLL_CTL_DEL, fd_, nullptr);
  if (armed_) epoll_ctl(core_->poll_fd, EPOLL_CTL_DEL, fd_, nullptr);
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
  if (tl_slot) tl_slot->serving.store(++tl_slot->count, std::memory_order_relaxed);
  int b = core_->busy.fetch_add(1) + 1;
  // The handler may block for long: the monitor starts more workers when it does.
  if (core_->workers.load() - b < kMinSpare && !core_->monitor_fast.load(std::memory_order_relaxed)) {
    core_->poke_monitor();
  }
}

void Connection::clear_busy() {
  if (!busy_) return;
  busy_ = false;
  if (tl_slot) tl_slot->serving.store(0, std::memory_order_relaxed);
  core_->busy.fetch_sub(1);
}

void Connection::begin_request() {
  pending_ = std::make_unique<Pending>();
  auto& p = pending_->p;
  p.header_limit(uint32_t(std::min<size_t>(core_->opt.max_header_bytes, UINT32_MAX)));
  p.body_limit(core_->opt.max_body_bytes);
  p.eager(true);
  // The header must be in within the time-out: of the accept for the first request, of
  // its first byte for later ones. A zero time-out means none.
  auto rht = core_->opt.read_header_timeout;
  if (rht.count() > 0) pending_->header_deadline = (first_ ? accepted : Clock::now()) + rht;
}

// Feeds the parser; during the header it reads only what is there, the body it waits for.
Connection::Step Connection::advance() {
  auto& pd = *pending_;
  auto& p = pd.p;
  for (;;) {
    boost::beast::error_code ec;
    size_t n = 0;
    if (wpos_ > rpos_) {
      n = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += n;
    } else {
      ec = bhttp::error::need_more;
    }
    if (p.is_done()) return Step::Ready;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) {
        plain_answer(431, "431 Request Header Fields Too Large", true);
      } else if (ec == bhttp::error::body_limit) {
        plain_answer(413, "413 Request Entity Too Large", true);
      } else {
        plain_answer(400, "400 Bad Request", true);
      }
      return Step::Close;
    }
    if (n > 0 && wpos_ > rpos_) continue;  // more to feed before reading again
    if (!p.is_header_done()) {
      if (pd.header_deadline && Clock::now() >= *pd.header_deadline) return Step::Close;
      auto rr = read_more(false);
      if (rr == ReadResult::Again) return Step::Park;
      if (rr != ReadResult::Ok) return Step::Close;
      continue;
    }
    set_busy();
    if (!pd.sent_continue && pd.req.version >= 11) {
      // A client that asks before sending its body gets the go-ahead; the body is read here.
      pd.sent_continue = true;
      for (auto& v : pd.req.headers.values("Expect")) {
        if (str::iequals(str::trim(v), "100-continue")) {
          static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          iovec iov{const_cast<char*>(cont.data()), cont.size()};
          if (!send_all(fd_, &iov, 1)) return Step::Close;
        }
      }
    }
    if (read_more(true) != ReadResult::Ok) return Step::Close;  // hang-up or reset: just close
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

  ConnWriter w(*this, req, keep_alive);
  bool panicked = false;
  std::exception_ptr ep;
  try {
    core->handler(w, req);
  } catch (...) {
    panicked = true;
    ep = std::current_exception();
  }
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
    armed = epoll_ctl(core->poll_fd, op, fd, &ev) == 0;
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

}  // namespace tolvo::net::detail
