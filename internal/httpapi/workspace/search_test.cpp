// The search route's admission and its answer while the desktop app has quit, over a daemon
// stand-in: two searches at once, a third refused after 2 s; direct threads alone when the app
// quit and the agent runtime runs, else the daemon's refusal.
#include <condition_variable>
#include <future>
#include <mutex>

#include "lib/testing/testing.hpp"

#include <gtest/gtest.h>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/testing.hpp"
#include "internal/httpapi/workspace/workspace.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers the session list when let go, or fails every call with a code.
class Daemon : public daemon::Caller {
 public:
  std::string fail_code;
  Result<json> call(const Context&, const json& req, const daemon::Opt&) override {
    if (!fail_code.empty()) return fail(Error::with_detail("daemon: " + fail_code, daemon::Failure{.code = fail_code, .text = "", .after_write = false, .detail = ""}));
    std::string type = req.value("type", "");
    if (type == "sessions:list") {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return json{{"type", type}, {"sessions", json::array({{{"id", "sess-0001"}, {"name", "Checkout flow"}}})}};
    }
    return json{{"type", type}, {"projects", json::array()}};
  }
  daemon::Snapshot snapshot() override { return {}; }
  void let_go() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
};

struct Searching {
  testing::Bridge b;
  std::shared_ptr<Daemon> daemon = std::make_shared<Daemon>();
  std::shared_ptr<Workspace> ws;
  explicit Searching(bool runtime) {
    auto sessions = std::make_shared<Sessions>(Sessions::Deps{.daemon = daemon});
    b.server->groups.set(sessions);
    Workspace::Deps d{.sessions = sessions, .guests = b.server->groups.get<Guests>(), .log = b.server->process_log};
    if (runtime) {
      d.acp_rows = [] {
        return json::array({{{"id", "acp-checkout1"}, {"name", "Checkout fix"}, {"runtime", "acp"}, {"hasPane", true}}});
      };
    }
    ws = std::make_shared<Workspace>(std::move(d));
    b.server->groups.set(ws);
  }
  net::Recorder search(const std::string& q) {
    net::Recorder w;
    auto r = testing::phone("GET", "/api/search?q=" + q, b.key);
    b.server->handler()(w, r);
    return w;
  }
};

TEST(SearchRoute, TwoAtOnceAndAThirdIsBusyAfterTwoSeconds) {
  Searching s(false);
  auto first = std::async(std::launch::async, [&] { return s.search("checkout"); });
  auto second = std::async(std::launch::async, [&] { return s.search("flow"); });
  // Both hold their place while the listing is held back.
  ASSERT_TRUE(::tolvo::testing::wait_until([&] { return s.ws->search_places() == 0; }, 20s));
  auto t0 = std::chrono::steady_clock::now();
  auto third = s.search("checkout");
  auto waited = std::chrono::steady_clock::now() - t0;
  s.daemon->let_go();
  EXPECT_EQ(third.code(), 503) << third.body;
  EXPECT_EQ(json::parse(third.body)["error"], "busy");
  EXPECT_GE(waited, 1900ms);
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.code(), 200) << a.body;
  EXPECT_EQ(b.code(), 200) << b.body;
  EXPECT_EQ(json::parse(a.body)["sessions"][0]["id"], "sess-0001");
  // With the places free again, the next search runs.
  EXPECT_EQ(s.search("checkout").code(), 200);
}

TEST(SearchRoute, AQuitAppLeavesTheDirectThreads) {
  Searching with(true), without(false);
  with.daemon->fail_code = without.daemon->fail_code = "pelk_quit";
  auto r = with.search("checkout");
  ASSERT_EQ(r.code(), 200) << r.body;
  auto body = json::parse(r.body);
  ASSERT_EQ(body["sessions"].size(), 1u);
  EXPECT_EQ(body["sessions"][0]["id"], "acp-checkout1");
  EXPECT_EQ(body["sessions"][0]["hasPane"], true);  // the owner sees the pane
  auto no = without.search("checkout");
  EXPECT_EQ(no.code(), 503);
  EXPECT_EQ(json::parse(no.body)["error"], "pelk_quit");
  EXPECT_EQ(with.search("%20").code(), 400);
}

}  // namespace
}  // namespace tolvo::httpapi
