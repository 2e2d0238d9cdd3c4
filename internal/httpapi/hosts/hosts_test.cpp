// The hosts group's own rules: the background sync's merging of changes, and the computer row.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/httpapi/hosts/hosts.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;

// Changes while a pass runs cause exactly one more pass, which reads the phones as they are then.
TEST(HostSync, ChangesDuringAPassMakeOneMore) {
  testing::TempDir data{"tolvo-hosts"};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> copies{0}, passes{0};
  auto in = std::make_shared<hosts::Installer>(hosts::Config{
      .dir = data.path().string(),
      .run = [&](const Context&, const std::vector<std::string>&, const std::string& program,
                 const std::vector<std::string>&) {
        if (program == "scp" && copies++ == 0) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        return hosts::Ran{};
      }});
  ASSERT_TRUE(in->remember(hosts::Host{.target = "box", .service = "cron", .name = "Box"}));
  Hosts g(Hosts::Deps{.installer = in, .after_sync = [&] { ++passes; }});
  g.phones_changed();
  ASSERT_TRUE(testing::wait_until([&] { return copies.load() == 1; }, 10s));
  for (int i = 0; i < 3; ++i) g.phones_changed();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return passes.load() == 2; }, 10s));
  std::this_thread::sleep_for(300ms);  // no third pass follows
  EXPECT_EQ(passes.load(), 2);
}

// The row answers "0" as no version, older only for a bridge computer, and linux by default.
TEST(HostRow, VersionsAndSystem) {
  Hosts g(Hosts::Deps{.version = "0.21.0"});
  struct Case {
    hosts::Host h;
    std::string version;
    bool older;
    std::string os;
  } cases[] = {
      {{.target = "a", .version = "0"}, "", true, "linux"},
      {{.target = "b"}, "", false, "linux"},
      {{.target = "c", .os = "darwin", .terminal_only = true, .version = "0.1.0"}, "0.1.0", false, "darwin"},
      {{.target = "d", .version = "0.20.9"}, "0.20.9", true, "linux"},
      {{.target = "e", .version = "0.21.0"}, "0.21.0", false, "linux"},
  };
  for (const auto& c : cases) {
    auto row = g.host_row(c.h);
    EXPECT_EQ(row.size(), 13u) << c.h.target;
    EXPECT_EQ(row["version"], c.version) << c.h.target;
    EXPECT_EQ(row["older"], c.older) << c.h.target;
    EXPECT_EQ(row["os"], c.os) << c.h.target;
  }
}

}  // namespace
}  // namespace tolvo::httpapi
