#include "internal/relay/replay.hpp"

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tolvo::relay {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kIdleMost = 16;  // kept-alive connections kept per port
constexpr size_t kPiece = 32 << 10;

asio::io_context& io() {
  static asio::io_context ctx;  // never run: every operation here is synchronous
  return ctx;
}

struct Pool {
  std::mutex mu;
  std::map<int, std::vector<std::unique_ptr<tcp::socket>>> idle;

  std::unique_ptr<tcp::socket> take(int port) {
    std::lock_guard l(mu);
    auto& v = idle[port];
    if (v.empty()) return nullptr;
    auto s = std::move(v.back());
    v.pop_back();
    return s;
  }
  void give(int port, std::unique_ptr<tcp::socket> s) {
    std::lock_guard l(mu);
    auto& v = idle[port];
    if (v.size() < kIdleMost) v.push_back(std::move(s));
  }
};

Result<std::unique_ptr<tcp::socket>> connect(int port) {
  auto s = std::make_unique<tcp::socket>(io());
  boost::system::error_code ec;
  s->connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return fail("relay: loopback connect: " + ec.message());
  s->set_option(tcp::no_delay(true), ec);
  return s;
}

// Ends blocking reads and writes on fd when the call's context ends.
Context::Callback cut_on_done(const Context& ctx, int fd) {
  return ctx.on_done([fd] { ::shutdown(fd, SHUT_RDWR); });
}

class Answer : public ReplayAnswer {
 public:
  Answer(std::shared_ptr<Pool> pool, int port, std::unique_ptr<tcp::socket> sock, Context ctx)
      : pool_(std::move(pool)), port_(port), sock_(std::move(sock)), ctx_(std::move(ctx)) {
    parser_.body_limit(boost::none);
    cut_ = cut_on_done(ctx_, sock_->native_handle());
  }
  ~Answer() override { cut_.reset(); }

  // False when nothing came back, so a stale kept-alive connection can be tried again.
  Status read_head(bool& nothing) {
    boost::system::error_code ec;
    bhttp::read_header(*sock_, buf_, parser_, ec);
    nothing = ec == bhttp::error::end_of_stream || (ec && buf_.size() == 0);
    if (ec) return fail("relay: loopback answer: " + ec.message());
    const auto& m = parser_.get();
    status_ = static_cast<int>(m.result_int());
    for (const auto& f : m) headers_.add(std::string(f.name_string()), std::string(f.value()));
    return {};
  }

  int status() const override { return status_; }
  const net::Headers& headers() const override { return headers_; }

  Result<size_t> read(std::string& out, size_t max) override {
    if (!sock_) return size_t{0};
    size_t got = 0;
    while (got == 0 && !parser_.is_done()) {
      size_t want = std::min(max, kPiece);
      size_t at = out.size();
      out.resize(at + want);
      parser_.get().body().data = out.data() + at;
      parser_.get().body().size = want;
      boost::system::error_code ec;
      bhttp::read_some(*sock_, buf_, parser_, ec);
      got = want - parser_.get().body().size;
      out.resize(at + got);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        cut_.reset();
        sock_.reset();
        if (ctx_.done()) return fail(*ctx_.err());
        return fail("relay: loopback body: " + ec.message());
      }
    }
    if (parser_.is_done()) finish();
    return got;
  }

 private:
  void finish() {
    cut_.reset();
    if (sock_ && parser_.get().keep_alive() && !ctx_.done()) pool_->give(port_, std::move(sock_));
    sock_.reset();
  }

  std::shared_ptr<Pool> pool_;
  int port_;
  std::unique_ptr<tcp::socket> sock_;
  Context ctx_;
  boost::beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  int status_ = 0;
  net::Headers headers_;
  Context::Callback cut_;
};

Status write_all(tcp::socket& s, std::string_view data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
  if (ec) return fail("relay: loopback write: " + ec.message());
  return {};
}

std::string head_of(const ReplayCall& c) {
  std::string h = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n";
  for (const auto& [k, v] : c.headers.all()) h += k + ": " + v + "\r\n";
  if (c.stream) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (!c.body.empty() || c.method == "POST") {
    h += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  }
  return h + "\r\n";
}

Status chunk(tcp::socket& s, std::string_view data) {
  if (data.empty()) return {};
  TRY_STATUS(write_all(s, fmt::format("{:x}\r\n", data.size())));
  TRY_STATUS(write_all(s, data));
  return write_all(s, "\r\n");
}

Status send_call(tcp::socket& s, ReplayCall& c) {
  TRY_STATUS(write_all(s, head_of(c)));
  if (!c.stream) return write_all(s, c.body);
  TRY_STATUS(chunk(s, c.body));
  std::string piece;
  for (;;) {
    piece.clear();
    size_t n = TRY(c.stream(piece, kPiece));
    if (n == 0) break;
    TRY_STATUS(chunk(s, piece));
  }
  return write_all(s, "0\r\n\r\n");
}

Result<std::unique_ptr<ReplayAnswer>> call(const std::shared_ptr<Pool>& pool, const Context& ctx, ReplayCall& c) {
  if (c.host != "127.0.0.1") return fail("relay: the loopback client calls 127.0.0.1 only");
  // A kept-alive connection the server has since closed fails at once; a call without a
  // stream can then be sent again on a new one.
  for (int round = 0; round < 2; ++round) {
    auto sock = pool->take(c.port);
    bool reused = sock != nullptr;
    if (!sock) sock = TRY(connect(c.port));
    bool again = reused && !c.stream && round == 0;
    Status sent;
    {
      auto cut = cut_on_done(ctx, sock->native_handle());
      sent = send_call(*sock, c);
    }
    if (ctx.done()) return fail(*ctx.err());
    if (!sent) {
      if (again) continue;
      return fail(sent.error());
    }
    auto a = std::make_unique<Answer>(pool, c.port, std::move(sock), ctx);
    bool nothing = false;
    if (auto s = a->read_head(nothing); !s) {
      if (ctx.done()) return fail(*ctx.err());
      if (again && nothing) continue;
      return fail(s.error());
    }
    return std::unique_ptr<ReplayAnswer>(std::move(a));
  }
  return fail("relay: loopback call failed");
}

}  // namespace

Replay loopback_replay() {
  auto pool = std::make_shared<Pool>();
  return [pool](const Context& ctx, ReplayCall c) { return call(pool, ctx, c); };
}

}  // namespace tolvo::relay
