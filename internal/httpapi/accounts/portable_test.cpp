// The token job through the companion's routes, with a stand-in for `claude setup-token` that
// the test lets finish: one job at a time, a removed account, a browser left unfinished.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "internal/httpapi/accounts/accounts.hpp"
#include "lib/net/recorder.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKey(64, 'k');
const std::string kToken = "sk-ant-oat01-" + std::string(30, 'x');

struct Jobs {
  ::tolvo::testing::TempDir dir{"portable-jobs"};
  std::shared_ptr<accounts::Store> store = accounts::Store::open(dir.path());
  std::atomic<bool> finish{false};
  std::atomic<int> runs{0};
  std::unique_ptr<Accounts> g;
  std::string a, b;

  Jobs() {
    Accounts::Deps d;
    d.store = store;
    d.local_key = [] { return kKey; };
    d.look = [](const std::string& p) -> Result<std::string> { return "/usr/local/bin/" + p; };
    // Prints the token once the test says the browser is done; a context that ends first
    // leaves it without one.
    d.token_run = [this](const Context& ctx, const std::vector<std::string>&, const std::vector<std::string>&,
                         const accounts::TokenOutput& out) -> Status {
      runs++;
      while (!finish.load()) {
        if (ctx.wait_for(5ms)) return std::unexpected(*ctx.err());
      }
      out(kToken + "\n");
      return {};
    };
    d.base = Context::background().with_timeout(30s);
    g = std::make_unique<Accounts>(std::move(d));
    for (auto [label, id] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
      auto made = store->add({.provider = "claude", .label = label, .kind = "login", .fresh = true});
      EXPECT_TRUE(made) << made.error().message();
      if (made) *id = made->id;
    }
  }

  json call(const std::string& method, const std::string& id, int* status = nullptr) {
    net::Recorder w;
    auto r = net::make_request(method, "/companion/accounts/" + id + "/portable");
    r.headers.set("X-Pelk-Local", kKey);
    r.path_values["aid"] = id;
    if (method == "POST") {
      g->companion_portable_start(w, r);
    } else {
      g->companion_portable_get(w, r);
    }
    if (status) *status = w.code();
    if (w.code() == 200) {
      EXPECT_EQ(w.sent_headers.value("Cache-Control"), "no-store") << w.body;
    }
    return json::parse(w.body, nullptr, false);
  }
  bool state_is(const std::string& id, const std::string& want) {
    return ::tolvo::testing::wait_until([&] { return call("GET", id).value("state", "") == want; }, 10s, 5ms);
  }
};

TEST(PortableJob, OneAtATime) {
  Jobs j;
  int status = 0;
  auto first = j.call("POST", j.a, &status);
  ASSERT_EQ(status, 200) << first;
  EXPECT_EQ(first["state"], "waiting");
  EXPECT_EQ(j.call("POST", j.a), first);  // the same job, one command
  auto other = j.call("POST", j.b, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(other["error"], "busy");
  EXPECT_EQ(j.call("GET", j.b), (json{{"state", "none"}}));
  j.finish = true;
  ASSERT_TRUE(j.state_is(j.a, "ready"));
  EXPECT_EQ(*j.store->portable->get(j.a), kToken);
  // Once the first has ended, the second starts.
  EXPECT_EQ(j.call("POST", j.b, &status)["state"], "waiting");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(j.state_is(j.b, "ready"));
  EXPECT_EQ(j.runs.load(), 2);
}

TEST(PortableJob, AnAccountRemovedMeanwhileKeepsNoToken) {
  Jobs j;
  ASSERT_EQ(j.call("POST", j.a)["state"], "waiting");
  ASSERT_TRUE(j.store->remove(j.a));
  j.finish = true;
  // The removed account's state is read the way the job left it.
  auto a = accounts::Account{};
  a.id = j.a;
  a.provider = "claude";
  a.kind = "login";
  ASSERT_TRUE(::tolvo::testing::wait_until([&] { return j.g->portable_state(a).value("state", "") == "failed"; }, 10s,
                                           5ms));
  EXPECT_EQ(j.g->portable_state(a), (json{{"message", "That account was removed."}, {"state", "failed"}}));
  EXPECT_FALSE(j.store->portable->has(j.a));
}

TEST(PortableJob, NotClaudeLogins) {
  Jobs j;
  auto key = j.store->add({.provider = "claude", .label = "K", .kind = "apikey"});
  ASSERT_TRUE(key);
  int status = 0;
  auto got = j.call("POST", key->id, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(got["error"], "not_claude");
  EXPECT_EQ(j.call("GET", key->id), (json{{"state", "none"}}));
  EXPECT_EQ(j.runs.load(), 0);
}

}  // namespace
}  // namespace tolvo::httpapi
