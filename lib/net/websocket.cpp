#include "lib/net/websocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "lib/base/strings.hpp"

namespace tolvo::net {

namespace {

namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = bws::stream<tcp::socket>;
using TlsWs = bws::stream<ssl::stream<tcp::socket>>;
using LocalWs = bws::stream<asio::local::stream_protocol::socket>;

Error ec_error(std::string_view what, const beast::error_code& ec) {
  return Error::format("net: websocket {}: {}", what, ec.message());
}

// One queued send or close.
struct Out {
  WebSocket::Kind kind = WebSocket::Kind::Text;
  std::string data;
  bool is_close = false;
  bws::close_reason reason;
  enum State { Queued, Sending, Done } state = Queued;
  std::optional<Error> err;
  bool last = false;  // its sender waits for this one: only its end wakes the sender
};

// True when the comma-separated header values hold token (any case).
bool has_token(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.values(name)) {
    for (const auto& item : str::split(v, ',')) {
      if (str::iequals(str::trim(item), token)) return true;
    }
  }
  return false;
}

bool valid_key(std::string_view k) {
  // 16 bytes in base64: 22 characters and "==".
  if (k.size() != 24 || !k.ends_with("==")) return false;
  for (char c : k.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

struct WebSocket::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::shared_ptr<ssl::context> tls;  // may be shared with other dials
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  std::unique_ptr<LocalWs> local;
  size_t read_limit = kReadLimit;
  std::thread io;
  std::string subprotocol;
  Context::Callback on_end;  // an accepted connection ends with its request's context

  mutable std::mutex mu;
  std::condition_variable cv;
  // Read ahead: messages waiting for read(). Reading goes on at once while there is room, so
  // that a reader taking one wakes no one.
  static constexpr size_t kReadAhead = 32;
  static constexpr size_t kReadAheadBytes = 1 << 20;
  std::deque<Message> inbox;
  size_t inbox_bytes = 0;
  bool paused = false;  // [mu] reading stopped with the inbox full; read() starts it again
  std::optional<Error> read_err;   // reads end with this
  std::optional<Error> write_err;  // sends end with this
  int close_code = 0;
  std::string close_reason;
  std::deque<std::shared_ptr<Out>> outq;
  int readers_waiting = 0;                         // [mu] read() calls in their wait
  std::shared_ptr<const WebSocket::BinaryHook> hook;  // [mu]
  std::mutex hook_mu;  // held by a call of the hook, so that ending it waits for the call

  // Touched on the io thread only.
  beast::flat_buffer rbuf;
  bool reading = false;
  bool writing = false;
  bool torn = false;
  bool corked = false;  // messages queued together leave in as few segments as they fit

  template <class F>
  void with(F&& f) {
    if (secure) {
      f(*secure);
    } else if (local) {
      f(*local);
    } else {
      f(*plain);
    }
  }

  void set_options() {
    with([this](auto& s) {
      s.read_message_max(read_limit);
      s.auto_fragment(false);
    });
  }

  void start_thread() {
    io = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // A handler never throws; should one, the loop goes on for the others.
        }
      }
    });
  }

  // Called with mu held, after the peer's close frame came.
  void note_close() {
    with([&](auto& s) {
      auto r = s.reason();
      close_code = r.code == bws::close_code::none ? 1005 : int(r.code);
      close_reason = std::string(r.reason.data(), r.reason.size());
    });
  }

  void start_read() {
    if (reading || torn) return;
    {
      std::lock_guard lk(mu);
      if (read_err) return;
      if (inbox.size() >= kReadAhead || inbox_bytes >= kReadAheadBytes) {
        paused = true;
        return;
      }
    }
    reading = true;
    with([&](auto& s) { s.async_read(rbuf, [this](beast::error_code ec, size_t) { on_read(ec); }); });
  }

  void on_read(beast::error_code ec) {
    reading = false;
    std::shared_ptr<const WebSocket::BinaryHook> h;
    {
      std::lock_guard lk(mu);
      bool binary = false;
      if (!ec) with([&](auto& s) { binary = !s.got_text(); });
      // Only when the reader has taken everything before this message: order is kept.
      if (binary && hook && readers_waiting > 0 && inbox.empty()) {
        h = hook;
      } else {
        on_read_locked(ec);
        cv.notify_all();
      }
    }
    if (h) {
      std::string data = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      bool taken;
      {
        std::lock_guard hl(hook_mu);
        taken = (*h)(data);
      }
      if (!taken) {
        std::lock_guard lk(mu);
        inbox_bytes += data.size();
        inbox.push_back(Message{WebSocket::Kind::Binary, std::move(data)});
        cv.notify_all();
      }
    }
    if (!ec) start_read();
  }

  void on_read_locked(beast::error_code ec) {
    if (!ec) {
      Message m;
      with([&](auto& s) { m.kind = s.got_text() ? Kind::Text : Kind::Binary; });
      m.data = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
    } else if (!read_err) {
      if (ec == bws::error::closed) {
        note_close();
        read_err = Error::with_text(fmt::format("net: websocket closed by the peer ({})", close_code), ErrWsClosed);
      } else if (ec == bws::error::message_too_big) {
        read_err = ErrWsTooLarge;
      } else {
        read_err = ec_error("read", ec);
      }
      if (!write_err) write_err = ErrWsClosed;
    }
  }

  // Holds the socket's segments back while a run of queued messages is written, so that an
  // answer's head, body and end reach the peer together: one wake-up there, not one each.
  void cork(bool on) {
    if (corked == on || local) return;
    corked = on;
    int v = on ? 1 : 0;
    with([&](auto& s) {
      ::setsockopt(beast::get_lowest_layer(s).native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    });
  }

  void pump() {
    if (writing || torn) return;
    std::shared_ptr<Out> o;
    bool more = false;
    {
      std::lock_guard lk(mu);
      while (!outq.empty()) {
        auto next = std::move(outq.front());
        outq.pop_front();
        if (next->state != Out::Queued) continue;  // given up by its caller
        if (write_err) {
          next->state = Out::Done;
          next->err = *write_err;
          cv.notify_all();
          continue;
        }
        o = std::move(next);
        o->state = Out::Sending;
        break;
      }
      for (const auto& q : outq) more = more || q->state == Out::Queued;
    }
    if (!o) return cork(false);
    writing = true;
    if (o->is_close) {
      cork(false);
      with([&](auto& s) { s.async_close(o->reason, [this, o](beast::error_code ec) { on_closed(o, ec); }); });
      return;
    }
    if (more) cork(true);
    with([&](auto& s) {
      s.text(o->kind == Kind::Text);
      s.async_write(asio::buffer(o->data), [this, o](beast::error_code ec, size_t) { on_written(o, ec); });
    });
    // The last of the run is in the socket (or waits there for room): the rest goes out now.
    if (!more) cork(false);
  }

  void on_written(const std::shared_ptr<Out>& o, beast::error_code ec) {
    writing = false;
    {
      std::lock_guard lk(mu);
      o->state = Out::Done;
      if (ec) {
        if (!write_err) write_err = ec_error("write", ec);
        o->err = *write_err;
      }
      if (o->last || ec) cv.notify_all();
    }
    pump();
  }

  void on_closed(const std::shared_ptr<Out>& o, beast::error_code ec) {
    writing = false;
    {
      std::lock_guard lk(mu);
      o->state = Out::Done;
      if (ec) {
        o->err = ec_error("close", ec);
      } else {
        note_close();
      }
      if (!write_err) write_err = ErrWsClosed;
      if (!read_err) read_err = ErrWsClosed;
      cv.notify_all();
    }
    teardown();
  }

  // Closes the socket: every pending operation completes with a failure.
  void teardown() {
    if (torn) return;
    torn = true;
    beast::error_code ec;
    with([&](auto& s) {
      auto& sock = beast::get_lowest_layer(s);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
    std::lock_guard lk(mu);
    for (auto& o : outq) {
      if (o->state == Out::Queued) {
        o->state = Out::Done;
        o->err = ErrWsClosed;
      }
    }
    outq.clear();
    cv.notify_all();
  }

  // From any thread; never blocks long (also run from a context's callback).
  void drop() {
    {
      std::lock_guard lk(mu);
      if (!read_err) read_err = ErrWsClosed;
      if (!write_err) write_err = ErrWsClosed;
      cv.notify_all();
    }
    asio::post(ioc, [this] { teardown(); });
  }

  ~Impl() { finish(); }

  void finish() {
    on_end.reset();
    drop();
    work.reset();
    if (io.joinable()) io.join();
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<WebSocket::Message> WebSocket::read(const Context& ctx) {
  auto* p = impl_.get();
  auto cb = ctx.on_done([p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  p->readers_waiting++;
  p->cv.wait(lk, [&] { return !p->inbox.empty() || p->read_err || ctx.done(); });
  p->readers_waiting--;
  if (!p->inbox.empty()) {
    Message m = std::move(p->inbox.front());
    p->inbox.pop_front();
    p->inbox_bytes -= m.data.size();
    bool resume = std::exchange(p->paused, false);
    lk.unlock();
    if (resume) asio::post(p->ioc, [p] { p->start_read(); });
    return m;
  }
  if (p->read_err) return fail(*p->read_err);
  return fail(*ctx.err());
}

Status WebSocket::send(Kind kind, std::string_view data, const Context& ctx) { return send_all(kind, &data, 1, ctx); }

Status WebSocket::send_binaries(const std::vector<std::string>& data, const Context& ctx) {
  std::vector<std::string_view> views(data.begin(), data.end());
  return send_all(Kind::Binary, views.data(), views.size(), ctx);
}

Status WebSocket::send_all(Kind kind, const std::string_view* data, size_t n, const Context& ctx) {
  if (n == 0) return {};
  auto* p = impl_.get();
  std::vector<std::shared_ptr<Out>> os(n);
  for (size_t i = 0; i < n; ++i) {
    os[i] = std::make_shared<Out>();
    os[i]->kind = kind;
    os[i]->data.assign(data[i]);
  }
  os.back()->last = true;
  {
    std::lock_guard lk(p->mu);
    if (p->write_err) return fail(*p->write_err);
    for (auto& o : os) p->outq.push_back(o);
  }
  asio::post(p->ioc, [p] { p->pump(); });
  auto cb = ctx.on_done([p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  // The writer takes them in order: the last one done means all are.
  p->cv.wait(lk, [&] { return os.back()->state == Out::Done || ctx.done(); });
  for (auto& o : os) {
    if (o->state == Out::Done) {
      if (o->err) return fail(*o->err);
      continue;
    }
    for (auto& rest : os) {
      if (rest->state == Out::Queued) rest->state = Out::Done;  // never begun: the writer skips it
    }
    return fail(*ctx.err());
  }
  return {};
}

Status WebSocket::send_text(std::string_view data, const Context& ctx) { return send(Kind::Text, data, ctx); }
Status WebSocket::send_binary(std::string_view data, const Context& ctx) { return send(Kind::Binary, data, ctx); }

Status WebSocket::close(uint16_t code, std::string_view reason) { return close(code, reason, kCloseWait); }

Status WebSocket::close(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  auto* p = impl_.get();
  auto o = std::make_shared<Out>();
  o->is_close = true;
  // A close frame holds at most 123 bytes of reason.
  o->reason = bws::close_reason(bws::close_code(code), reason.substr(0, 123));
  Status result;
  {
    std::unique_lock lk(p->mu);
    if (p->write_err) {
      result = fail(*p->write_err);
    } else {
      p->outq.push_back(o);
      lk.unlock();
      asio::post(p->ioc, [p] { p->pump(); });
      lk.lock();
      if (!p->cv.wait_for(lk, wait, [&] { return o->state == Out::Done; })) {
        result = fail("net: websocket close: the peer did not answer");
      } else if (o->err) {
        result = fail(*o->err);
      }
    }
  }
  p->drop();
  return result;
}

void WebSocket::drop() { impl_->drop(); }

void WebSocket::set_binary_hook(BinaryHook hook) {
  auto* p = impl_.get();
  {
    std::lock_guard lk(p->mu);
    p->hook = hook ? std::make_shared<const BinaryHook>(std::move(hook)) : nullptr;
  }
  std::lock_guard hl(p->hook_mu);  // a call under way ends before this returns
}

int WebSocket::close_code() const {
  std::lock_guard lk(impl_->mu);
  return impl_->close_code;
}

std::string WebSocket::close_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->close_reason;
}

const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }

// ---- dialling

struct TlsRoots::Impl {
  std::mutex mu;
  std::shared_ptr<ssl::context> ctx;  // [mu] made by the first dial that needs it
};

TlsRoots::TlsRoots() : impl_(std::make_unique<Impl>()) {}
TlsRoots::~TlsRoots() = default;

namespace {

using Steady = std::chrono::steady_clock;

Result<std::shared_ptr<ssl::context>> client_context() {
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR point elsewhere when set.
    c->set_default_verify_paths();
    return c;
  } catch (const std::exception& e) {
    return failf("net: websocket dial: {}", e.what());
  }
}

Result<std::shared_ptr<ssl::context>> client_context(TlsRoots* roots) {
  if (!roots) return client_context();
  auto& r = roots->impl();
  std::lock_guard lk(r.mu);
  if (!r.ctx) r.ctx = TRY(client_context());
  return r.ctx;
}

#if !TOLVO_TSAN
// One lookup glibc runs on its own helper. A dial that gives up leaves it to finish there and
// a later lookup frees it, so no caller ever waits for a name server that does not answer.
struct Lookup {
  std::string name, service;
  addrinfo hints{};
  gaicb cb{};
};

std::mutex left_mu;
// Never destroyed: a lookup still running at exit writes into it.
std::vector<std::unique_ptr<Lookup>>& left_lookups() {
  static auto* left = new std::vector<std::unique_ptr<Lookup>>();
  return *left;
}

void free_finished_lookups() {
  std::lock_guard lk(left_mu);
  std::erase_if(left_lookups(), [](const std::unique_ptr<Lookup>& l) {
    if (gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
    return true;
  });
}
#endif

// The addresses of host, looked up without blocking the caller past ctx or until. Slices of
// 50 ms bound how late an ended context is seen; they run only while a name server is asked.
Result<std::vector<tcp::endpoint>> look_up(const std::string& host, const std::string& port,
                                           [[maybe_unused]] const Context& ctx,
                                           [[maybe_unused]] Steady::time_point until) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long n = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (perr != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      return failf("net: websocket lookup: bad port {}", port);
    }
    return std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<unsigned short>(n))};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
#if TOLVO_TSAN
  // ThreadSanitizer cannot follow the helper glibc starts for itself: these builds look names
  // up on the caller's thread, where an ended context no longer cuts a lookup short.
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
#else
  free_finished_lookups();
  auto l = std::make_unique<Lookup>();
  l->name = host;
  l->service = port;
  l->hints = hints;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_service = l->service.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return failf("net: websocket lookup: {}", gai_strerror(rc));
  }
  int rc;
  while ((rc = gai_error(&l->cb)) == EAI_INPROGRESS) {
    auto now = Steady::now();
    if (ctx.done() || now >= until) {
      if (gai_cancel(&l->cb) != EAI_CANCELED) {
        std::lock_guard lk(left_mu);
        left_lookups().push_back(std::move(l));
      }
      if (ctx.done()) return fail(*ctx.err());
      return fail("net: websocket dial: timed out");
    }
    auto slice = std::min<Steady::duration>(until - now, std::chrono::milliseconds(50));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const gaicb* wait[1] = {&l->cb};
    std::ignore = gai_suspend(wait, 1, &ts);  // done, timed out or interrupted: the loop looks again
  }
  addrinfo* found = l->cb.ar_result;
#endif
  if (rc != 0) return failf("net: websocket lookup: {}", rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<tcp::endpoint> eps;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    eps.push_back(ep);
  }
  freeaddrinfo(found);
  if (eps.empty()) return failf("net: websocket lookup: {} has no address", host);
  return eps;
}

struct DialOp {
  explicit DialOp(asio::io_context& ioc) : timer(ioc) {}
  std::string host, port, host_header, target, unix_path;
  std::vector<tcp::endpoint> eps;
  asio::steady_timer timer;
  bws::response_type res;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> abort_reason;  // io thread only
};

void dial_finish(const std::shared_ptr<DialOp>& op, std::optional<Error> err) {
  op->timer.cancel();
  if (err && op->abort_reason) err = *op->abort_reason;
  std::lock_guard lk(op->mu);
  if (op->done) return;
  op->done = true;
  op->err = std::move(err);
  op->cv.notify_all();
}

template <class S>
void dial_upgrade(S& s, const std::shared_ptr<DialOp>& op) {
  s.async_handshake(op->res, op->host_header, op->target, [op](beast::error_code ec) {
    if (ec) return dial_finish(op, ec_error("upgrade", ec));
    // We offered none, so the server may name none.
    if (op->res.count(beast::http::field::sec_websocket_protocol) != 0) {
      return dial_finish(op, Error("net: websocket upgrade: the server named a subprotocol that was not offered"));
    }
    dial_finish(op, std::nullopt);
  });
}

template <class S>
void dial_start_tcp(S& s, const std::shared_ptr<DialOp>& op);

template <class S>
void dial_start(S& s, const std::shared_ptr<DialOp>& op) {
  if constexpr (std::is_same_v<S, LocalWs>) {
    asio::local::stream_protocol::endpoint ep(op->unix_path);
    beast::get_lowest_layer(s).async_connect(ep, [&s, op](beast::error_code ec) {
      if (ec) return dial_finish(op, ec_error("connect", ec));
      dial_upgrade(s, op);
    });
    return;
  } else {
    dial_start_tcp(s, op);
  }
}

template <class S>
void dial_start_tcp(S& s, const std::shared_ptr<DialOp>& op) {
  asio::async_connect(beast::get_lowest_layer(s), op->eps, [&s, op](beast::error_code ec, const tcp::endpoint&) {
    if (ec) return dial_finish(op, ec_error("connect", ec));
    // Small messages in a row (an answer's head, body and end) must not wait for an ACK.
    beast::get_lowest_layer(s).set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<S, TlsWs>) {
      SSL* ssl = s.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      beast::error_code aec;
      asio::ip::make_address(op->host, aec);
      bool is_ip = !aec;
      int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, op->host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, op->host.c_str(), op->host.size());
      // Server names are sent for names only, never for addresses.
      if (ok == 1 && !is_ip) ok = int(SSL_set_tlsext_host_name(ssl, op->host.c_str()));
      if (ok != 1) return dial_finish(op, Error("net: websocket tls: cannot set the host name"));
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      s.next_layer().set_verify_mode(ssl::verify_peer);
      s.next_layer().async_handshake(ssl::stream_base::client, [&s, op](beast::error_code ec) {
        if (ec) return dial_finish(op, ec_error("tls", ec));
        dial_upgrade(s, op);
      });
    } else {
      dial_upgrade(s, op);
    }
  });
}

}  // namespace

Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Context& ctx) { return dial(url, ctx, {}); }

Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Context& ctx, const DialOptions& opt) {
  auto until = Steady::now() + WebSocket::kDialTimeout;
  auto u = boost::urls::parse_uri(url);
  if (!u) return failf("net: websocket dial: bad url");
  bool tls = u->scheme() == "wss";
  if (!tls && u->scheme() != "ws") return failf("net: websocket dial: the url is not ws or wss");
  if (u->host_address().empty()) return failf("net: websocket dial: the url has no host");
  if (tls && !opt.unix_socket.empty()) return failf("net: websocket dial: no TLS over a unix socket");

  std::string host = u->host_address();
  std::string port = u->has_port() ? std::string(u->port()) : (tls ? "443" : "80");
  // The name first: a relay that cannot be found costs neither the roots nor an io loop.
  std::vector<tcp::endpoint> eps;
  if (opt.unix_socket.empty()) eps = TRY(look_up(host, port, ctx, until));

  auto impl = std::make_unique<WebSocket::Impl>();
  auto op = std::make_shared<DialOp>(impl->ioc);
  op->host = std::move(host);
  op->port = std::move(port);
  op->eps = std::move(eps);
  op->host_header = std::string(u->encoded_host_and_port());
  op->target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) op->target += "?" + std::string(u->encoded_query());
  op->unix_path = opt.unix_socket;
  impl->read_limit = opt.read_limit;

  try {
    if (!opt.unix_socket.empty()) {
      impl->local = std::make_unique<LocalWs>(impl->ioc);
    } else if (tls) {
      impl->tls = TRY(client_context(opt.tls.get()));
      impl->secure = std::make_unique<TlsWs>(impl->ioc, *impl->tls);
    } else {
      impl->plain = std::make_unique<PlainWs>(impl->ioc);
    }
  } catch (const std::exception& e) {
    return failf("net: websocket dial: {}", e.what());
  }
  impl->set_options();
  impl->start_thread();
  auto* p = impl.get();

  auto abort = [p, op](Error why) {
    asio::post(p->ioc, [p, op, why] {
      {
        std::lock_guard lk(op->mu);
        if (op->done) return;
      }
      op->abort_reason = why;
      beast::error_code ec;
      p->with([&](auto& s) { beast::get_lowest_layer(s).close(ec); });
    });
  };
  asio::post(p->ioc, [p, op, abort, until] {
    op->timer.expires_at(until);
    op->timer.async_wait([abort](beast::error_code ec) {
      if (!ec) abort(Error("net: websocket dial: timed out"));
    });
    p->with([&](auto& s) { dial_start(s, op); });
  });
  {
    auto cb = ctx.on_done([abort, ctx] { abort(ctx.err().value_or(ErrCanceled)); });
    std::unique_lock lk(op->mu);
    op->cv.wait(lk, [&] { return op->done; });
  }
  if (op->err) return fail(*op->err);  // impl's end joins the io thread
  asio::post(p->ioc, [p] { p->start_read(); });
  return std::make_unique<WebSocket>(std::move(impl));
}

// ---- accepting

Result<std::unique_ptr<WebSocket>> accept(ResponseWriter& w, Request& r, std::string_view subprotocol) {
  auto refuse = [&](int status, std::string_view text) -> std::unexpected<Error> {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(status);
    w.write(std::string(text) + "\n");
    return fail(Error::format("net: websocket accept: {}", str::lower(text)));
  };
  if (r.method != "GET" || r.version != 11) return refuse(400, "A WebSocket upgrade is an HTTP/1.1 GET.");
  if (!has_token(r.headers, "Upgrade", "websocket") || !has_token(r.headers, "Connection", "upgrade")) {
    w.header().set("Upgrade", "websocket");
    return refuse(426, "This address takes WebSocket upgrades only.");
  }
  if (r.headers.value("Sec-WebSocket-Version") != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    return refuse(426, "Only WebSocket version 13 is spoken here.");
  }
  if (!valid_key(r.headers.value("Sec-WebSocket-Key"))) return refuse(400, "The WebSocket key is missing or bad.");
  if (r.headers.has("Transfer-Encoding") || (r.headers.has("Content-Length") && r.headers.value("Content-Length") != "0")) {
    return refuse(400, "A WebSocket upgrade carries no body.");
  }
  // A page of another site must not open a connection on the user's behalf.
  if (auto origin = r.headers.get("Origin")) {
    auto ou = boost::urls::parse_uri(*origin);
    if (!ou || !str::iequals(ou->encoded_host_and_port(), r.host)) {
      return refuse(403, "Cross-origin WebSocket requests are not allowed.");
    }
  }
  bool offered = false;
  if (!subprotocol.empty()) {
    for (const auto& v : r.headers.values("Sec-WebSocket-Protocol")) {
      for (const auto& item : str::split(v, ',')) offered = offered || str::trim(item) == subprotocol;
    }
  }

  auto c = w.take_over();
  if (!c) return fail("net: websocket accept: the connection cannot be taken over");
  auto impl = std::make_unique<WebSocket::Impl>();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(c->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  impl->plain = std::make_unique<PlainWs>(impl->ioc);
  impl->plain->next_layer().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), c->fd, ec);
  if (ec) return fail(ec_error("accept", ec));
  c->fd = -1;  // the socket owns it now
  impl->set_options();
  std::string chosen = offered ? std::string(subprotocol) : std::string();
  impl->subprotocol = chosen;
  impl->plain->set_option(bws::stream_base::decorator([chosen](bws::response_type& res) {
    res.set(beast::http::field::server, "tolvo");
    if (!chosen.empty()) res.set(beast::http::field::sec_websocket_protocol, chosen);
  }));

  // The request as it came, then what the client sent after it, so no byte is lost.
  std::string raw = "GET " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers.all()) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  raw += c->buffered;
  try {
    impl->plain->accept(asio::buffer(raw), ec);
  } catch (const std::exception& e) {
    return failf("net: websocket accept: {}", e.what());
  }
  if (ec) return fail(ec_error("accept", ec));

  auto* p = impl.get();
  impl->start_thread();
  impl->on_end = r.ctx.on_done([p] { p->drop(); });
  asio::post(p->ioc, [p] { p->start_read(); });
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace tolvo::net
