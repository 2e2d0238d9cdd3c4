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

enum Phase : int { kIdle = 0, kActive = 1, kClosed = 2 };

// One accepted connection, shared by its thread and the server's bookkeeping.
struct ConnState {
  uint64_t id = 0;
  int fd = -1;
  pthread_t thread{};
  std::atomic<int> phase{kIdle};
  Context ctx = Context::background();  // ends when the peer goes away or the server stops
  Clock::time_point accepted;
  bool taken = false;     // handed to a handler by take_over; guarded by Core::mu
  bool detached = false;  // given up on at shutdown; guarded by Core::mu
};

struct Core {
  Handler handler;
  ServerOptions opt;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns;    // connections the server owns
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> threads;  // every running connection thread
  std::vector<pthread_t> finished;                                   // ended, waiting to be joined
  uint64_t next_id = 1;
  bool stopping = false;
  int serving = 0;
  std::atomic<bool> shutting{false};
  Context base = Context::background().child();

  int wake_fd = -1;   // readable once the server stops: ends accept loops
  int epoll_fd = -1;  // peers that hang up while their handler runs
  int watch_stop_fd = -1;

  ~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (watch_stop_fd >= 0) ::close(watch_stop_fd);
  }

  void join_finished() {
    std::vector<pthread_t> f;
    {
      std::lock_guard lk(mu);
      f.swap(finished);
    }
    for (auto t : f) pthread_join(t, nullptr);
  }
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

class Connection;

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

class Connection {
 public:
  Connection(std::shared_ptr<Core> core, std::shared_ptr<ConnState> cs)
      : core_(std::move(core)), cs_(std::move(cs)), fd_(cs_->fd) {}

  void run();

  int fd() const { return fd_; }
  bool shutting() const { return core_->shutting.load(); }
  std::unique_ptr<Conn> take();

 private:
  friend class ConnWriter;
  enum class ReadResult { Ok, Eof, Timeout, Error };
  // Reads what arrives within the deadline, or within fixed_ms when that is not negative.
  ReadResult read_more(std::optional<Clock::time_point> deadline, long fixed_ms = -1);
  bool set_timeout(std::optional<Clock::time_point> deadline, long fixed_ms);
  bool serve_one(bool first);
  void plain_answer(int status, std::string_view text, bool close);
  void release();

  std::shared_ptr<Core> core_;
  std::shared_ptr<ConnState> cs_;
  int fd_;
  std::string remote_, local_;
  std::vector<char> buf_;
  size_t rpos_ = 0, wpos_ = 0;
  long timeout_ms_ = 0;  // SO_RCVTIMEO currently set; 0 is none
};

bool Connection::set_timeout(std::optional<Clock::time_point> deadline, long fixed_ms) {
  long ms = fixed_ms;
  if (ms < 0) {
    ms = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = left;
    }
  }
  // The idle wait always uses one value, so the common case costs no system call.
  if (ms != timeout_ms_) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timeout_ms_ = ms;
  }
  return true;
}

Connection::ReadResult Connection::read_more(std::optional<Clock::time_point> deadline, long fixed_ms) {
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
    if (!set_timeout(deadline, fixed_ms)) return ReadResult::Timeout;
    ssize_t n = recv(fd_, buf_.data() + wpos_, buf_.size() - wpos_, 0);
    if (n > 0) {
      wpos_ += size_t(n);
      return ReadResult::Ok;
    }
    if (n == 0) return ReadResult::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (fixed_ms > 0) return ReadResult::Timeout;
      if (deadline && Clock::now() >= *deadline) return ReadResult::Timeout;
      continue;  // woke early; wait again for what is left
    }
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
    cs_->taken = true;
    core_->conns.erase(cs_->id);
  }
  epoll_ctl(core_->epoll_fd, EPOLL_CTL_DEL, fd_, nullptr);
  timeval tv{0, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto c = std::make_unique<Conn>();
  c->fd = fd_;
  if (wpos_ > rpos_) c->buffered.assign(buf_.data() + rpos_, wpos_ - rpos_);
  rpos_ = wpos_ = 0;
  fd_ = -1;
  return c;
}

// Reads one request and answers it; false when the connection should end.
bool Connection::serve_one(bool first) {
  // Wait for the request to begin: the first one within the header time-out of the accept,
  // later ones within the idle time-out.
  // A zero time-out means none.
  auto rht = core_->opt.read_header_timeout;
  std::optional<Clock::time_point> header_deadline;
  if (rht.count() > 0 && first) header_deadline = cs_->accepted + rht;
  if (rpos_ == wpos_) {
    ReadResult rr;
    if (first) {
      rr = read_more(header_deadline);
    } else {
      rr = read_more(std::nullopt, std::max<long>(0, long(core_->opt.idle_timeout.count())));
    }
    if (rr != ReadResult::Ok) return false;
  }
  int idle = kIdle;
  if (!cs_->phase.compare_exchange_strong(idle, kActive)) return false;  // closed by shutdown
  if (rht.count() > 0 && !first) header_deadline = Clock::now() + rht;

  Request req;
  RequestParser p(req);
  p.header_limit(uint32_t(std::min<size_t>(core_->opt.max_header_bytes, UINT32_MAX)));
  p.body_limit(core_->opt.max_body_bytes);
  p.eager(true);
  bool sent_continue = false;
  for (;;) {
    boost::beast::error_code ec;
    size_t n = 0;
    if (wpos_ > rpos_) {
      n = p.put(boost::asio::const_buffer(buf_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += n;
    } else {
      ec = bhttp::error::need_more;
    }
    if (p.is_done()) break;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) {
        plain_answer(431, "431 Request Header Fields Too Large", true);
      } else if (ec == bhttp::error::body_limit) {
        plain_answer(413, "413 Request Entity Too Large", true);
      } else {
        plain_answer(400, "400 Bad Request", true);
      }
      return false;
    }
    if (n > 0 && wpos_ > rpos_) continue;  // more to feed before reading again
    if (p.is_header_done() && !sent_continue && req.version >= 11) {
      // A client that asks before sending its body gets the go-ahead; the body is read here.
      sent_continue = true;
      for (auto& v : req.headers.values("Expect")) {
        if (str::iequals(str::trim(v), "100-continue")) {
          static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          iovec iov{const_cast<char*>(cont.data()), cont.size()};
          if (!send_all(fd_, &iov, 1)) return false;
        }
      }
    }
    std::optional<Clock::time_point> deadline;
    if (!p.is_header_done()) deadline = header_deadline;
    if (read_more(deadline, deadline ? -1 : 0) != ReadResult::Ok) return false;  // time-out, hang-up or reset: just close
  }

  if (req.version >= 11 && !p.seen_host()) {
    plain_answer(400, "400 Bad Request: missing required Host header", true);
    return false;
  }
  if (!valid_escapes(req.raw_path)) {
    plain_answer(400, "400 Bad Request", true);
    return false;
  }
  req.remote_addr = remote_;
  req.local_addr = local_;
  req.ctx = cs_->ctx.child();
  bool keep_alive = p.keep_alive() && !shutting();

  ConnWriter w(*this, req, keep_alive);
  bool panicked = false;
  std::exception_ptr ep;
  try {
    core_->handler(w, req);
  } catch (...) {
    panicked = true;
    ep = std::current_exception();
  }
  req.ctx.cancel();
  bool reuse = false;
  if (panicked) {
    if (!w.taken() && !w.started()) w.fail_internal();
    reuse = false;
    if (core_->opt.on_panic) {
      try {
        core_->opt.on_panic(ep, req);
      } catch (...) {
      }
    }
  } else if (!w.taken()) {
    reuse = w.finish();
  }
  if (!reuse) return false;
  // Back to idle; a shutdown that began meanwhile ends the connection here.
  cs_->phase.store(kIdle);
  if (shutting()) return false;
  if (buf_.size() > 64 * 1024 && rpos_ == wpos_) {
    buf_.clear();
    buf_.shrink_to_fit();
    rpos_ = wpos_ = 0;
  }
  return true;
}

void Connection::run() {
  remote_ = sock_name(fd_, true);
  local_ = sock_name(fd_, false);
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = cs_->id;
  epoll_ctl(core_->epoll_fd, EPOLL_CTL_ADD, fd_, &ev);
  bool first = true;
  try {
    while (!shutting() && serve_one(first)) first = false;
  } catch (...) {
    // Out of memory and the like: the connection ends, the server goes on.
  }
  release();
}

void Connection::release() {
  {
    std::lock_guard lk(core_->mu);
    core_->conns.erase(cs_->id);
  }
  if (fd_ >= 0) {
    epoll_ctl(core_->epoll_fd, EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    fd_ = -1;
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

// ---- threads

struct ThreadArg {
  std::shared_ptr<Core> core;
  std::shared_ptr<ConnState> cs;
};

void* conn_main(void* p) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  {
    Connection c(arg->core, arg->cs);
    c.run();
  }
  auto& core = *arg->core;
  {
    std::lock_guard lk(core.mu);
    core.threads.erase(arg->cs->id);
    if (!arg->cs->detached) core.finished.push_back(arg->cs->thread);
  }
  core.cv.notify_all();
  return nullptr;
}

// Cancels the context of a connection whose peer hung up while its handler runs, so streams
// and long waits end.
void watch_main(std::shared_ptr<Core> core) {
  epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(core->epoll_fd, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) return;  // the stop descriptor
      std::optional<Context> ctx;
      {
        std::lock_guard lk(core->mu);
        auto it = core->conns.find(evs[i].data.u64);
        if (it != core->conns.end() && it->second->phase.load() == kActive) ctx = it->second->ctx;
      }
      if (ctx) ctx->cancel();
    }
  }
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
      for (auto& [id, cs] : core->conns) {
        cs->phase.store(kClosed);
        ::shutdown(cs->fd, SHUT_RDWR);
      }
    }
    core->base.cancel();
  }

  // Waits until no connection thread runs (true) or until the time point (false).
  bool wait_threads(Clock::time_point until) {
    std::unique_lock lk(core->mu);
    return core->cv.wait_until(lk, until, [&] { return core->threads.empty() && core->serving == 0; });
  }

  // Threads still running after the grace are left to end on their own.
  void detach_rest() {
    std::lock_guard lk(core->mu);
    for (auto& [id, cs] : core->threads) {
      if (!cs->detached) {
        cs->detached = true;
        pthread_detach(cs->thread);
      }
    }
  }
};

Server::Server(Handler h, ServerOptions opt) : impl_(std::make_unique<Impl>()) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(h);
  core->opt = std::move(opt);
  core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  core->watch_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->watch_stop_fd, &ev);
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
  size_t stack = std::max<size_t>(core->opt.thread_stack_bytes * kStackFactor, PTHREAD_STACK_MIN);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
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

    auto cs = std::make_shared<ConnState>();
    cs->fd = fd;
    cs->accepted = Clock::now();
    cs->ctx = core->base.child();
    auto* arg = new ThreadArg{core, cs};
    std::unique_lock lk(core->mu);
    if (core->stopping) {
      lk.unlock();
      delete arg;
      ::close(fd);
      break;
    }
    cs->id = core->next_id++;
    core->conns.emplace(cs->id, cs);
    core->threads.emplace(cs->id, cs);
    // The thread id is stored before the thread can read it: both happen under the lock.
    int rc = pthread_create(&cs->thread, &attr, conn_main, arg);
    if (rc != 0) {
      core->conns.erase(cs->id);
      core->threads.erase(cs->id);
      lk.unlock();
      delete arg;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      backoff_ms = std::min(backoff_ms * 2, 1000);
      continue;
    }
  }
  pthread_attr_destroy(&attr);
  done();
  return result;
}

Status Server::shutdown(const Context& ctx) {
  auto core = impl_->core;
  impl_->stop_accepting();
  std::vector<Context> taken;
  {
    std::lock_guard lk(core->mu);
    for (auto& [id, cs] : core->threads) {
      // Taken-over connections are the taker's to end; their context tells them to.
      if (cs->taken) taken.push_back(cs->ctx);
    }
    for (auto& [id, cs] : core->conns) {
      int idle = kIdle;
      if (cs->phase.compare_exchange_strong(idle, kClosed)) ::shutdown(cs->fd, SHUT_RDWR);
    }
  }
  for (auto& c : taken) c.cancel();
  // Wake the wait below when ctx ends before the deadline (cancel).
  auto cb = ctx.on_done([core] {
    { std::lock_guard lk(core->mu); }
    core->cv.notify_all();
  });
  {
    std::unique_lock lk(core->mu);
    auto idle = [&] { return (core->threads.empty() && core->serving == 0) || ctx.done(); };
    if (auto until = ctx.deadline()) {
      core->cv.wait_until(lk, *until, idle);
    } else {
      core->cv.wait(lk, idle);
    }
    if (core->threads.empty() && core->serving == 0) {
      lk.unlock();
      core->join_finished();
      return {};
    }
  }
  cb.reset();
  impl_->force_close();
  impl_->wait_threads(Clock::now() + std::chrono::milliseconds(250));
  impl_->detach_rest();
  core->join_finished();
  return fail(ctx.err().value_or(ErrDeadline));
}

void Server::close() {
  impl_->stop_accepting();
  impl_->force_close();
  impl_->wait_threads(Clock::now() + std::chrono::seconds(1));
  impl_->detach_rest();
  impl_->core->join_finished();
}

size_t Server::active_connections() const {
  std::lock_guard lk(impl_->core->mu);
  return impl_->core->conns.size();
}

}  // namespace tolvo::net
