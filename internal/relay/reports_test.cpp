#include "internal/relay/reports.hpp"

#include <gtest/gtest.h>

namespace tolvo::relay {
namespace {

using namespace std::chrono_literals;

// The queue as the relay sees it: oldest first, nothing while sharing is not allowed.
struct Box : diag::ReportBox {
  std::vector<diag::Outgoing> queued;
  bool allowed = true;
  std::vector<diag::Outgoing> due(int n) override {
    if (!allowed) return {};
    return {queued.begin(), queued.begin() + std::min<size_t>(queued.size(), size_t(n))};
  }
  void done(std::string_view id) override {
    std::erase_if(queued, [&](const diag::Outgoing& o) { return o.id == id; });
  }
};

std::string id_of(int i) { return fmt::format("{:016x}", i); }

struct Fixture {
  std::shared_ptr<Box> box = std::make_shared<Box>();
  std::chrono::steady_clock::time_point now{};
  Reports reports{box, [this] { return now; }};
  std::vector<std::string> sent;
  Status broken;
  SendFrame send = [this](const nlohmann::json& f) -> Status {
    if (!broken) return broken;
    EXPECT_EQ(f["t"], "diag");
    EXPECT_TRUE(f["report"].is_object());
    sent.push_back(f["id"].get<std::string>());
    return {};
  };
  std::vector<std::string> pass() {
    sent.clear();
    EXPECT_TRUE(reports.send(send));
    return sent;
  }
  void answer(std::string_view t, const std::string& id, std::string_view of = "") {
    nlohmann::json f = {{"t", t}, {"id", id}};
    if (!of.empty()) f["of"] = of;
    reports.answer(f);
  }
};

std::vector<std::string> ids(std::initializer_list<int> is) {
  std::vector<std::string> out;
  for (int i : is) out.push_back(id_of(i));
  return out;
}

TEST(Reports, FourAtATimeAndOnlyAnsweredOnesLeave) {
  Fixture f;
  for (int i = 1; i <= 6; ++i) f.box->queued.push_back({id_of(i), "{\"n\":" + std::to_string(i) + "}"});
  EXPECT_EQ(f.pass(), ids({1, 2, 3, 4}));
  f.answer("diag-ok", id_of(1));
  f.answer("diag-no", id_of(2), "bad");
  f.answer("diag-no", id_of(3), "busy");
  f.answer("diag-no", id_of(4));
  f.answer("diag-ok", id_of(5));  // never sent on this connection
  f.answer("diag-ok", id_of(3).substr(1));
  EXPECT_EQ(f.box->queued.size(), 4u);
  EXPECT_EQ(f.pass(), ids({5, 6}));
  // Unanswered ones go out again once 600 s have passed since they were sent.
  f.now += kReportResend - 1s;
  EXPECT_TRUE(f.pass().empty());
  f.now += 1s;
  EXPECT_EQ(f.pass(), ids({3, 4, 5, 6}));

  // A new connection offers everything at once.
  f.reports.restart();
  EXPECT_EQ(f.pass(), ids({3, 4, 5, 6}));
  // Sent again on this connection, so its answer counts here.
  f.answer("diag-ok", id_of(3));
  EXPECT_EQ(f.box->queued.size(), 3u);
}

TEST(Reports, NothingWithoutConsentAndAFailedWriteStopsThePass) {
  Fixture f;
  for (int i = 1; i <= 3; ++i) f.box->queued.push_back({id_of(i), "{}"});
  f.box->allowed = false;
  EXPECT_TRUE(f.pass().empty());
  f.box->allowed = true;
  f.broken = fail("write: closed");
  f.sent.clear();
  EXPECT_FALSE(f.reports.send(f.send));
  EXPECT_TRUE(f.sent.empty());
  // The one whose write failed counts as sent on that connection; a new one offers it again.
  f.broken = {};
  EXPECT_EQ(f.pass(), ids({2, 3}));
  f.reports.restart();
  EXPECT_EQ(f.pass(), ids({1, 2, 3}));
}

TEST(Reports, ABodyThatIsNotJsonWaitsItsTurn) {
  Fixture f;
  f.box->queued.push_back({id_of(1), "{not json"});
  f.box->queued.push_back({id_of(2), "{}"});
  EXPECT_EQ(f.pass(), ids({2}));
  EXPECT_TRUE(f.pass().empty());
  f.now += kReportResend;
  EXPECT_EQ(f.pass(), ids({2}));
  EXPECT_EQ(f.box->queued.size(), 2u);
  // No queue: nothing to do.
  Reports none(nullptr);
  EXPECT_TRUE(none.send(f.send));
}

}  // namespace
}  // namespace tolvo::relay
