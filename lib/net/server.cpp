#include "lib/net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

// boost::optional inside the parser trips a false maybe-uninitialized warning in
// instrumented builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "lib/base/strings.hpp"

namespace tolvo::net {

namespace {

using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

constexpr size_t kReadBuf = 4096;   // first size of a connection's read buffer
constexpr size_t kOutBuf = 8192;    // body bytes held back before an answer goes out in chunks
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFactor = 8;  // instrumented code needs far more stack
#else
constexpr size_t kStackFactor = 1;
#endif

const std::string kPanicBody = R"({"error":"internal","message":"Something went wrong."})";

std::string errno_text(int e) { return std::strerror(e); }

// "ip:port", with IPv4-mapped IPv6 addresses shown as plain IPv4 and IPv6 in brackets.
std::string format_addr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

std::string sock_name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return format_addr(ss);
}

// The Date header's text, made once a second per thread.
std::string_view http_date() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool tchar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// A value must not end the header line early: line breaks become blanks.
void append_header_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool valid_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool bodyless_status(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

// Sends every byte of the pieces; false when the peer is gone or the socket was shut.
bool send_all(int fd, iovec* iov, int n) {
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(n);
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// A connection is parked (in the poll set, no thread), held by one worker, or closed by the
// server and waiting for the worker that its wake-up brings.
enum Phase : uint64_t { kParked = 0, kActive = 1, kClosed = 2 };

// Phase and the parked time-out share one word, so the sweep closes exactly the park it saw.
constexpr uint64_t kPhaseMask = 3;
uint64_t pack(Phase p, int64_t deadline_ns) { return (uint64_t(deadline_ns) << 2) | p; }
Phase phase_of(uint64_t s) { return Phase(s & kPhaseMask); }
int64_t deadline_of(uint64_t s) { return int64_t(s >> 2); }
int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int kMinSpare = 2;         // fewer free workers than this wake the monitor
constexpr int kMaxWorkers = 4096;
constexpr int kIdleExitMs = 10'000;  // a surplus worker idle this long ends

class Connection;
struct Core;

// What the monitor sees of one worker: the request it serves (0: none). A worker found on the
// same request at three looks in a row is held up by its handler (one look apart may just
// be a worker the scheduler set aside).
struct Slot {
  std::atomic<uint64_t> serving{0};
  uint64_t count = 0;  // requests begun; written by the worker only
  uint64_t seen = 0;   // the monitor's last look; guarded by Core::mu
  int streak = 0;      // looks in a row that found the same request; guarded by Core::mu
  bool detached = false;
};
thread_local Slot* tl_slot = nullptr;

struct WorkerArg {
  std::shared_ptr<Core> core;
  std::shared_ptr<Slot> slot;
};
void* worker_main(void* p);

struct Core : std::enable_shared_from_this<Core> {
  Handler handler;
  ServerOptions opt;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns;  // connections the server owns
  // Taken over while their handler still runs.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> taken;
  uint64_t next_id = 1;
  bool stopping = false;
  int serving = 0;
  std::atomic<bool> shutting{false};
  Context base = Context::background().child();

  int wake_fd = -1;        // readable once the server stops: ends accept loops
  int watch_fd = -1;       // epoll: peers that hang up while their handler runs
  int watch_stop_fd = -1;
  int poll_fd = -1;        // epoll: parked connections, waited on by every idle worker
  int stop_fd = -1;        // readable once the workers should end
  int poke_fd = -1;        // wakes the monitor when the free workers run short

  // Workers.
  pthread_attr_t attr;
  int base_workers = 4;
  std::atomic<int> workers{0};  // running (or starting) worker threads
  std::atomic<int> busy{0};     // workers serving a request whose header is in
  std::atomic<int> held{0};     // workers the monitor found held up by a handler
  std::atomic<bool> stopped{false};
  // While set, the monitor looks often and nobody needs to wake it.
  std::atomic<bool> monitor_fast{false};
  Clock::time_point fast_until;  // touched by the watcher only
  bool started = false;          // guarded by mu
  std::unordered_map<pthread_t, std::shared_ptr<Slot>> worker_threads;  // guarded by mu
  std::vector<pthread_t> finished;  // ended, waiting to be joined

  Core() { pthread_attr_init(&attr); }
  ~Core() {
    pthread_attr_destroy(&attr);
    for (int fd : {wake_fd, watch_fd, watch_stop_fd, poll_fd, stop_fd, poke_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Wakes a shutdown waiting for connections to end.
  void notify_if_shutting() {
    if (shutting.load()) {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    }
  }

  // Starts one worker (mu held); false when none could start.
  bool spawn_worker() {
    if (stopped.load() || workers.load() >= kMaxWorkers) return false;
    auto slot = std::make_shared<Slot>();
    auto* arg = new WorkerArg{shared_from_this(), slot};
    workers.fetch_add(1);
    pthread_t t;
    if (pthread_create(&t, &attr, worker_main, arg) != 0) {
      workers.fetch_sub(1);
      delete arg;
      return false;
    }
    // Registered under the lock the worker takes to leave, so it is known before it ends.
    worker_threads.emplace(t, std::move(slot));
    return true;
  }

  void start_workers() {
    std::lock_guard lk(mu);
    if (started) return;
    started = true;
    for (int i = 0; i < base_workers; ++i) spawn_worker();
  }

  void poke_monitor() {
    if (monitor_fast.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(poke_fd, &one, sizeof one);
  }

  // Keeps base_workers workers free of held-up handlers: handlers may block for long
  // (streams, long polls, taken-over sockets), and the other connections must go on.
  void monitor() {
    std::lock_guard lk(mu);
    if (stopped.load()) return;
    int n = 0;
    for (auto& [t, s] : worker_threads) {
      uint64_t v = s->serving.load(std::memory_order_relaxed);
      s->streak = v != 0 && v == s->seen ? s->streak + 1 : 0;
      s->seen = v;
      if (s->streak >= 2) ++n;
    }
    held.store(n);
    while (workers.load() - n < base_workers && spawn_worker()) {
    }
  }

  // Ends the workers: idle ones at once; one still in a handler after grace is detached and
  // ends on its own when its handler returns.
  void stop_workers(std::chrono::milliseconds grace) {
    stopped.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(stop_fd, &one, sizeof one);
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, grace, [&] {
        for (auto& [t, s] : worker_threads) {
          if (!s->detached) return false;
        }
        return true;
      });
      for (auto& [t, s] : worker_threads) {
        if (!s->detached) {
          s->detached = true;
          pthread_detach(t);
        }
      }
    }
    join_finished();
  }

  void join_finished() {
    std::vector<pthread_t> f;
    {
      std::lock_guard lk(mu);
      f.swap(finished);
    }
    for (auto t : f) pthread_join(t, nullptr);
  }

  void close_parked(uint64_t id);
  void close_all_parked();
  void close_unheld();
  void sweep();
  bool work();
};

// ---- request parsing

class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    set_target(r_, std::string_view(target.data(), target.size()));
    r_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (f == bhttp::field::host && !seen_host_) {
      r_.host.assign(value.data(), value.size());
      seen_host_ = true;
    }
    r_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, boost::beast::error_code&) override {
    // A claimed length is not trusted with memory before the bytes arrive.
    if (len) r_.body.reserve(size_t(std::min<std::uint64_t>(*len, 1 << 20)));
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

 public:
  bool seen_host() const { return seen_host_; }

 private:
  Request& r_;
  bool seen_host_ = false;
};

// ---- the answer

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection& c, Request& r, bool keep_alive) : c_(c), r_(r), keep_alive_(keep_alive) {
    head_ = r.method == "HEAD";
  }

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
    if (status_ != 0 || taken_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  bool write(std::string_view data) override;
  bool flush() override;
  std::unique_ptr<Conn> take_over() override;
  int status() const override { return status_; }
  bool wrote_header() const override { return status_ != 0; }
  size_t bytes_written() const override { return bytes_; }

  // Completes the answer after the handler returned; false when the connection cannot carry
  // another request.
  bool finish();
  // Replaces an answer that never reached the wire with the internal-error answer.
  bool fail_internal();
  bool taken() const { return taken_; }
  bool started() const { return sent_; }

 private:
  bool body_allowed() const { return !head_ && !bodyless_status(status_); }
  void prepare();  // decides framing, reads what the handler set
  std::string header_block(std::optional<size_t> content_length);
  bool send_head(std::string_view body_piece_a, std::string_view body_piece_b, bool final);
  bool send_body(std::string_view a, std::string_view b, bool final);

  Connection& c_;
  Request& r_;
  Headers h_, late_;
  int status_ = 0;
  bool head_ = false;
  bool keep_alive_ = true;
  bool sent_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  bool taken_ = false;
  bool late_init_ = false;
  std::optional<uint64_t> declared_;
  std::string out_;
  size_t bytes_ = 0;
};

// A request being read; the parser keeps its state while the connection waits for more.
struct Pending {
  Request req;
  RequestParser p{req};
  bool sent_continue = false;
  std::optional<Clock::time_point> header_deadline;
};

class Connection {
 public:
  Connection(Core* core, int fd) : core_(core), fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  bool shutting() const { return core_->shutting.load(); }
  std::unique_ptr<Conn> take();

  // Serves what is there; ends by parking the connection, closing it, or losing it to
  // take_over. The connection may be gone when this returns.
  void serve();
  // Hands the connection to the poll set until its peer sends more.
  void park();
  // Ends the connection and drops the server's hold on it (this object may be destroyed).
  void release();

  uint64_t id = 0;
  std::atomic<uint64_t> state{pack(kActive, 0)};
  Context ctx = Context::background();  // ends when the peer goes away or the server stops
  Clock::time_point accepted;
  std::string remote_, local_;

 private:
  friend class ConnWriter;
  enum class ReadResult { Ok, Again, Eof, Error };
  enum class Step { Ready, Park, Close };
  ReadResult read_more(bool block);
  void begin_request();
  Step advance();
  // Runs the handler and completes the answer; false when the connection cannot go on.
  bool respond();
  void plain_answer(int status, std::string_view text, bool close);
  void set_busy();
  void clear_busy();

  Core* core_;
  int fd_;
  bool armed_ = false;  // added to the poll set
  bool first_ = true;   // no request has been answered yet
  bool busy_ = false;
  bool taken_ = false;
  std::unique_ptr<Pending> pending_;
  std::vector<char> buf_;
  size_t rpos_ = 0, wpos_ = 0;
};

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
  state.store(pack(kParked, d));
  if (epoll_ctl(core->poll_fd, op, fd, &ev) != 0) {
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
  if (fd >= 0) ::close(fd);
  core->notify_if_shutting();
}

// ---- Core

// Shuts a parked connection so its wake-up brings a worker that ends it.
bool shut_if_parked(Connection& c, bool expired_only, int64_t now_ns) {
  uint64_t s = c.state.load();
  if (phase_of(s) != kParked) return false;
  if (expired_only) {
    int64_t d = deadline_of(s);
    if (d == 0 || d > now_ns) return false;
  }
  if (!c.state.compare_exchange_strong(s, pack(kClosed, 0))) return false;
  ::shutdown(c.fd(), SHUT_RDWR);
  return true;
}

void Core::close_parked(uint64_t id) {
  std::lock_guard lk(mu);
  if (auto it = conns.find(id); it != conns.end()) shut_if_parked(*it->second, false, 0);
}

void Core::close_all_parked() {
  std::lock_guard lk(mu);
  for (auto& [id, c] : conns) shut_if_parked(*c, false, 0);
}

void Core::sweep() {
  int64_t now = to_ns(Clock::now());
  std::lock_guard lk(mu);
  for (auto& [id, c] : conns) shut_if_parked(*c, true, now);
}

// After the workers ended: connections no handler holds are closed here.
void Core::close_unheld() {
  std::vector<std::shared_ptr<Connection>> gone;
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      uint64_t s = it->second->state.load();
      if (phase_of(s) != kActive && it->second->state.compare_exchange_strong(s, pack(kActive, 0))) {
        gone.push_back(std::move(it->second));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  gone.clear();  // their destructors close the sockets
  cv.notify_all();
}

// One worker: waits on the poll set itself, so a connection that becomes ready is served by
// the thread that woke, with no hand-off. Returns true when it already counted itself out.
bool Core::work() {
  for (;;) {
    if (stopped.load()) return false;
    epoll_event ev;
    int n = epoll_wait(poll_fd, &ev, 1, kIdleExitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      int w = workers.load();
      if (w - held.load() > base_workers && w - busy.load() > kMinSpare && workers.compare_exchange_strong(w, w - 1)) {
        return true;
      }
      continue;
    }
    if (ev.data.ptr == nullptr) {
      uint64_t one = 1;  // pass the wake-up on to the next worker
      [[maybe_unused]] auto r = ::write(stop_fd, &one, sizeof one);
      return false;
    }
    auto* c = static_cast<Connection*>(ev.data.ptr);
    uint64_t prev = c->state.exchange(pack(kActive, 0));
    if (phase_of(prev) == kActive) continue;
    if (phase_of(prev) == kClosed) {
      c->release();
      continue;
    }
    c->serve();
  }
}

void* worker_main(void* p) {
  std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(p));
  auto core = arg->core;
  auto slot = arg->slot;
  arg.reset();
  tl_slot = slot.get();
  if (!core->work()) core->workers.fetch_sub(1);
  {
    std::lock_guard lk(core->mu);
    if (auto it = core->worker_threads.find(pthread_self()); it != core->worker_threads.end()) {
      if (!it->second->detached) core->finished.push_back(pthread_self());
      core->worker_threads.erase(it);
    }
  }
  core->cv.notify_all();
  return nullptr;
}

std::chrono::milliseconds sweep_tick(const ServerOptions& o) {
  // Fine enough for the shortest time-out, cheap for the usual long ones.
  long ms = 250;
  for (auto t : {o.read_header_timeout, o.idle_timeout}) {
    if (t.count() > 0) ms = std::min<long>(ms, long(t.count() / 10));
  }
  return std::chrono::milliseconds(std::max<long>(ms, 5));
}

constexpr uint64_t kPokeId = UINT64_MAX;  // connection ids count up from 1
constexpr auto kFastLook = std::chrono::milliseconds(10);
constexpr auto kFastFor = std::chrono::seconds(1);

// Cancels the context of a connection whose peer hung up while its handler runs, so streams
// and long waits end; closes parked connections whose time-out passed; and watches that
// handlers leave enough workers free.
void watch_main(std::shared_ptr<Core> core) {
  auto tick = sweep_tick(core->opt);
  auto now = Clock::now();
  auto next_sweep = now + tick, next_look = now + tick;
  epoll_event evs[64];
  for (;;) {
    auto until = std::min(next_sweep, next_look);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int n = epoll_wait(core->watch_fd, evs, 64, int(std::max<long>(0, long(left)) + 1));
    if (n < 0 && errno != EINTR) return;
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // the stop descriptor
      if (id == kPokeId) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(core->poke_fd, &v, sizeof v);
        core->fast_until = now + kFastFor;
        next_look = now;
        continue;
      }
      std::optional<Context> ctx;
      {
        std::lock_guard lk(core->mu);
        auto it = core->conns.find(id);
        if (it != core->conns.end() && phase_of(it->second->state.load()) == kActive) ctx = it->second->ctx;
      }
      if (ctx) ctx->cancel();
    }
    if (now >= next_look) {
      core->monitor();
      // Looks stay frequent while workers run short, and for a while after.
      if (core->workers.load() - core->busy.load() < kMinSpare) core->fast_until = now + kFastFor;
      bool fast = now < core->fast_until;
      core->monitor_fast.store(fast);
      next_look = now + (fast ? std::chrono::milliseconds(kFastLook) : tick);
    }
    if (now >= next_sweep) {
      core->sweep();
      next_sweep = now + tick;
    }
  }
}

// ---- ConnWriter

void ConnWriter::prepare() {
  // Framing is ours; a length the handler set is kept and checked.
  if (auto cl = h_.get("Content-Length")) {
    uint64_t v = 0;
    auto t = str::trim(*cl);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) {
      declared_ = v;
    }
    h_.del("Content-Length");
  }
  h_.del("Transfer-Encoding");
  if (auto conn = h_.get("Connection"); conn && str::iequals(str::trim(*conn), "close")) keep_alive_ = false;
  h_.del("Connection");
}

std::string ConnWriter::header_block(std::optional<size_t> content_length) {
  std::string out;
  out.reserve(256);
  out += r_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  fmt::format_to(std::back_inserter(out), "{} {}\r\n", status_, status_text(status_));
  bool has_date = false;
  for (auto& [k, v] : h_.all()) {
    if (!valid_header_name(k)) continue;
    if (!has_date && str::iequals(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    append_header_value(out, v);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += http_date();
    out += "\r\n";
  }
  if (!bodyless_status(status_)) {
    if (content_length) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *content_length);
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keep_alive_) {
    if (r_.version >= 11) out += "Connection: close\r\n";
  } else if (r_.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Sends the header with the first body bytes. final: the handler is done, so a body that
// fits is sent with its length.
bool ConnWriter::send_head(std::string_view a, std::string_view b, bool final) {
  prepare();
  std::optional<size_t> len;
  if (declared_) {
    len = size_t(*declared_);
  } else if (final) {
    if (!head_ || bytes_ > 0) len = head_ ? bytes_ : a.size() + b.size();
  } else if (!head_ && !bodyless_status(status_)) {
    if (r_.version >= 11) {
      chunked_ = true;
    } else {
      close_delimited_ = true;  // an HTTP/1.0 stream ends when the connection does
      keep_alive_ = false;
    }
  }
  if (c_.shutting()) keep_alive_ = false;
  std::string head = header_block(len);
  sent_ = true;
  if (!body_allowed()) {
    iovec iov{head.data(), head.size()};
    if (!send_all(c_.fd(), &iov, 1)) failed_ = true;
    return !failed_;
  }
  char sizeline[24];
  iovec iov[5];
  int n = 0;
  iov[n++] = {head.data(), head.size()};
  size_t piece = a.size() + b.size();
  int sl = 0;
  if (chunked_ && piece > 0) {
    sl = snprintf(sizeline, sizeof sizeline, "%zx\r\n", piece);
    iov[n++] = {sizeline, size_t(sl)};
  }
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  if (chunked_ && piece > 0) iov[n++] = {const_cast<char*>("\r\n"), 2};
  if (!send_all(c_.fd(), iov, n)) failed_ = true;
  return !failed_;
}

bool ConnWriter::send_body(std::string_view a, std::string_view b, bool final) {
  if (failed_) return false;
  if (!body_allowed()) return true;
  size_t piece = a.size() + b.size();
  char sizeline[24];
  iovec iov[5];
  int n = 0;
  if (chunked_ && piece > 0) {
    int sl = snprintf(sizeline, sizeof sizeline, "%zx\r\n", piece);
    iov[n++] = {sizeline, size_t(sl)};
  }
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  if (chunked_ && piece > 0) iov[n++] = {const_cast<char*>("\r\n"), 2};
  if (chunked_ && final) iov[n++] = {const_cast<char*>("0\r\n\r\n"), 5};
  if (n == 0) return true;
  if (!send_all(c_.fd(), iov, n)) failed_ = true;
  return !failed_;
}

bool ConnWriter::write(std::string_view data) {
  if (taken_ || failed_) return false;
  if (status_ == 0) write_header(200);
  if (data.empty()) return true;
  if (!body_allowed()) {
    bytes_ += data.size();  // a HEAD answer counts the body it would have sent
    return true;
  }
  if (!sent_) {
    // The length is only known once prepare() read the handler's headers.
    if (auto cl = h_.get("Content-Length")) {
      uint64_t v = 0;
      auto t = str::trim(*cl);
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && ptr == t.data() + t.size() && bytes_ + data.size() > v) return false;
    }
  } else if (declared_ && bytes_ + data.size() > *declared_) {
    return false;
  }
  bytes_ += data.size();
  if (out_.size() + data.size() <= kOutBuf) {
    out_.append(data);
    return true;
  }
  bool ok = sent_ ? send_body(out_, data, false) : send_head(out_, data, false);
  out_.clear();
  return ok;
}

bool ConnWriter::flush() {
  if (taken_ || failed_) return false;
  if (status_ == 0) write_header(200);
  bool ok = sent_ ? send_body(out_, {}, false) : send_head(out_, {}, false);
  out_.clear();
  return ok;
}

bool ConnWriter::finish() {
  if (taken_) return false;
  if (status_ == 0) write_header(200);
  if (!sent_) {
    send_head(out_, {}, true);
  } else {
    send_body(out_, {}, true);
  }
  out_.clear();
  if (failed_) return false;
  if (close_delimited_) return false;
  if (declared_ && body_allowed() && bytes_ != *declared_) return false;  // the peer would misread the next answer
  return keep_alive_;
}

bool ConnWriter::fail_internal() {
  h_ = Headers();
  late_init_ = false;
  out_.clear();
  bytes_ = 0;
  status_ = 0;
  keep_alive_ = false;
  h_.set("Content-Type", "application/json");
  write_header(500);
  write(kPanicBody);
  return finish();
}

std::unique_ptr<Conn> ConnWriter::take_over() {
  if (taken_ || sent_ || status_ != 0 || bytes_ != 0) return nullptr;
  taken_ = true;
  return c_.take();
}


}  // namespace

// ---- Listener

Result<Listener> Listener::listen(const std::string& addr) {
  auto err = [&](std::string_view why) { return failf("net: listen tcp {}: {}", addr, why); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return err("missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return err(gai_strerror(rc));
  }
  std::vector<addrinfo*> order;
  // Every address: IPv6 first, taking IPv4 too; a named host: IPv4 first, as most peers use it.
  for (auto* a = res; a; a = a->ai_next) {
    if (a->ai_family == (host.empty() ? AF_INET6 : AF_INET)) order.push_back(a);
  }
  for (auto* a = res; a; a = a->ai_next) {
    if (a->ai_family != (host.empty() ? AF_INET6 : AF_INET)) order.push_back(a);
  }
  int last_err = EADDRNOTAVAIL;
  Listener l;
  for (auto* a : order) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      ::close(fd);
      // An address in use stays the answer: another family would not free the port.
      if (last_err == EADDRINUSE) break;
      continue;
    }
    l.fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (l.fd_ < 0) return err(errno_text(last_err));
  return l;
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
Listener::~Listener() { close(); }

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string Listener::address() const { return fd_ < 0 ? "" : sock_name(fd_, false); }

void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}


// ---- Server

struct Server::Impl {
  std::shared_ptr<Core> core;
  std::thread watcher;

  void stop_accepting() {
    {
      std::lock_guard lk(core->mu);
      core->stopping = true;
      core->shutting = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(core->wake_fd, &one, sizeof one);
  }

  // Shuts every owned socket, so blocked reads and writes fail, and ends every request context.
  void force_close() {
    {
      std::lock_guard lk(core->mu);
      for (auto& [id, c] : core->conns) {
        shut_if_parked(*c, false, 0);
        ::shutdown(c->fd(), SHUT_RDWR);
      }
    }
    core->base.cancel();
  }

  bool all_ended() const { return core->conns.empty() && core->taken.empty() && core->serving == 0; }

  // Waits until no connection is left (true) or until the time point (false).
  bool wait_ended(Clock::time_point until) {
    std::unique_lock lk(core->mu);
    return core->cv.wait_until(lk, until, [&] { return all_ended(); });
  }

  // Ends the workers (detaching any still stuck in a handler after grace) and closes what
  // no one holds any more.
  void end_workers(std::chrono::milliseconds grace) {
    core->stop_workers(grace);
    core->close_unheld();
  }
};

Server::Server(Handler h, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(h);
  core->opt = std::move(opt);
  core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->watch_fd = epoll_create1(EPOLL_CLOEXEC);
  core->watch_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->poll_fd = epoll_create1(EPOLL_CLOEXEC);
  core->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->watch_stop_fd, &ev);
  ev.data.ptr = nullptr;
  epoll_ctl(core->poll_fd, EPOLL_CTL_ADD, core->stop_fd, &ev);  // level-triggered: wakes every worker
  core->poke_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ev.data.u64 = kPokeId;
  epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, core->poke_fd, &ev);
  size_t stack = std::max<size_t>(core->opt.thread_stack_bytes * kStackFactor, PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&core->attr, stack);
  // Somewhat fewer than the cores: handlers wait on locks and the disk, and the
  // process has other threads.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  core->base_workers = int(std::clamp<unsigned>((cores * 3 + 3) / 4, 2, 16));
  impl_->core = core;
  impl_->watcher = std::thread(watch_main, core);
}

Server::~Server() {
  close();
  {
    std::unique_lock lk(impl_->core->mu);
    impl_->core->cv.wait(lk, [&] { return impl_->core->serving == 0; });
  }
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->core->watch_stop_fd, &one, sizeof one);
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

Status Server::serve(Listener& l) {
  auto core = impl_->core;
  {
    std::lock_guard lk(core->mu);
    if (core->stopping) {
      l.close();
      return {};
    }
    ++core->serving;
  }
  auto done = [&] {
    l.close();
    {
      std::lock_guard lk(core->mu);
      --core->serving;
    }
    core->cv.notify_all();
  };
  core->start_workers();
  int backoff_ms = 5;
  Status result;
  for (;;) {
    core->join_finished();
    pollfd pf[2] = {{l.fd(), POLLIN, 0}, {core->wake_fd, POLLIN, 0}};
    int pr = poll(pf, 2, 1000);
    {
      std::lock_guard lk(core->mu);
      if (core->stopping) break;
    }
    if (pr < 0 && errno != EINTR) {
      result = failf("net: accept: {}", errno_text(errno));
      break;
    }
    if (pr <= 0 || !(pf[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: wait for connections to end rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      result = failf("net: accept: {}", errno_text(e));
      break;
    }
    backoff_ms = 5;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto c = std::make_shared<Connection>(core.get(), fd);
    c->accepted = Clock::now();
    c->remote_ = format_addr(ss);
    c->local_ = sock_name(fd, false);
    c->ctx = core->base.child();
    {
      std::lock_guard lk(core->mu);
      if (core->stopping) break;  // c closes the socket
      c->id = core->next_id++;
      core->conns.emplace(c->id, c);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    epoll_ctl(core->watch_fd, EPOLL_CTL_ADD, fd, &ev);
    c->park();
  }
  done();
  return result;
}

Status Server::shutdown(const Context& ctx) {
  auto core = impl_->core;
  impl_->stop_accepting();
  std::vector<Context> taken;
  {
    std::lock_guard lk(core->mu);
    // Taken-over connections are the taker's to end; their context tells them to.
    for (auto& [id, c] : core->taken) taken.push_back(c->ctx);
  }
  core->close_all_parked();
  for (auto& c : taken) c.cancel();
  // Wake the wait below when ctx ends before the deadline (cancel).
  auto cb = ctx.on_done([core] {
    { std::lock_guard lk(core->mu); }
    core->cv.notify_all();
  });
  {
    std::unique_lock lk(core->mu);
    auto idle = [&] { return impl_->all_ended() || ctx.done(); };
    if (auto until = ctx.deadline()) {
      core->cv.wait_until(lk, *until, idle);
    } else {
      core->cv.wait(lk, idle);
    }
    if (impl_->all_ended()) {
      lk.unlock();
      impl_->end_workers(std::chrono::seconds(1));
      return {};
    }
  }
  cb.reset();
  impl_->force_close();
  impl_->wait_ended(Clock::now() + std::chrono::milliseconds(250));
  impl_->end_workers(std::chrono::milliseconds(50));
  return fail(ctx.err().value_or(ErrDeadline));
}

void Server::close() {
  impl_->stop_accepting();
  impl_->force_close();
  impl_->wait_ended(Clock::now() + std::chrono::seconds(1));
  impl_->end_workers(std::chrono::milliseconds(50));
}

size_t Server::active_connections() const {
  std::lock_guard lk(impl_->core->mu);
  return impl_->core->conns.size();
}

}  // namespace tolvo::net
