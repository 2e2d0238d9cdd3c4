#include "lib/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// boost::optional inside the parser trips a false maybe-uninitialized warning in
// instrumented builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/base/wake.hpp"

namespace tolvo::net {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// A socket as the parser's byte source: blocking, or failing with would_block when it has
// nothing (dontwait). A blocking one with a wait hook calls it before it waits.
struct FdStream {
  int fd;
  bool dontwait = false;
  const std::function<void()>* on_wait = nullptr;
  template <class Buffers>
  size_t read_some(const Buffers& bufs, beast::error_code& ec) {
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(bufs);
    bool first = on_wait && *on_wait && !dontwait;
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), dontwait || first ? MSG_DONTWAIT : 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (first) {
          first = false;
          (*on_wait)();
          continue;
        }
        ec = boost::asio::error::would_block;
        return 0;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// An idle kept-alive connection that is readable has been closed by the server (or sent
// bytes nobody asked for): not fit for another request.
bool still_idle(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

namespace detail {

bool clean_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool own_field(std::string_view name) {
  for (std::string_view f : {"host", "connection", "content-length", "transfer-encoding", "keep-alive", "te", "upgrade",
                             "trailer", "proxy-connection"}) {
    if (name.size() == f.size() && std::equal(name.begin(), name.end(), f.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

using detail::clean_value;
using detail::own_field;
using detail::LoopbackTarget;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

enum class Step { kDone, kStopped, kBlocked, kFailed };

// Hands body pieces to on_body until the answer ends, on_body stops it, the socket has
// nothing more for now (dontwait only) or the reading fails (ec).
Step read_body(int fd, bool dontwait, Parser& p, beast::flat_buffer& buf, std::vector<char>& piece,
               const std::function<bool(std::string_view)>& on_body, const std::function<void()>& on_wait,
               beast::error_code& ec) {
  FdStream s{fd, dontwait, &on_wait};
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    bhttp::read_some(s, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = piece.size() - p.get().body().size;
    if (n > 0 && !on_body(std::string_view(piece.data(), n))) return Step::kStopped;
    if (ec == boost::asio::error::would_block) {
      ec = {};
      if (on_wait) on_wait();
      return Step::kBlocked;
    }
    if (ec) return Step::kFailed;
  }
  return Step::kDone;
}

Error broke_off(const beast::error_code& ec) {
  return Error::format("net: loopback: the answer broke off: {}", ec.message());
}

}  // namespace

Result<detail::LoopbackTarget> detail::parse_loopback_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("net: loopback: bad url");
  if (u->scheme() != "http" || u->encoded_host() != "127.0.0.1" || u->has_userinfo()) return fail(ErrNotLoopback);
  LoopbackTarget t;
  if (u->has_port()) {
    if (u->port_number() == 0) return fail("net: loopback: bad port");
    t.port = u->port_number();
  }
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

struct LoopbackClient::Impl {
  mutable std::mutex mu;
  std::map<int, std::vector<int>> idle;  // port -> kept-alive sockets
  size_t idle_count = 0;

  ~Impl() {
    for (auto& [port, fds] : idle) {
      for (int fd : fds) ::close(fd);
    }
  }

  // A kept-alive connection when one is fit, else a new one; -1 when none can be made.
  int take(int port, bool& reused) {
    {
      std::lock_guard lk(mu);
      auto& fds = idle[port];
      while (!fds.empty()) {
        int fd = fds.back();
        fds.pop_back();
        --idle_count;
        if (still_idle(fd)) {
          reused = true;
          return fd;
        }
        ::close(fd);
      }
    }
    reused = false;
    return connect_to(port);
  }

  void give(int port, int fd) {
    std::lock_guard lk(mu);
    if (idle_count >= kMaxIdle) {
      ::close(fd);
      return;
    }
    idle[port].push_back(fd);
    ++idle_count;
  }
};

LoopbackClient::LoopbackClient() : impl_(std::make_unique<Impl>()) {}
LoopbackClient::~LoopbackClient() = default;

size_t LoopbackClient::idle_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->idle_count;
}

namespace {

// A call whose answer goes on, read by a poller from here on.
struct Parked {
  int fd = -1;
  int port = 0;
  LoopbackClient::Impl* client = nullptr;
  Context ctx = Context::background();
  Context::Callback on_end;  // shuts the socket when ctx ends
  std::unique_ptr<Parser> p;
  beast::flat_buffer buf;
  std::vector<char> piece;
  std::function<bool(std::string_view)> on_body;
  std::function<void()> on_wait;
  std::function<void(Status)> done;
};

}  // namespace

struct LoopbackPoller::Impl {
  mutable std::mutex mu;
  std::map<int, std::shared_ptr<Parked>> calls;  // [mu] by socket
  bool stopped = false;                          // [mu]
  int ep = -1;                                   // [mu] made with the thread
  WakePipe wake;
  std::thread loop_thread;

  ~Impl() {
    if (ep >= 0) ::close(ep);
  }

  // False when the poller has stopped or cannot watch the socket; the caller keeps the call.
  bool add(const std::shared_ptr<Parked>& c) {
    std::lock_guard lk(mu);
    if (stopped) return false;
    if (ep < 0) {
      ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake.fd();
      if (wake.fd() < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake.fd(), &ev) != 0) {
        ::close(ep);
        ep = -1;
        return false;
      }
      loop_thread = std::thread([this] { loop(); });
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
    calls[c->fd] = c;
    return true;
  }

  void finish(const std::shared_ptr<Parked>& c, Status st, bool reusable) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    {
      std::lock_guard lk(mu);
      calls.erase(c->fd);
    }
    c->on_end.reset();  // waits out a shutdown in progress, so the number is not reused under it
    if (reusable && !c->ctx.done()) {
      c->client->give(c->port, c->fd);
    } else {
      ::close(c->fd);
    }
    c->done(std::move(st));
  }

  // Reads what the socket has; ends the call when its answer or its socket did.
  void step(const std::shared_ptr<Parked>& c) {
    beast::error_code ec;
    switch (read_body(c->fd, true, *c->p, c->buf, c->piece, c->on_body, c->on_wait, ec)) {
      case Step::kBlocked:
        return;
      case Step::kDone:
        finish(c, {}, c->p->keep_alive() && c->buf.size() == 0);
        return;
      case Step::kStopped:
        finish(c, {}, false);
        return;
      case Step::kFailed:
        if (auto e = c->ctx.err()) {
          finish(c, fail(*e), false);
        } else {
          finish(c, fail(broke_off(ec)), false);
        }
        return;
    }
  }

  void loop() {
    std::vector<epoll_event> evs(64);
    for (;;) {
      int n = ::epoll_wait(ep, evs.data(), int(evs.size()), -1);
      if (n < 0 && errno == EINTR) continue;
      bool stopping = n < 0;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == wake.fd()) {
          stopping = true;
          continue;
        }
        std::shared_ptr<Parked> c;
        {
          std::lock_guard lk(mu);
          if (auto it = calls.find(evs[i].data.fd); it != calls.end()) c = it->second;
        }
        if (c) step(c);
      }
      if (stopping) break;
    }
    std::map<int, std::shared_ptr<Parked>> rest;
    {
      std::lock_guard lk(mu);
      stopped = true;
      rest.swap(calls);
    }
    for (auto& [fd, c] : rest) finish(c, fail(ErrCanceled), false);
  }
};

LoopbackPoller::LoopbackPoller() : impl_(std::make_shared<Impl>()) {}
LoopbackPoller::~LoopbackPoller() { stop(); }

void LoopbackPoller::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
  }
  impl_->wake.wake();
  if (impl_->loop_thread.joinable() && impl_->loop_thread.get_id() != std::this_thread::get_id()) {
    impl_->loop_thread.join();
  }
}

size_t LoopbackPoller::parked() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls.size();
}

namespace {

// One exchange on one connection.
struct Exchange {
  Exchange(int f, const Context& c, const LoopbackRequest& r, const std::function<bool(const LoopbackHead&)>& h,
           const std::function<bool(std::string_view)>& b, bool parkable)
      : fd(f), ctx(c), req(r), on_head(h), on_body(b), may_park(parkable && !r.body) {}

  int fd;
  const Context& ctx;
  const LoopbackRequest& req;
  const std::function<bool(const LoopbackHead&)>& on_head;
  const std::function<bool(std::string_view)>& on_body;
  const bool may_park;
  bool headed = false;         // on_head was called
  bool body_started = false;   // the body source was asked for bytes
  bool reusable = false;
  bool parking = false;        // the answer goes on: the rest is for a poller
  std::unique_ptr<Parser> p;
  beast::flat_buffer buf;
  std::vector<char> piece;
  // Where the body's writer is: a writer still sending when the answer ends is most often
  // just finishing the last chunk, one inside the source waits for bytes nobody needs now.
  enum Stage { kSending, kInSource, kDone };
  std::atomic<int> stage{kSending};
  std::mutex stage_mu;
  std::condition_variable stage_cv;

  void set_stage(Stage s) {
    std::lock_guard lk(stage_mu);
    stage = s;
    stage_cv.notify_all();
  }

  // The body, chunked, on its own thread so that an answer can stream while it is sent.
  Status write_body(const Context& body_ctx) {
    std::string chunk, piece_in;
    for (;;) {
      piece_in.clear();
      body_started = true;
      set_stage(kInSource);
      auto n = req.body(body_ctx, piece_in, LoopbackClient::kPiece);
      set_stage(kSending);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      chunk = fmt::format("{:x}\r\n", piece_in.size());
      chunk += piece_in;
      chunk += "\r\n";
      if (!send_all(fd, chunk)) return fail("net: loopback: the connection closed while the body was sent");
    }
    if (!send_all(fd, "0\r\n\r\n")) return fail("net: loopback: the connection closed while the body was sent");
    return {};
  }

  Status run(const std::string& head) {
    if (!send_all(fd, head)) return fail("net: loopback: cannot send the request");
    std::optional<Status> body_st;
    std::thread writer;
    Context body_ctx = ctx.child();
    if (req.body) {
      writer = std::thread([&] {
        body_st = write_body(body_ctx);
        // A body that cannot be finished must not pass for a whole one.
        if (!*body_st) ::shutdown(fd, SHUT_RDWR);
        set_stage(kDone);
      });
    }
    Status st = read_answer();
    if (writer.joinable()) {
      {
        std::unique_lock lk(stage_mu);
        stage_cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return stage != kSending; });
      }
      if (stage != kDone) {
        // The answer ended before the body did: the rest is not wanted.
        body_ctx.cancel();
        ::shutdown(fd, SHUT_RDWR);
        reusable = false;
      }
      writer.join();
      if (!*body_st) {
        reusable = false;
        if (!st) return fail(body_st->error());
      }
    }
    return st;
  }

  Status read_answer() {
    FdStream s{fd, false, &req.on_wait};
    beast::error_code ec;
    for (;;) {
      p = std::make_unique<Parser>();
      if (req.method == "HEAD") p->skip(true);
      p->body_limit(boost::none);
      p->header_limit(1 << 20);
      bhttp::read_header(s, buf, *p, ec);
      if (ec) return fail(Error::format("net: loopback: no answer: {}", ec.message()));
      int status = int(p->get().result_int());
      if (status >= 200 || status == 101) break;  // an interim answer: the real one follows
    }
    LoopbackHead h;
    h.status = int(p->get().result_int());
    for (const auto& f : p->get()) h.headers.add(std::string(f.name_string()), std::string(f.value()));
    headed = true;
    if (!on_head(h)) return {};
    piece.resize(LoopbackClient::kPiece);
    // An answer with no length (a stream, most often) is read here only as far as it has come.
    return read_on(may_park && !p->is_done() && !p->content_length());
  }

  // Reads the body to its end, or as far as it has come (dontwait): then the rest is for a poller.
  Status read_on(bool dontwait) {
    beast::error_code ec;
    switch (read_body(fd, dontwait, *p, buf, piece, on_body, req.on_wait, ec)) {
      case Step::kBlocked:
        parking = true;
        return {};
      case Step::kStopped:
        return {};
      case Step::kFailed:
        return fail(broke_off(ec));
      case Step::kDone:
        break;
    }
    reusable = p->keep_alive() && buf.size() == 0;
    return {};
  }

  // The rest of an answer whose poller would not take it, read here.
  Status read_rest() {
    parking = false;
    return read_on(false);
  }
};

}  // namespace

Status LoopbackClient::send(const Context& ctx, const LoopbackRequest& req,
                            const std::function<bool(const LoopbackHead&)>& on_head,
                            const std::function<bool(std::string_view)>& on_body) {
  Status st;
  std::function<bool(std::string_view)> body = on_body;
  std::ignore = send_call(ctx, req, on_head, body, nullptr, nullptr, st);
  return st;
}

bool LoopbackClient::send_or_park(const Context& ctx, const LoopbackRequest& req,
                                  const std::function<bool(const LoopbackHead&)>& on_head,
                                  std::function<bool(std::string_view)> on_body, LoopbackPoller& poller,
                                  std::function<void(Status)> done, Status& st) {
  return send_call(ctx, req, on_head, on_body, &poller, &done, st);
}

bool LoopbackClient::send_call(const Context& ctx, const LoopbackRequest& req,
                               const std::function<bool(const LoopbackHead&)>& on_head,
                               std::function<bool(std::string_view)>& on_body, LoopbackPoller* poller,
                               std::function<void(Status)>* done, Status& st) {
  auto t = detail::parse_loopback_target(req.url);
  if (!t) {
    st = fail(t.error());
    return false;
  }
  if (!is_token(req.method)) {
    st = fail("net: loopback: bad method");
    return false;
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", req.method, t->path, t->port);
  for (const auto& [name, value] : req.headers.all()) {
    // Header values may come from a phone: a line break would start a field of its own.
    if (!is_token(name) || !clean_value(value)) {
      st = fail("net: loopback: bad header");
      return false;
    }
    if (own_field(name)) continue;
    head += name + ": " + value + "\r\n";
  }
  if (req.body) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";

  for (int attempt = 0;; ++attempt) {
    if (auto e = ctx.err()) {
      st = fail(*e);
      return false;
    }
    bool reused = false;
    int fd = impl_->take(t->port, reused);
    if (fd < 0) {
      st = fail(Error::format("net: loopback: cannot connect to port {}", t->port));
      return false;
    }
    Exchange x(fd, ctx, req, on_head, on_body, poller != nullptr);
    // Ending the context shuts the socket, which ends whatever waits on it.
    auto cb = ctx.on_done([fd] { ::shutdown(fd, SHUT_RDWR); });
    st = x.run(head);
    if (x.parking) {
      auto c = std::make_shared<Parked>();
      c->fd = fd;
      c->port = t->port;
      c->client = impl_.get();
      c->ctx = ctx;
      c->on_end = std::move(cb);
      c->p = std::move(x.p);
      c->buf = std::move(x.buf);
      c->piece = std::move(x.piece);
      c->on_body = std::move(on_body);
      c->on_wait = req.on_wait;
      c->done = std::move(*done);
      if (poller->impl_->add(c)) return true;
      // Not taken: read on here, with what the handover moved.
      cb = std::move(c->on_end);
      x.p = std::move(c->p);
      x.buf = std::move(c->buf);
      x.piece = std::move(c->piece);
      on_body = std::move(c->on_body);
      *done = std::move(c->done);
      st = x.read_rest();
    }
    cb.reset();
    if (st && x.reusable && !ctx.done()) {
      impl_->give(t->port, fd);
    } else {
      ::close(fd);
    }
    if (ctx.done()) {
      st = fail(*ctx.err());
      return false;
    }
    // A kept-alive connection the server closed just then: once more on a new one, when
    // nothing of the call has been used yet.
    if (!st && reused && !x.headed && !x.body_started && attempt == 0) continue;
    return false;
  }
}

}  // namespace tolvo::net
