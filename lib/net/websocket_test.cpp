#include "lib/net/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "lib/net/testing/testutil.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

std::string ws_url(const TestServer& ts, std::string_view path = "/ws") {
  return "ws://127.0.0.1:" + std::to_string(ts.port) + std::string(path);
}

// Echoes every message back in its kind; "close:<code>:<reason>" closes with them.
Handler echo(std::string subprotocol = "") {
  return [subprotocol](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r, subprotocol);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->read(r.ctx);
      if (!m) return;
      if (m->data.starts_with("close:")) {
        auto rest = m->data.substr(6);
        auto colon = rest.find(':');
        std::ignore = (*ws)->close(uint16_t(std::stoi(rest.substr(0, colon))), rest.substr(colon + 1));
        return;
      }
      auto st = m->kind == WebSocket::Kind::Text ? (*ws)->send_text(m->data) : (*ws)->send_binary(m->data);
      if (!st) return;
    }
  };
}

TEST(WebSocket, EchoesTextAndBinaryInOrder) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "");
  std::string bin("\x01\x00\xff", 3);
  ASSERT_TRUE((*ws)->send_text("{\"t\":\"hello\"}"));
  ASSERT_TRUE((*ws)->send_binary(bin));
  ASSERT_TRUE((*ws)->send_text(""));
  auto a = (*ws)->read(Context::background());
  auto b = (*ws)->read(Context::background());
  auto c = (*ws)->read(Context::background());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->kind, WebSocket::Kind::Text);
  EXPECT_EQ(a->data, "{\"t\":\"hello\"}");
  EXPECT_EQ(b->kind, WebSocket::Kind::Binary);
  EXPECT_EQ(b->data, bin);
  EXPECT_EQ(c->data, "");
}

TEST(WebSocket, SendsFromManyThreadsStayWhole) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts_;
  for (int t = 0; t < kThreads; ++t) {
    ts_.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*ws)->send_binary(std::string(3000 + i, char('a' + t))));
    });
  }
  std::map<char, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(5)));
    ASSERT_TRUE(m) << m.error().message();
    char who = m->data[0];
    EXPECT_EQ(m->data, std::string(3000 + next[who], who));  // whole, and in each sender's order
    ++next[who];
  }
  for (auto& t : ts_) t.join();
}

TEST(WebSocket, AReaderThatFallsBehindGetsEveryMessageInOrder) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  // Far more than is read ahead, so reading stops and starts again on the way.
  constexpr int kCount = 200;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE((*ws)->send_binary(std::to_string(i) + std::string(64 << 10, 'x')));
    EXPECT_TRUE((*ws)->send_text("close:4000:done"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kCount; ++i) {
    auto m = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(10)));
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    ASSERT_EQ(m->data.substr(0, m->data.size() - (64 << 10)), std::to_string(i));
  }
  auto end = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(10)));
  ASSERT_FALSE(end);
  EXPECT_EQ((*ws)->close_code(), 4000);
  sender.join();
}

// Binary messages taken on the I/O thread by the hook keep their place among the text
// messages the reader handles: a binary after a text waits until the reader has done with it.
// A message the hook declines goes to read() in its place.
TEST(WebSocket, BinaryHookKeepsTheOrderWithTheReader) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  std::mutex mu;
  std::vector<std::string> seen;  // in the order the two sides handled them
  std::atomic<int> hooked{0};
  (*ws)->set_binary_hook([&](std::string_view m) {
    if (m.starts_with("no")) return false;
    std::lock_guard l(mu);
    seen.emplace_back(m);
    hooked++;
    return true;
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) sent.push_back((i % 5 == 0 ? "t" : i % 7 == 0 ? "no" : "b") + std::to_string(i));
  std::thread sender([&] {
    for (const auto& s : sent) {
      EXPECT_TRUE(s[0] == 't' ? (*ws)->send_text(s) : (*ws)->send_binary(s));
      if (s.size() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // some come one by one
    }
    EXPECT_TRUE((*ws)->send_text("end"));
  });
  for (;;) {
    auto m = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(10)));
    ASSERT_TRUE(m) << m.error().message();
    if (m->data == "end") break;
    if (m->data[0] == 't') std::this_thread::sleep_for(std::chrono::milliseconds(3));  // its work, while more comes
    std::lock_guard l(mu);
    seen.push_back(m->data);
  }
  sender.join();
  EXPECT_EQ(seen, sent);
  EXPECT_GT(hooked.load(), 0);
  (*ws)->set_binary_hook({});
  ASSERT_TRUE((*ws)->send_binary("after"));
  auto m = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(5)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}

TEST(WebSocket, CloseCodeAndReasonFromThePeer) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->send_text("close:1008:bad hello"));
  auto m = (*ws)->read(Context::background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrWsClosed)) << m.error().message();
  EXPECT_EQ((*ws)->close_code(), 1008);
  EXPECT_EQ((*ws)->close_reason(), "bad hello");
  EXPECT_FALSE((*ws)->send_text("after"));
}

TEST(WebSocket, OurCloseGetsThePeersAnswer) {
  std::promise<int> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    auto m = (*ws)->read(r.ctx);
    seen.set_value(m ? -1 : (*ws)->close_code());
  });
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  EXPECT_TRUE((*ws)->close(1000));
  EXPECT_EQ(seen.get_future().get(), 1000);
  EXPECT_EQ((*ws)->close_code(), 1000);  // the answer echoes the code
  EXPECT_FALSE((*ws)->read(Context::background()));
}

TEST(WebSocket, ReadLimitIsOneMebibyte) {
  std::promise<Error> server_saw;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->read(r.ctx);
      if (!m) return server_saw.set_value(m.error());
      if (!(*ws)->send_binary(std::to_string(m->data.size()))) return;
    }
  });
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  std::string limit(WebSocket::kReadLimit, 'x');
  ASSERT_TRUE((*ws)->send_binary(limit));
  auto m = (*ws)->read(Context::background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, std::to_string(WebSocket::kReadLimit));
  // One byte more ends the connection (the peer may see 1009 or a reset).
  std::ignore = (*ws)->send_binary(limit + "y");
  EXPECT_TRUE(server_saw.get_future().get().is(ErrWsTooLarge));
  EXPECT_FALSE((*ws)->read(Context::background()));
}

TEST(WebSocket, ClientRefusesAnAnswerOverTheLimit) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    std::ignore = (*ws)->send_binary(std::string(WebSocket::kReadLimit + 1, 'z'));
    std::ignore = (*ws)->read(r.ctx);
  });
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  auto m = (*ws)->read(Context::background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrWsTooLarge)) << m.error().message();

  // A dial may ask for a larger limit.
  auto big = dial(ws_url(ts), Context::background(), {.unix_socket = "", .read_limit = 2 * WebSocket::kReadLimit});
  ASSERT_TRUE(big);
  auto whole = (*big)->read(Context::background());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->data.size(), WebSocket::kReadLimit + 1);
  // A unix socket that nobody serves fails as a value.
  EXPECT_FALSE(dial("ws://localhost/", Context::background(), {.unix_socket = "/nonexistent/tolvo.sock"}));
}

TEST(WebSocket, ReadEndsWithItsContextAndTheConnectionGoesOn) {
  TestServer ts(echo());
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws);
  auto ctx = Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto t0 = Clock::now();
  auto m = (*ws)->read(ctx);
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrCanceled));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  ASSERT_TRUE((*ws)->send_text("still here"));
  auto again = (*ws)->read(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, "still here");
}

TEST(WebSocket, CloseOrDropFromAnotherThreadEndsABlockedRead) {
  TestServer ts(echo());
  for (bool drop : {true, false}) {
    auto ws = dial(ws_url(ts), Context::background());
    ASSERT_TRUE(ws);
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (drop) {
        (*ws)->drop();
      } else {
        EXPECT_TRUE((*ws)->close(1000));
      }
    });
    auto m = (*ws)->read(Context::background());
    ender.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrWsClosed)) << m.error().message();
    EXPECT_EQ((*ws)->close_code(), drop ? 0 : 1000);  // no close frame came after a drop
  }
}

TEST(WebSocket, SubprotocolIsNamedOnlyWhenOffered) {
  TestServer ts(echo("pelk-stream.v1"));
  // The client offers none, so the answer names none.
  auto ws = dial(ws_url(ts), Context::background());
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "");

  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/ws",
                         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Protocol: pelk-keyhash.abc, pelk-stream.v1\r\n")));
  auto a = c.read_answer(true);
  EXPECT_EQ(a.status, 101);
  EXPECT_EQ(a.header("sec-websocket-protocol"), "pelk-stream.v1");
  EXPECT_EQ(a.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(a.header("sec-websocket-extensions"), "");
}

TEST(WebSocket, BadUpgradesAreAnsweredByTheServer) {
  TestServer ts(echo());
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"no upgrade", get("/ws", "Sec-WebSocket-Version: 13\r\n" + key), 426},
      {"old version", get("/ws", up + "Sec-WebSocket-Version: 8\r\n" + key), 426},
      {"no key", get("/ws", up + "Sec-WebSocket-Version: 13\r\n"), 400},
      {"short key", get("/ws", up + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n"), 400},
      {"post", "POST /ws HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n" + up + "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       400},
      {"foreign origin", get("/ws", up + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: http://evil.example\r\n"), 403},
  };
  for (const auto& tc : cases) {
    RawConn c(ts.port);
    ASSERT_TRUE(c.send(tc.head));
    auto a = c.read_answer();
    EXPECT_EQ(a.status, tc.status) << tc.name;
  }
  // The same host as Host passes the origin check.
  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/ws", up + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: http://test\r\n")));
  EXPECT_EQ(c.read_answer(true).status, 101);
}

TEST(WebSocket, DialFailuresAreValues) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write_header(404); });
  struct Case {
    std::string url;
  } cases[] = {{"http://127.0.0.1:1/x"}, {"ws://"}, {ws_url(ts)}, {"ws://127.0.0.1:1/mac"}};
  for (const auto& tc : cases) {
    auto ws = dial(tc.url, Context::background());
    EXPECT_FALSE(ws) << tc.url;
  }
}

TEST(WebSocket, DialEndsWithItsContext) {
  // A server that takes the connection and never answers the upgrade.
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts([released](ResponseWriter& w, Request&) {
    auto c = w.take_over();
    released.wait_for(std::chrono::seconds(5));
  });
  auto ctx = Context::background().with_timeout(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  auto ws = dial(ws_url(ts), ctx);
  EXPECT_FALSE(ws);
  if (!ws) {
    EXPECT_TRUE(ws.error().is(ErrDeadline)) << ws.error().message();
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  release.set_value();
}

TEST(WebSocket, ServerShutdownEndsAnAcceptedSocket) {
  std::promise<void> up;
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    auto ws = accept(w, r);
    if (!ws) return;
    up.set_value();
    std::ignore = (*ws)->read(Context::background());  // ends only because the socket is dropped
  });
  auto ws = dial(ws_url(*ts), Context::background());
  ASSERT_TRUE(ws);
  up.get_future().wait();
  auto st = ts->server->shutdown(Context::background().with_timeout(std::chrono::seconds(3)));
  EXPECT_TRUE(st);
  auto m = (*ws)->read(Context::background().with_timeout(std::chrono::seconds(3)));
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().is(ErrDeadline));
}

}  // namespace
}  // namespace tolvo::net
