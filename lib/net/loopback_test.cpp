#include "lib/net/loopback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/net/router.hpp"
#include "lib/net/testing/testutil.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

struct Got {
  LoopbackHead head;
  std::vector<std::string> pieces;
  std::string body() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

Status call(LoopbackClient& c, const LoopbackRequest& req, Got& got, const Context& ctx = Context::background()) {
  return c.send(
      ctx, req,
      [&](const LoopbackHead& h) {
        got.head = h;
        return true;
      },
      [&](std::string_view p) {
        got.pieces.emplace_back(p);
        return true;
      });
}

LoopbackRequest get_req(const TestServer& ts, std::string_view path) {
  LoopbackRequest r;
  r.url = ts.url(path);
  return r;
}

TEST(Loopback, ReusesKeptAliveConnections) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    peers.push_back(r.remote_addr);
    w.header().set("Content-Type", "text/plain");
    w.write("ok " + r.query("n"));
  });
  LoopbackClient c;
  for (int i = 0; i < 3; ++i) {
    Got got;
    ASSERT_TRUE(call(c, get_req(ts, "/x?n=" + std::to_string(i)), got));
    EXPECT_EQ(got.head.status, 200);
    EXPECT_EQ(got.head.headers.value("Content-Type"), "text/plain");
    EXPECT_EQ(got.body(), "ok " + std::to_string(i));
  }
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST(Loopback, AConnectionTheServerClosedIsReplacedUnseen) {
  ServerOptions opt;
  opt.idle_timeout = std::chrono::milliseconds(100);
  TestServer ts([](ResponseWriter& w, Request&) { w.write("ok"); }, opt);
  LoopbackClient c;
  Got a, b;
  ASSERT_TRUE(call(c, get_req(ts, "/"), a));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto st = call(c, get_req(ts, "/"), b);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(b.body(), "ok");
}

TEST(Loopback, StreamsTheRequestBody) {
  std::promise<std::string> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = r.body.read_all(4 << 20);
    seen.set_value(r.headers.value("Content-Type") + "|" + r.headers.value("Transfer-Encoding") + "|" +
                   std::to_string(body ? body->size() : 0));
    w.write_header(204);
  });
  LoopbackClient c;
  LoopbackRequest req = get_req(ts, "/up");
  req.method = "POST";
  req.headers.set("Content-Type", "application/octet-stream");
  req.headers.set("Content-Length", "5");  // the client frames the body itself
  int left = 3;
  req.body = [&](const Context&, std::string& out, size_t max) -> Result<size_t> {
    if (left-- == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.append(std::min<size_t>(max, 50000), 'b');
    return std::min<size_t>(max, 50000);
  };
  Got got;
  auto st = call(c, req, got);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.head.status, 204);
  EXPECT_EQ(seen.get_future().get(), "application/octet-stream|chunked|" + std::to_string(3 * 32768));
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST(Loopback, AnswerBeforeTheBodyEndsReleasesTheSource) {
  // The API refuses without reading the body; the source waits for more from the phone.
  TestServer ts([](ResponseWriter& w, Request&) {
    w.write_header(401);
    w.write("no");
  });
  LoopbackClient c;
  LoopbackRequest req = get_req(ts, "/api/x");
  req.method = "POST";
  int calls = 0;
  req.body = [&calls](const Context& ctx, std::string& out, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      out += "first";
      return 5;
    }
    ctx.wait_for(std::chrono::seconds(10));
    return fail("source: ended");
  };
  Got got;
  auto t0 = Clock::now();
  auto st = call(c, req, got);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.head.status, 401);
  EXPECT_EQ(got.body(), "no");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST(Loopback, HeadFirstThenBodyInPiecesAsItArrives) {
  std::promise<void> first_seen;
  auto first = first_seen.get_future().share();
  TestServer ts([&, first](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("event 1\n");
    w.flush();
    // The next part goes out only once the client has had the first.
    first.wait_for(std::chrono::seconds(5));
    w.write(std::string(100000, 'z'));
  });
  LoopbackClient c;
  Got got;
  bool signalled = false;
  auto st = c.send(
      Context::background(), get_req(ts, "/api/stream"),
      [&](const LoopbackHead& h) {
        got.head = h;
        return true;
      },
      [&](std::string_view p) {
        got.pieces.emplace_back(p);
        if (!signalled) {
          signalled = true;
          first_seen.set_value();
        }
        return true;
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.head.headers.value("Content-Type"), "text/event-stream");
  ASSERT_GE(got.pieces.size(), 5u);
  EXPECT_EQ(got.pieces[0], "event 1\n");
  for (const auto& p : got.pieces) EXPECT_LE(p.size(), LoopbackClient::kPiece);
  EXPECT_EQ(got.body().size(), 8u + 100000u);
}

TEST(Loopback, RedirectsComeBackAsTheyAre) {
  std::atomic<int> other{0};
  auto rt = std::make_shared<Router>();
  ASSERT_TRUE(rt->handle("GET /api/moved", [](ResponseWriter& w, Request&) {
    w.header().set("Location", "/api/other");
    w.write_header(302);
  }));
  ASSERT_TRUE(rt->handle("GET /api/other", [&](ResponseWriter& w, Request&) {
    ++other;
    w.write("other");
  }));
  TestServer ts([rt](ResponseWriter& w, Request& r) { rt->serve(w, r); });
  LoopbackClient c;
  LoopbackRequest req = get_req(ts, "/api/moved");
  req.headers.set("Authorization", "Bearer secret");
  Got got;
  ASSERT_TRUE(call(c, req, got));
  EXPECT_EQ(got.head.status, 302);
  EXPECT_EQ(got.head.headers.value("Location"), "/api/other");
  EXPECT_EQ(other, 0);
}

TEST(Loopback, RefusesOtherHostsAndBrokenHeaders) {
  std::atomic<int> hits{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++hits;
    w.write("x");
  });
  auto port = std::to_string(ts.port);
  struct Case {
    std::string url;
    std::string header_value;
    bool not_loopback;
  } cases[] = {
      {"http://localhost:" + port + "/", "", true},
      {"http://127.0.0.2:" + port + "/", "", true},
      {"http://[::1]:" + port + "/", "", true},
      {"https://127.0.0.1:" + port + "/", "", true},
      {"http://u:p@127.0.0.1:" + port + "/", "", true},
      {"http://127.0.0.1:" + port + "/a b", "", false},
      {"http://127.0.0.1:" + port + "/", "a\r\nX-Pelk-Channel: forged", false},
      {"http://127.0.0.1:" + port + "/", std::string("a\0b", 3), false},
  };
  LoopbackClient c;
  for (const auto& tc : cases) {
    LoopbackRequest req;
    req.url = tc.url;
    if (!tc.header_value.empty()) req.headers.set("Accept", tc.header_value);
    Got got;
    auto st = call(c, req, got);
    ASSERT_FALSE(st) << tc.url;
    EXPECT_EQ(st.error().is(ErrNotLoopback), tc.not_loopback) << tc.url << ": " << st.error().message();
  }
  EXPECT_EQ(hits, 0);
}

TEST(Loopback, ContextEndsTheCallMidBody) {
  std::promise<bool> server_told;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    while (!r.ctx.done()) {
      if (!w.write(std::string(1000, 'p')) || !w.flush()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_told.set_value(true);
  });
  LoopbackClient c;
  auto ctx = Context::background().child();
  int pieces = 0;
  auto t0 = Clock::now();
  auto st = c.send(
      ctx, get_req(ts, "/api/live"), [](const LoopbackHead&) { return true; },
      [&](std::string_view) {
        if (++pieces == 3) ctx.cancel();
        return true;
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled)) << st.error().message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  auto f = server_told.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);  // the server saw the peer go
  EXPECT_EQ(c.idle_connections(), 0u);
}

// What a parked call's done and on_body saw, filled on the poller's thread.
struct ParkedGot {
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  std::optional<Status> end;

  Status wait(std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, d, [&] { return end.has_value(); })) return fail("test: the call never ended");
    return *end;
  }
};

bool park(LoopbackClient& c, LoopbackPoller& poller, const LoopbackRequest& req, ParkedGot& got, Status& st,
          const Context& ctx = Context::background()) {
  return c.send_or_park(
      ctx, req, [](const LoopbackHead&) { return true; },
      [&got](std::string_view p) {
        std::lock_guard lk(got.mu);
        got.body += p;
        return true;
      },
      poller,
      [&got](Status s) {
        std::lock_guard lk(got.mu);
        got.end = std::move(s);
        got.cv.notify_all();
      },
      st);
}

TEST(Loopback, StreamingAnswersWaitOnThePollerNotOnTheirCaller) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts([released](ResponseWriter& w, Request& r) {
    if (r.query("fixed") == "1") {
      w.header().set("Content-Length", "5");
      w.write("fixed");
      return;
    }
    w.write("first " + r.query("n") + "\n");
    w.flush();
    released.wait_for(std::chrono::seconds(10));
    w.write(std::string(70000, 'z'));  // more than one piece, read on the poller's thread
  });
  LoopbackClient c;
  LoopbackPoller poller;
  constexpr int kCalls = 20;
  std::vector<ParkedGot> got(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    Status st;
    // Each returns while its answer is still open: nothing of this thread waits for it.
    ASSERT_TRUE(park(c, poller, get_req(ts, "/api/stream?n=" + std::to_string(i)), got[i], st)) << i;
  }
  EXPECT_EQ(poller.parked(), size_t(kCalls));

  // An answer with a length is read whole by its caller.
  ParkedGot fixed;
  Status fixed_st;
  EXPECT_FALSE(park(c, poller, get_req(ts, "/x?fixed=1"), fixed, fixed_st));
  ASSERT_TRUE(fixed_st) << fixed_st.error().message();
  EXPECT_EQ(fixed.body, "fixed");
  EXPECT_FALSE(fixed.end);

  release.set_value();
  for (int i = 0; i < kCalls; ++i) {
    auto st = got[i].wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got[i].body, "first " + std::to_string(i) + "\n" + std::string(70000, 'z'));
  }
  EXPECT_EQ(poller.parked(), 0u);
  EXPECT_EQ(c.idle_connections(), LoopbackClient::kMaxIdle);  // finished answers keep their connections
}

TEST(Loopback, ParkedCallsEndWithTheirContextAndWithThePoller) {
  std::atomic<int> gone{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.write("open\n");
    w.flush();
    r.ctx.wait_for(std::chrono::seconds(10));
    ++gone;
  });
  LoopbackClient c;
  LoopbackPoller poller;
  auto ctx = Context::background().child();
  ParkedGot cancelled, stopped;
  Status st;
  ASSERT_TRUE(park(c, poller, get_req(ts, "/api/stream"), cancelled, st, ctx));
  ASSERT_TRUE(park(c, poller, get_req(ts, "/api/stream"), stopped, st));

  auto t0 = Clock::now();
  ctx.cancel();
  auto a = cancelled.wait();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrCanceled)) << a.error().message();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(poller.parked(), 1u);

  poller.stop();
  auto b = stopped.wait(std::chrono::milliseconds(0));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrCanceled)) << b.error().message();
  EXPECT_EQ(cancelled.body, "open\n");

  // A stopped poller takes no more: the caller reads the answer itself.
  TestServer quick([](ResponseWriter& w, Request&) {
    w.write("a");
    w.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.write("b");
  });
  ParkedGot late;
  EXPECT_FALSE(park(c, poller, get_req(quick, "/"), late, st));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(late.body, "ab");
  for (auto end = Clock::now() + std::chrono::seconds(3); gone != 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gone, 2) << "the server never saw the parked peers go";
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST(Loopback, NoServerIsAFailure) {
  int port = 0;
  {
    TestServer ts([](ResponseWriter&, Request&) {});
    port = ts.port;
  }
  LoopbackClient c;
  LoopbackRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  Got got;
  EXPECT_FALSE(call(c, req, got));
}

}  // namespace
}  // namespace tolvo::net
