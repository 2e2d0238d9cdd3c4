// Request bodies sent to a running bridge: a route behind its guards never makes the bridge
// hold a body the caller was not allowed to send.
#include <poll.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/net/testing/testutil.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

// The resident memory of a process, in bytes.
size_t vm_rss(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Bodies, LargeBodiesToAGuardedRouteLeaveMemoryFlat) {
  auto b = Bridge::start();
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;
  // Warm the paths the answers take, so their first allocations are not counted.
  ASSERT_TRUE(br.call("POST", "/api/push", "{}"));
  size_t before = vm_rss(br.pid());
  ASSERT_GT(before, 0u);

  constexpr size_t kEach = 68u << 20;
  std::vector<std::future<std::pair<int, size_t>>> conns;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(std::async(std::launch::async, [&] {
      net::testing::RawConn c(br.port());
      std::string chunk(64 << 10, 'z');
      std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      size_t sent = 0;
      bool ok = c.send(fmt::format("POST /api/push HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelk-Mobile: 1\r\n"
                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   br.port()));
      while (ok && sent < kEach) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;  // answered without the body
        ok = c.send(framed);
        if (ok) sent += chunk.size();
      }
      if (ok && sent >= kEach) ok = c.send("0\r\n\r\n");
      return std::pair{c.read_answer().status, sent};
    }));
  }
  size_t peak = before;
  for (auto& f : conns) {
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      peak = std::max(peak, vm_rss(br.pid()));
    }
    auto [status, sent] = f.get();
    EXPECT_EQ(status, 401);
    EXPECT_LT(sent, kEach) << "the bridge read a whole body it was going to refuse";
  }
  size_t after = vm_rss(br.pid());
  std::printf("bridge VmRSS: before %zu KiB, peak %zu KiB, after %zu KiB\n", before >> 10, peak >> 10, after >> 10);
  EXPECT_LT(peak, before + (8u << 20));
  EXPECT_LT(after, before + (8u << 20));
}

}  // namespace
}  // namespace tolvo::test
