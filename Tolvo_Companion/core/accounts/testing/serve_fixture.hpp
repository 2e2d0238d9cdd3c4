#pragma once
// The accounts model against the real `tolvo serve`: a temporary data folder and home with a
// stand-in ~/.claude login, plan meters from a loopback stand-in of the vendor, and the
// terminal runner for sign-ins.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/stand_ins.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion::testing {

using namespace std::chrono_literals;

class AccountsOnServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    tolvo::testing::claude_stand_in(bin_);
    auto started = test::Bridge::start({.env = {"PATH=" + bin_.path(), "SHELL=/bin/sh", "TZ=UTC",
                                                "TOLVO_CLAUDE_API=" + vendor_.url("")}});
    ASSERT_TRUE(started) << started.error().message();
    b = std::move(*started);
    tolvo::testing::write_file(b->home() / ".claude" / ".credentials.json",
                               R"({"claudeAiOauth":{"accessToken":"tok-default","subscriptionType":"pro"}})");
    env_.set("TOLVO_TEST_PORT", std::to_string(b->port()));
    env_.set("TOLVO_DIR", b->dir().string());
    requests_ = std::make_unique<Requests>(ex);
    model = std::make_unique<Accounts>(
        *requests_, [this](const std::string& line) { return windows_.run(line); }, b->home().string());
  }
  void TearDown() override { windows_.close_all(); }

  template <class T>
  T finish(Task<T> t) {
    std::optional<T> out;
    model->spawn([](Task<T> t, std::optional<T>& out) -> Task<void> {
      T v = co_await t;
      out = std::move(v);
    }(std::move(t), out));
    EXPECT_TRUE(ex.run_until([&] { return out.has_value(); }, 30s));
    return std::move(*out);
  }
  void finish(Task<void> t) {
    finish([](Task<void> t) -> Task<bool> {
      co_await t;
      co_return true;
    }(std::move(t)));
  }
  const AccountsState& s() const { return model->state(); }
  const CompanionAccount* find(const std::string& label) const {
    for (const auto& a : s().list)
      if (a.label == label) return &a;
    return nullptr;
  }

  net::testing::TestServer vendor_{[](net::ResponseWriter& w, net::Request& r) {
    w.header().set("Content-Type", "application/json");
    if (r.path == "/api/oauth/usage" && r.headers.value("Authorization") == "Bearer tok-default")
      w.write(R"({"five_hour":{"utilization":7,"resets_at":"2030-03-12T00:00:00Z"}})");
    else
      w.write_header(401);
  }};
  tolvo::testing::FakePrograms bin_;
  std::unique_ptr<test::Bridge> b;
  tolvo::testing::ScopedEnv env_;
  ManualExecutor ex;
  TerminalWindows windows_;
  std::unique_ptr<Requests> requests_;
  std::unique_ptr<Accounts> model;
};

}  // namespace tolvo::companion::testing
