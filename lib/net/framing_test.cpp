// Request framing and bodies: what the server refuses before a handler runs, and bodies read
// only when the handler asks.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "lib/net/server.hpp"
#include "lib/net/testing/testutil.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

const std::string kNext = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(Framing, AmbiguousFramingsAreRefusedAndCloseTheConnection) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write(r.body.read_all().value_or("?"));
  });
  // Each head is followed by bytes that a server misreading the framing would take for a
  // second request.
  const std::string body = std::to_string(kNext.size()) + "\r\n" + kNext + "\r\n0\r\n\r\n";
  const std::string sized = kNext;  // for the cases framed by a length
  const struct {
    std::string head;
    int status;
    bool by_length = false;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nHost: u\r\nContent-Length: " + std::to_string(kNext.size()) + "\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConn conn(ts.port);
    ASSERT_TRUE(conn.send(c.head + (c.by_length ? sized : body) + kNext));
    auto a = conn.read_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(conn.closed_within(2000ms));
    EXPECT_EQ(conn.buffer().find("HTTP/1.1"), std::string::npos) << "a second answer came";
  }
  EXPECT_EQ(calls.load(), 0);

  // The one framing that is fine still serves, and keeps the connection.
  RawConn ok(ts.port);
  ASSERT_TRUE(ok.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n" + get("/2")));
  EXPECT_EQ(ok.read_answer().body, "a");
  EXPECT_EQ(ok.read_answer().status, 200);
  EXPECT_EQ(calls.load(), 2);
}

size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Sends a chunked body of total bytes, stopping early when an answer comes; returns it.
Answer stream_body(int port, const std::string& path, size_t total, size_t* sent_out = nullptr) {
  RawConn c(port);
  std::string chunk(64 << 10, 'z');
  std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  size_t sent = 0;
  bool ok = c.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  while (ok && sent < total) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) break;  // the answer is in: it came without the body
    ok = c.send(framed);
    if (ok) sent += chunk.size();
  }
  if (ok && sent >= total) ok = c.send("0\r\n\r\n");
  if (sent_out) *sent_out = sent;
  return c.read_answer();
}

TEST(Bodies, RefusedWithoutReadingHoldsNoMemory) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.write_header(401);
    w.write("no");
  });
  size_t before = rss_bytes();
  std::vector<std::future<std::pair<Answer, size_t>>> conns;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(std::async(std::launch::async, [&] {
      size_t sent = 0;
      auto a = stream_body(ts.port, "/api/push", 68u << 20, &sent);
      return std::pair{a, sent};
    }));
  }
  for (auto& f : conns) {
    auto [a, sent] = f.get();
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_LT(sent, 68u << 20) << "the server took the whole body";
  }
  EXPECT_LT(rss_bytes(), before + (24u << 20)) << "before " << before;
}

TEST(Bodies, LimitsAreTheHandlersAndTheServers) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        auto b = r.path == "/upload" ? r.body.read_all(8 << 20) : r.body.read_all();
        if (!b) {
          EXPECT_TRUE(b.error().is(ErrBodyTooLarge) || b.error().is(ErrBodyBusy)) << b.error().message();
          w.write("ignored");  // the server answered already
          return;
        }
        w.write(std::to_string(b->size()));
      },
      [] {
        ServerOptions o;
        o.max_body_bytes_held = 6 << 20;
        return o;
      }());
  const struct {
    std::string path;
    size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"/plain", 1 << 20, 200, std::to_string(1 << 20)},   // the default limit, just
      {"/plain", (1 << 20) + 1, 413, "413 Request Entity Too Large\n"},
      {"/upload", 5 << 20, 200, std::to_string(5 << 20)},  // the handler's own limit
      {"/upload", 7 << 20, 503, "503 Service Unavailable\n"},  // past what the server holds at once
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    RawConn conn(ts.port);
    ASSERT_TRUE(conn.send(fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", c.path, c.size)));
    std::string data(c.size, 'b');
    std::thread sender([&] { std::ignore = conn.send(data); });
    auto a = conn.read_answer();
    sender.join();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // A client waiting to send a length past the limit is refused instead of invited.
  RawConn early(ts.port);
  ASSERT_TRUE(early.send("POST /plain HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(early.read_answer().status, 413);
}

TEST(Bodies, UnreadBodiesKeepOnlySmallConnections) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write(r.path);
  });
  // A small unread rest is dropped and the connection goes on.
  RawConn small(ts.port);
  ASSERT_TRUE(small.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n"));
  auto first = small.read_answer();
  EXPECT_EQ(first.body, "/a");
  EXPECT_EQ(first.header("connection"), "");
  ASSERT_TRUE(small.send("hello" + get("/c")));
  EXPECT_EQ(small.read_answer().body, "/c");
  EXPECT_EQ(calls.load(), 2);

  // A large one closes after the answer, which still arrives whole.
  RawConn large(ts.port);
  ASSERT_TRUE(large.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'x')));
  auto a = large.read_answer();
  EXPECT_EQ(a.body, "/big");
  EXPECT_EQ(a.header("connection"), "close");
  EXPECT_TRUE(large.closed_within(2000ms));
}

TEST(Bodies, StalledBodyEndsWith408AndOthersStayFast) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/quick") return w.write("quick"), void();
        auto b = r.body.read_all();
        if (b) w.write(*b);
      },
      [] {
        ServerOptions o;
        o.body_idle_timeout = 2000ms;
        return o;
      }());
  // More stalled bodies than there are workers at the start.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(std::make_unique<RawConn>(ts.port));
    ASSERT_TRUE(stalled.back()->send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  }
  auto t0 = Clock::now();
  RawConn quick(ts.port);
  ASSERT_TRUE(quick.send(get("/quick")));
  EXPECT_EQ(quick.read_answer().body, "quick");
  EXPECT_LT(Clock::now() - t0, 1000ms) << "the quick call waited for the stalled bodies";
  for (auto& c : stalled) {
    auto a = c->read_answer();
    EXPECT_EQ(a.status, 408);
    EXPECT_TRUE(c->closed_within(2000ms));
  }
  EXPECT_LT(Clock::now() - t0, 5s);
  // A body that keeps coming, however slowly, is read whole.
  RawConn trickle(ts.port);
  ASSERT_TRUE(trickle.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n"));
  for (char ch : std::string("wxyz")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(trickle.send(std::string(1, ch)));
  }
  EXPECT_EQ(trickle.read_answer().body, "wxyz");
}

}  // namespace
}  // namespace tolvo::net
