#include "lib/net/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "lib/base/strings.hpp"
#include "lib/net/loopback.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

ServerOptions opts(const std::function<void(ServerOptions&)>& f) {
  ServerOptions o;
  f(o);
  return o;
}

TEST(Listener, AddressesAndErrors) {
  auto l = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_GT(l->port(), 0);
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(l->port()));

  auto again = Listener::listen("127.0.0.1:" + std::to_string(l->port()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "net: listen tcp 127.0.0.1:" + std::to_string(l->port()) + ": Address already in use");

  auto any = Listener::listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_TRUE(any->address() == "[::]:" + std::to_string(any->port()) ||
              any->address() == "0.0.0.0:" + std::to_string(any->port()))
      << any->address();
  RawConn c(any->port());  // every address includes loopback IPv4

  EXPECT_EQ(Listener::listen("8787").error().message(), "net: listen tcp 8787: missing port in address");
  l->close();
  EXPECT_EQ(l->port(), 0);
}

TEST(Server, KeepAliveAddressesAndPipelining) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.header().set("X-Note", "a\r\nX-Evil: 1");  // a value cannot add a header line
    w.write(r.method + " " + r.path + " " + r.raw_query + " " + r.host + " " + r.remote_addr + " " + r.local_addr);
  });
  RawConn c(ts.port);
  std::string peer = "127.0.0.1:" + std::to_string(c.local_port());
  std::string local = "127.0.0.1:" + std::to_string(ts.port);

  ASSERT_TRUE(c.send(get("/a%20b?x=1")));
  auto a1 = c.read_answer();
  ASSERT_TRUE(a1.ok);
  EXPECT_EQ(a1.status, 200);
  EXPECT_EQ(a1.body, "GET /a b x=1 test " + peer + " " + local);
  EXPECT_EQ(a1.header("content-length"), std::to_string(a1.body.size()));
  EXPECT_EQ(a1.header("transfer-encoding"), "");
  EXPECT_NE(a1.header("date"), "");
  EXPECT_EQ(a1.header("x-note"), "a  X-Evil: 1");
  EXPECT_EQ(a1.headers.count("x-evil"), 0u);

  // The second request on the same connection, then two sent in one piece.
  ASSERT_TRUE(c.send(get("/second")));
  auto a2 = c.read_answer();
  ASSERT_TRUE(a2.ok);
  EXPECT_EQ(a2.body, "GET /second  test " + peer + " " + local);
  ASSERT_TRUE(c.send(get("/p1") + get("/p2")));
  EXPECT_EQ(c.read_answer().body.substr(0, 7), "GET /p1");
  EXPECT_EQ(c.read_answer().body.substr(0, 7), "GET /p2");

  // "Connection: close" is honoured and answered.
  ASSERT_TRUE(c.send(get("/last", "Connection: close\r\n")));
  auto a3 = c.read_answer();
  EXPECT_EQ(a3.header("connection"), "close");
  EXPECT_TRUE(c.closed_within(2000ms));

  // HTTP/1.0 closes unless it asks to keep the connection.
  RawConn old(ts.port);
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_answer().status, 200);
  EXPECT_TRUE(old.closed_within(2000ms));
}

TEST(Server, RequestBodies) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        auto body = r.body.read_all();
        if (body) w.write(std::to_string(body->size()) + ":" + *body);
      },
      opts([](ServerOptions& o) { o.body_limit = 1000; }));
  RawConn c(ts.port);
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.read_answer().body, "5:hello");
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read_answer().body, "5:abcde");

  // A client that waits for the go-ahead gets it before sending its body.
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.read_answer();
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.send("xyz"));
  EXPECT_EQ(c.read_answer().body, "3:xyz");

  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n"));
  auto big = c.read_answer();
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(c.closed_within(2000ms));
}

TEST(Server, MalformedRequests) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls; w.write("x"); }, opts([](ServerOptions& o) { o.max_header_bytes = 1024; }));
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                                             // no Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},                               // broken escape
      {"NOT-HTTP\r\n\r\n", 400},                                                   //
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  for (auto& [raw, status] : cases) {
    SCOPED_TRACE(raw.substr(0, 30));
    RawConn c(ts.port);
    ASSERT_TRUE(c.send(raw));
    auto a = c.read_answer();
    EXPECT_EQ(a.status, status);
    EXPECT_TRUE(c.closed_within(2000ms));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, StreamArrivesInPieces) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  TestServer ts([released](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      w.write(std::string(100000, 'b'));  // larger than the buffer, never flushed
      return;
    }
    if (r.path == "/sized") {
      w.header().set("Content-Length", "20000");
      w.write(std::string(20000, 's'));
      return;
    }
    w.header().set("Content-Type", "text/event-stream");
    w.write("first");
    EXPECT_TRUE(w.flush());
    released.wait_for(std::chrono::seconds(5));
    w.write("second");
    w.flush();
  });
  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/events")));
  // The first piece is on the wire while the handler still waits.
  while (c.buffer().find("5\r\nfirst\r\n") == std::string::npos) ASSERT_TRUE(c.fill(3000ms)) << c.buffer();
  EXPECT_NE(str::lower(c.buffer()).find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.buffer().find("second"), std::string::npos);
  release->set_value();
  auto a = c.read_answer();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.chunks, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(a.header("content-type"), "text/event-stream");

  ASSERT_TRUE(c.send(get("/big")));
  auto big = c.read_answer();
  EXPECT_EQ(big.header("transfer-encoding"), "chunked");
  EXPECT_EQ(big.body, std::string(100000, 'b'));

  ASSERT_TRUE(c.send(get("/sized")));
  auto sized = c.read_answer();
  EXPECT_EQ(sized.header("content-length"), "20000");
  EXPECT_EQ(sized.header("transfer-encoding"), "");
  EXPECT_EQ(sized.body, std::string(20000, 's'));
}

TEST(Server, HeadSendsHeadersOnly) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      w.write("part");
      w.flush();
      w.write("more");
      return;
    }
    w.header().set("Content-Type", "text/plain");
    w.write("hello");
  });
  RawConn c(ts.port);
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto h = c.read_answer(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "5");
  ASSERT_TRUE(c.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read_answer(true).status, 200);
  // Had any body bytes followed either header, this answer would be misread.
  ASSERT_TRUE(c.send(get("/x")));
  auto g = c.read_answer();
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello");
}

TEST(Server, ReadHeaderAndIdleTimeouts) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls; w.write("x"); },
                opts([](ServerOptions& o) {
                  o.read_header_timeout = 300ms;
                  o.idle_timeout = 400ms;
                }));
  auto t0 = Clock::now();
  RawConn half(ts.port);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: t\r\n"));  // the header never ends
  RawConn silent(ts.port);
  EXPECT_TRUE(half.closed_within(3000ms));
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_TRUE(silent.closed_within(1000ms));
  EXPECT_EQ(calls.load(), 0);

  RawConn kept(ts.port);
  ASSERT_TRUE(kept.send(get("/")));
  EXPECT_EQ(kept.read_answer().status, 200);
  auto t1 = Clock::now();
  EXPECT_TRUE(kept.closed_within(3000ms));
  EXPECT_GE(Clock::now() - t1, 300ms);
}

// The watcher sleeps while the server has no connection; the first one after a quiet spell
// must wake it, or a peer that never speaks would be kept for ever.
TEST(Server, TimeoutsHoldAfterAQuietSpell) {
  TestServer ts([](ResponseWriter& w, Request&) { w.write("x"); },
                opts([](ServerOptions& o) { o.read_header_timeout = 200ms; }));
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(300ms);
    RawConn silent(ts.port);
    EXPECT_TRUE(silent.closed_within(3000ms)) << "round " << round;
  }
}

TEST(Server, RequestInPiecesAndLaterHeaderTimeout) {
  TestServer ts([](ResponseWriter& w, Request& r) { w.write(r.path + ":" + r.body.read_all().value_or("?")); },
                opts([](ServerOptions& o) {
                  o.read_header_timeout = 300ms;
                  o.idle_timeout = 5s;
                }));
  RawConn c(ts.port);
  // The parser keeps its place while the connection waits for the rest.
  for (std::string piece : {"GET /pi", "eces HTTP/1.1\r\nHo", "st: t\r\n\r\n"}) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(c.read_answer().body, "/pieces:");
  ASSERT_TRUE(c.send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(c.send("def"));
  EXPECT_EQ(c.read_answer().body, "/b:abcdef");

  // A later request's header is timed from its first byte, not from the end of the last answer.
  std::this_thread::sleep_for(400ms);
  auto t0 = Clock::now();
  ASSERT_TRUE(c.send("GET /never HTTP/1.1\r\n"));
  EXPECT_TRUE(c.closed_within(3000ms));
  EXPECT_GE(Clock::now() - t0, 250ms);
}

TEST(Server, BlockingHandlersLeaveOthersServed) {
  // More handlers block at once than the machine has cores; the server must still answer.
  const int blocked = int(std::thread::hardware_concurrency()) * 2 + 4;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<int> waiting{0};
  TestServer ts([&, released](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++waiting;
      released.wait_for(10s);
    }
    w.write("done " + r.path);
  });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < blocked; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port));
    ASSERT_TRUE(conns.back()->send(get("/block")));
  }
  for (int i = 0; i < 500 && waiting.load() < blocked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), blocked);
  auto t0 = Clock::now();
  RawConn quick(ts.port);
  ASSERT_TRUE(quick.send(get("/quick")));
  EXPECT_EQ(quick.read_answer().body, "done /quick");
  EXPECT_LT(Clock::now() - t0, 1s);
  release->set_value();
  for (auto& c : conns) EXPECT_EQ(c->read_answer().body, "done /block");
}

size_t threads_now() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Workers grown for handlers that blocked retire on their own once idle, also when every
// connection closed at once and left the server nothing to watch.
TEST(Server, GrownWorkersRetireOnTheirOwn) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<int> waiting{0};
  TestServer ts([&, released](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++waiting;
      released.wait_for(10s);
    }
    w.header().set("Connection", "close");
    w.write("done");
  });
  {
    RawConn warm(ts.port);
    ASSERT_TRUE(warm.send(get("/warm")));
    EXPECT_EQ(warm.read_answer().body, "done");
  }
  const size_t base = threads_now();
  const int blocked = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < blocked; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port));
    ASSERT_TRUE(conns.back()->send(get("/block")));
  }
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return waiting.load() == blocked; }, 10s));
  std::this_thread::sleep_for(1s);  // the monitor has seen them held
  EXPECT_GE(threads_now(), base + blocked);
  release->set_value();
  for (auto& c : conns) EXPECT_TRUE(c->closed_within(2s));
  conns.clear();
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return threads_now() <= base + 2; }, tolvo::testing::slack(15s)))
      << threads_now() << " threads, " << base << " before";
}

// A stream to a client that stopped reading ends once the client took no byte for the write
// time-out: the write fails, the handler returns and the connection closes. A client that
// reads slowly, but reads, keeps its stream.
TEST(Server, StreamToAClientThatStoppedReadingEnds) {
  std::mutex mu;
  std::map<std::string, int> ended;  // by path
  auto ended_of = [&](const std::string& p) {
    std::lock_guard l(mu);
    return ended[p];
  };
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        const std::string piece(64 << 10, 'x');
        auto stop = Clock::now() + 20s;
        while (Clock::now() < stop && !r.ctx.done() && w.write(piece) && w.flush()) {
        }
        std::lock_guard l(mu);
        ++ended[r.path];
      },
      opts([](ServerOptions& o) { o.write_timeout = 500ms; }));
  {
    RawConn slow(ts.port);
    ASSERT_TRUE(slow.send(get("/slow")));
    for (int i = 0; i < 20; ++i) {
      // Takes what waits, then pauses: less than the time-out between two reads.
      ASSERT_TRUE(slow.fill(1s));
      char tmp[65536];
      while (::recv(slow.fd(), tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
      }
      slow.buffer().clear();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ended_of("/slow"), 0);
  }
  RawConn never(ts.port);
  ASSERT_TRUE(never.send(get("/never")));
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return ended_of("/never") == 1; }, tolvo::testing::slack(5s)));
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return ts.server->active_connections() == 0; }, 2s));
}

TEST(Server, HandlerExceptionGives500AndServerGoesOn) {
  std::mutex mu;
  std::vector<std::string> panics;
  ServerOptions opt;
  opt.on_panic = [&](std::exception_ptr ep, const Request& r) {
    std::string what;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard lk(mu);
    panics.push_back(r.path + " " + what);
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") {
          w.header().set("X-Half", "1");
          w.write("partial");  // buffered, never sent: replaced by the error answer
          throw std::runtime_error("bad state");
        }
        if (r.path == "/late") {
          w.write("sent");
          w.flush();
          throw std::runtime_error("after the header");
        }
        w.write("ok");
      },
      opt);
  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/boom")));
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("x-half"), "");
  EXPECT_EQ(a.body, R"({"error":"internal","message":"Something went wrong."})");
  EXPECT_TRUE(c.closed_within(2000ms));

  RawConn late(ts.port);
  ASSERT_TRUE(late.send(get("/late")));
  EXPECT_TRUE(late.closed_within(2000ms));
  EXPECT_EQ(late.buffer().find("0\r\n\r\n"), std::string::npos);  // the stream is cut, not ended

  RawConn next(ts.port);
  ASSERT_TRUE(next.send(get("/fine")));
  EXPECT_EQ(next.read_answer().body, "ok");
  std::lock_guard lk(mu);
  EXPECT_EQ(panics, (std::vector<std::string>{"/boom bad state", "/late after the header"}));
}

TEST(Server, ShutdownWaitsForActiveRequest) {
  std::promise<void> entered;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      std::this_thread::sleep_for(400ms);
    }
    w.write("done " + r.path);
  });
  RawConn idle(ts.port);
  ASSERT_TRUE(idle.send(get("/first")));
  EXPECT_EQ(idle.read_answer().status, 200);

  RawConn busy(ts.port);
  ASSERT_TRUE(busy.send(get("/slow")));
  entered.get_future().wait();
  auto done = std::async(std::launch::async, [&] { return ts.server->shutdown(Context::background().with_timeout(5s)); });
  EXPECT_TRUE(idle.closed_within(1000ms));  // idle keep-alive connections go at once,
  EXPECT_FALSE(busy.fill(0ms));              // while the active request still runs
  EXPECT_EQ(busy.buffer(), "");
  auto a = busy.read_answer();
  EXPECT_EQ(a.body, "done /slow");
  EXPECT_EQ(a.header("connection"), "close");
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().message();
  ts.thread.join();
  EXPECT_TRUE(ts.served);
  EXPECT_EQ(ts.server->active_connections(), 0u);
}

TEST(Server, ShutdownForceClosesHungRequestsAtTheDeadline) {
  struct Shared {
    std::promise<void> entered_ctx, entered_stuck;
    std::atomic<bool> ctx_ended{false}, write_failed{false};
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    std::atomic<bool> stuck_returned{false};
  };
  auto sh = std::make_shared<Shared>();
  TestServer ts([sh](ResponseWriter& w, Request& r) {
    if (r.path == "/ctx") {
      w.write("begin");
      w.flush();
      sh->entered_ctx.set_value();
      r.ctx.wait();  // a stream that ends with its context
      sh->ctx_ended = true;
      std::string more(1 << 20, 'm');
      sh->write_failed = !w.write(more) || !w.flush();
      return;
    }
    sh->entered_stuck.set_value();
    sh->unstuck.wait();  // ignores everything
    sh->stuck_returned = true;
  });
  RawConn a(ts.port), b(ts.port);
  ASSERT_TRUE(a.send(get("/ctx")));
  ASSERT_TRUE(b.send(get("/stuck")));
  sh->entered_ctx.get_future().wait();
  sh->entered_stuck.get_future().wait();

  auto t0 = Clock::now();
  auto st = ts.server->shutdown(Context::background().with_timeout(300ms));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadline)) << st.error().message();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(sh->ctx_ended);
  EXPECT_TRUE(sh->write_failed);
  EXPECT_TRUE(a.closed_within(1000ms));
  EXPECT_TRUE(b.closed_within(1000ms));
  EXPECT_FALSE(sh->stuck_returned);
  sh->unstick.set_value();  // the detached thread ends on its own
  for (int i = 0; i < 100 && !sh->stuck_returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sh->stuck_returned);
}

TEST(Server, TakeOverHandsTheSocketOver) {
  std::atomic<bool> second_take_null{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    auto c = w.take_over();
    ASSERT_NE(c, nullptr);
    second_take_null = w.take_over() == nullptr;
    EXPECT_FALSE(w.write("late"));
    std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + c->buffered;
    ASSERT_EQ(::send(c->fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    char buf[64];
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);  // blocking, with no time-out left on it
    ASSERT_GT(n, 0);
    std::string back = "echo:" + std::string(buf, size_t(n));
    ::send(c->fd, back.data(), back.size(), MSG_NOSIGNAL);
  });
  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "hello"));
  ASSERT_TRUE(c.need(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\nhello").size()));
  EXPECT_EQ(c.take(c.buffer().size()), "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  EXPECT_EQ(ts.server->active_connections(), 0u);  // no longer the server's
  ASSERT_TRUE(c.send("world"));
  ASSERT_TRUE(c.need(10));
  EXPECT_EQ(c.take(10), "echo:world");
  EXPECT_TRUE(c.closed_within(2000ms));  // the taker closed it
  EXPECT_TRUE(second_take_null);
}

TEST(Server, ShutdownEndsTakenOverConnections) {
  std::promise<void> taken;
  std::atomic<bool> told{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto c = w.take_over();
    taken.set_value();
    told = r.ctx.wait_for(5s);  // a stream that lives on its context
  });
  RawConn c(ts.port);
  ASSERT_TRUE(c.send(get("/ws")));
  taken.get_future().wait();
  auto t0 = Clock::now();
  auto st = ts.server->shutdown(Context::background().with_timeout(3s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(told);
  EXPECT_TRUE(c.closed_within(1000ms));
}

TEST(Server, PeerGoneEndsRequestContext) {
  std::promise<bool> ended;
  std::promise<void> entered;
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.set_value();
    ended.set_value(r.ctx.wait_for(5s));
  });
  auto t0 = Clock::now();
  {
    RawConn c(ts.port);
    ASSERT_TRUE(c.send(get("/wait")));
    entered.get_future().wait();
  }
  EXPECT_TRUE(ended.get_future().get());
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(Server, CloseEndsEverything) {
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  auto ts = std::make_unique<TestServer>([&](ResponseWriter&, Request& r) {
    entered.set_value();
    saw_cancel = r.ctx.wait_for(5s);
  });
  RawConn a(ts->port), idle(ts->port);
  ASSERT_TRUE(a.send(get("/x")));
  entered.get_future().wait();
  auto t0 = Clock::now();
  ts->server->close();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(a.closed_within(1000ms));
  EXPECT_TRUE(idle.closed_within(1000ms));
  ts->thread.join();
  EXPECT_TRUE(ts->served);
  int port = ts->port;
  ts.reset();
  auto l = Listener::listen("127.0.0.1:" + std::to_string(port));  // the port is free again
  EXPECT_TRUE(l) << l.error().message();
}

// ---- streamed request bodies: a line in, an answer line out, both ways at once

// Answers every line of the body at once with "got <line>\n"; the reason its read ended goes
// to ended.
Handler line_echo(std::promise<std::string>* ended = nullptr) {
  return [ended](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "application/x-ndjson");
    w.write_header(200);
    w.flush();
    LineReader lines(r.body);
    for (;;) {
      auto l = lines.next(r.ctx);
      if (!l || !*l) {
        if (ended) ended->set_value(l ? "end" : l.error().message());
        return;
      }
      w.write("got " + **l + "\n");
      w.flush();
    }
  };
}

std::string chunk(std::string_view s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); }

bool buffer_has(RawConn& c, std::string_view what) {
  auto end = Clock::now() + 5s;
  while (c.buffer().find(what) == std::string::npos) {
    if (Clock::now() > end || !c.fill(100ms)) {
      if (Clock::now() > end) return false;
    }
  }
  return true;
}

TEST(Streams, LinesAreAnsweredOneByOneAndQuietIsNoTimeout) {
  // Short idle and hold limits, which a stream's reads must not meet.
  TestServer ts(line_echo(), opts([](ServerOptions& o) {
    o.body_idle_timeout = 200ms;
    o.max_body_bytes_held = 1000;
  }));
  RawConn c(ts.port);
  ASSERT_TRUE(c.send("POST /in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(buffer_has(c, "\r\n\r\n"));
  EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(c.send(chunk("one\n")));
  ASSERT_TRUE(buffer_has(c, "got one\n"));
  EXPECT_EQ(c.buffer().find("got two"), std::string::npos);
  std::this_thread::sleep_for(700ms);
  // A line split over chunks, with a CR LF end, then 3000 bytes more than the hold limit.
  ASSERT_TRUE(c.send(chunk("tw") + chunk("o\r\n")));
  ASSERT_TRUE(buffer_has(c, "got two\n"));
  std::string many;
  for (int i = 0; i < 300; ++i) many += "line " + std::to_string(1000 + i) + "\n";
  ASSERT_TRUE(c.send(chunk(many)));
  ASSERT_TRUE(buffer_has(c, "got line 1299\n"));
  ASSERT_TRUE(c.send("0\r\n\r\n"));
  ASSERT_TRUE(buffer_has(c, "\r\n0\r\n\r\n"));
}

TEST(Streams, LinesThroughTheLoopbackClient) {
  TestServer ts(line_echo(), opts([](ServerOptions& o) { o.body_idle_timeout = 200ms; }));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out{"a\n", "", "b\n", "c\n"};  // "": a quiet spell
  std::string got;
  size_t next = 0;
  LoopbackRequest req;
  req.method = "POST";
  req.url = ts.url("/in");
  req.body = [&](const Context&, std::string& buf, size_t) -> Result<size_t> {
    std::unique_lock lk(mu);
    if (next == out.size()) return size_t(0);
    // Each line waits for the answer to the one before it.
    cv.wait(lk, [&] { return std::count(got.begin(), got.end(), '\n') == std::count_if(out.begin(), out.begin() + long(next), [](auto& s) { return !s.empty(); }); });
    if (out[next].empty()) {
      ++next;
      lk.unlock();
      std::this_thread::sleep_for(700ms);
      lk.lock();
    }
    buf += out[next];
    return out[next++].size();
  };
  LoopbackClient client;
  int status = 0;
  auto st = client.send(
      Context::background().with_timeout(10s), req,
      [&](const LoopbackHead& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view p) {
        std::lock_guard lk(mu);
        got.append(p);
        cv.notify_all();
        return true;
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, "got a\ngot b\ngot c\n");
}

TEST(Streams, GoAheadComesBeforeTheHead) {
  TestServer ts(line_echo());
  RawConn c(ts.port);
  ASSERT_TRUE(c.send("POST /in HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(buffer_has(c, "HTTP/1.1 200"));
  EXPECT_TRUE(c.buffer().starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << c.buffer();
  ASSERT_TRUE(c.send(chunk("x\n") + "0\r\n\r\n"));
  ASSERT_TRUE(buffer_has(c, "\r\n0\r\n\r\n"));
  EXPECT_EQ(c.buffer().find("100 Continue"), c.buffer().rfind("100 Continue")) << "one go-ahead only";
  EXPECT_NE(c.buffer().find("got x\n"), std::string::npos);
}

TEST(Streams, ShutdownEndsABlockedRead) {
  std::promise<std::string> ended;
  auto why = ended.get_future();
  TestServer ts(line_echo(&ended));
  RawConn c(ts.port);
  ASSERT_TRUE(c.send("POST /in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("x\n")));
  ASSERT_TRUE(buffer_has(c, "got x\n"));
  auto t0 = Clock::now();
  auto st = ts.server->shutdown(Context::background().with_timeout(10s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_EQ(why.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(why.get(), ErrShuttingDown.message());
  ts.thread.join();
}

TEST(Streams, LineLengths) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {"a\r\nb\n\nlast", {"a", "b", "", "last"}, false},
      {std::string(65535, 'x') + "\nz\n", {std::string(65535, 'x'), "z"}, false},
      {std::string(65536, 'x') + "\n", {}, true},
  };
  for (auto& c : cases) {
    Body body(c.body);
    LineReader r(body);
    std::vector<std::string> got;
    bool too_long = false;
    for (;;) {
      auto l = r.next(Context::background());
      if (!l) {
        too_long = l.error().is(ErrLineTooLong);
        break;
      }
      if (!*l) break;
      got.push_back(**l);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(too_long, c.too_long);
  }
}

}  // namespace
}  // namespace tolvo::net
