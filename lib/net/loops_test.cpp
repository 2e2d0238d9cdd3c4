// Connections are owned by one loop each: what that ownership must not break.
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "lib/net/server.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

// Connections are handed to the loops in turn: this many land at least three on each.
constexpr int kSpread = 48;

std::vector<std::unique_ptr<RawConn>> parked_conns(int port, int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    EXPECT_TRUE(conns.back()->send(get("/warm")));
    EXPECT_EQ(conns.back()->read_answer().body, "done /warm");
  }
  return conns;
}

// Blocks until released() is ready on /block, on /stream after its head went out, and on
// /take after taking the socket over; answers "done <path>" to anything else.
Handler blocking_handler(std::function<std::shared_future<void>()> released, std::atomic<int>& waiting) {
  return [released = std::move(released), &waiting](ResponseWriter& w, Request& r) {
    auto f = released();
    if (r.path == "/block") {
      ++waiting;
      f.wait_for(10s);
    } else if (r.path == "/stream") {
      w.write("head ");
      w.flush();
      ++waiting;
      f.wait_for(10s);
    } else if (r.path == "/take") {
      auto c = w.take_over();
      ++waiting;
      f.wait_for(10s);
      std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\ndone /take";
      ::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL);
      return;
    }
    w.write("done " + r.path);
  };
}

// Handlers that block hold their workers, at first each the only one of its loop: a plain
// long call, a stream that flushed its head, a taken-over socket. The connections already
// parked on those loops, and on every other, are still answered while they block.
TEST(Loops, BlockingHandlerLeavesItsLoopsOtherConnectionsServed) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<int> waiting{0};
  TestServer ts(blocking_handler([released] { return released; }, waiting));
  auto conns = parked_conns(ts.port, kSpread);
  // Neighbours in the accept order sit on different loops.
  const std::vector<std::string> blocking = {"/block", "/stream", "/take"};
  const int n_blocked = int(blocking.size());
  for (int i = 0; i < n_blocked; ++i) ASSERT_TRUE(conns[i]->send(get(blocking[i])));
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return waiting.load() == n_blocked; }, 5s));
  auto t0 = Clock::now();
  for (int i = n_blocked; i < kSpread; ++i) {
    ASSERT_TRUE(conns[i]->send(get("/quick")));
    EXPECT_EQ(conns[i]->read_answer().body, "done /quick") << "connection " << i;
  }
  EXPECT_LT(Clock::now() - t0, tolvo::testing::slack(2s));
  EXPECT_EQ(waiting.load(), n_blocked);  // all answered while the handlers still blocked
  release->set_value();
  EXPECT_EQ(conns[0]->read_answer().body, "done /block");
  EXPECT_EQ(conns[1]->read_answer().body, "head done /stream");
  EXPECT_EQ(conns[2]->read_answer().body, "done /take");
}

// Requests that arrive together reach a loop's worker as one batch: those behind a handler
// that blocks (a long call, a stream, a taken-over socket) are still answered while it
// blocks. A second round meets the loops with the workers the first one grew.
TEST(Loops, RequestsArrivingTogetherAreNotHeldBehindABlockingHandler) {
  std::mutex mu;
  std::shared_future<void> released;
  std::atomic<int> waiting{0};
  TestServer ts(blocking_handler(
      [&] {
        std::lock_guard lk(mu);
        return released;
      },
      waiting));
  const std::vector<std::string> blocking = {"/block", "/stream", "/take"};
  const int n_blocked = int(blocking.size());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::promise<void> release;
    {
      std::lock_guard lk(mu);
      released = release.get_future().share();
    }
    waiting = 0;
    auto conns = parked_conns(ts.port, kSpread);
    // Blocking requests first, on neighbouring loops, then the rest at once behind them.
    for (int i = 0; i < kSpread; ++i) ASSERT_TRUE(conns[i]->send(get(i < n_blocked ? blocking[i] : "/quick")));
    auto t0 = Clock::now();
    for (int i = n_blocked; i < kSpread; ++i) {
      EXPECT_EQ(conns[i]->read_answer().body, "done /quick") << "connection " << i;
    }
    EXPECT_LT(Clock::now() - t0, tolvo::testing::slack(2s));
    ASSERT_TRUE(tolvo::testing::wait_until([&] { return waiting.load() == n_blocked; }, 5s));
    release.set_value();
    EXPECT_EQ(conns[0]->read_answer().body, "done /block");
    EXPECT_EQ(conns[1]->read_answer().body, "head done /stream");
    EXPECT_EQ(conns[2]->read_answer().body, "done /take");
  }
}

// Many clients pipelining at once, some handlers slow enough that loops grow more workers:
// each connection is still served by one worker at a time, its answers in order.
TEST(Loops, AConnectionIsServedByOneWorkerAtATime) {
  std::mutex mu;
  std::map<std::string, int> inside;  // handlers running, by peer address
  std::atomic<int> overlaps{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      if (++inside[r.remote_addr] > 1) ++overlaps;
    }
    if (r.path.ends_with("/slow")) std::this_thread::sleep_for(30ms);
    {
      std::lock_guard lk(mu);
      --inside[r.remote_addr];
    }
    w.write(r.path);
  });
  constexpr int kClients = 32, kRounds = 20, kDepth = 3;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawConn conn(ts.port);
      for (int round = 0; round < kRounds; ++round) {
        std::string batch;
        std::vector<std::string> paths;
        for (int k = 0; k < kDepth; ++k) {
          paths.push_back(fmt::format("/c{}/r{}/{}", c, round * kDepth + k, (round + c + k) % 7 == 0 ? "slow" : "fast"));
          batch += get(paths.back());
        }
        if (!conn.send(batch)) ++wrong;
        for (auto& p : paths) {
          if (conn.read_answer().body != p) ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Shutdown with idle connections, and ones halfway through a header, parked on every loop:
// each is closed at once and the shutdown ends well.
TEST(Loops, ShutdownEndsConnectionsParkedOnEveryLoop) {
  TestServer ts([](ResponseWriter& w, Request& r) { w.write("done " + r.path); });
  auto conns = parked_conns(ts.port, kSpread);
  for (int i = 0; i < kSpread / 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port));
    ASSERT_TRUE(conns.back()->send("GET /half HTTP/1.1\r\nHo"));
  }
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] { return ts.server->active_connections() == conns.size(); }, 5s));
  auto t0 = Clock::now();
  auto st = ts.server->shutdown(Context::background().with_timeout(5s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(Clock::now() - t0, tolvo::testing::slack(1s));
  for (size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->closed_within(1000ms)) << "connection " << i;
  ts.thread.join();
  EXPECT_TRUE(ts.served);
  EXPECT_EQ(ts.server->active_connections(), 0u);
}

}  // namespace
}  // namespace tolvo::net
