// The link's pieces without a display: the executor and tasks, the local key and requests, the
// listener check, and the status record.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/executor.hpp"
#include "Tolvo_Companion/core/link/listener.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/status.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(ManualExecutor, TimersRunInTimeOrderOnlyAsTheClockMoves) {
  ManualExecutor ex;
  std::vector<int> ran;
  ex.post_after(3s, [&] { ran.push_back(3); });
  ex.post_after(1s, [&] {
    ran.push_back(1);
    ex.post_after(1s, [&] { ran.push_back(2); });
  });
  ex.post([&] { ran.push_back(0); });
  ex.run();
  EXPECT_EQ(ran, std::vector<int>{0});
  auto start = ex.now();
  ex.advance(2500ms);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ex.now() - start, 2500ms);
  ex.advance(1s);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

Task<int> add_later(Executor& ex, int a) {
  co_await sleep_for(ex, 2s);
  co_return a + 1;
}

Task<void> chain(Executor& ex, std::vector<int>& out) {
  out.push_back(co_await add_later(ex, 1));
  out.push_back(co_await add_later(ex, 10));
}

TEST(Scope, TasksResumeOnTheExecutorAndEndWithTheirScope) {
  ManualExecutor ex;
  std::vector<int> out;
  {
    Scope scope(ex);
    scope.spawn(chain(ex, out));
    EXPECT_EQ(scope.running(), 1u);
    ex.advance(2s);
    EXPECT_EQ(out, std::vector<int>{2});
    ex.advance(2s);
    EXPECT_EQ(out, (std::vector<int>{2, 11}));
    EXPECT_EQ(scope.running(), 0u);
    scope.spawn(chain(ex, out));
  }
  // The scope ended with a task asleep: its timer finds it gone.
  ex.advance(10s);
  EXPECT_EQ(out.size(), 2u);
}

TEST(LocalKey, ReadFreshAndTrimmed) {
  TempDir dir;
  ScopedEnv env;
  env.set("TOLVO_DIR", dir.path().string());
  struct Case {
    std::string file;
    std::string key;
  } cases[] = {
      {" \n" + std::string(64, 'a') + "\r\n", std::string(64, 'a')},
      {"not hex, sent as it is\n", "not hex, sent as it is"},
      {"  \n\t ", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "local.key", c.file);
    EXPECT_EQ(LocalKey::value(), c.key) << c.file;
  }
  std::filesystem::remove(dir.path() / "local.key");
  EXPECT_EQ(LocalKey::value(), "");
  env.unset("TOLVO_DIR");
  env.set("PELK_MOBILE_DIR", dir.path().string());
  write_file(dir.path() / "local.key", "older\n");
  EXPECT_EQ(LocalKey::value(), "older");
}

TEST(LocalRequest, MakeOkAndMessage) {
  TempDir dir;
  ScopedEnv env;
  env.set("TOLVO_DIR", dir.path().string());
  env.unset("TOLVO_TEST_PORT");
  write_file(dir.path() / "local.key", "k1\n");

  auto get = LocalRequest::make("/companion/status?x=1", std::nullopt, 4);
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "http://127.0.0.1:8787/companion/status?x=1");
  EXPECT_EQ(get.headers.value("X-Pelk-Local"), "k1");
  EXPECT_FALSE(get.headers.has("Content-Type"));
  EXPECT_EQ(get.timeout, 4000ms);
  auto post = LocalRequest::make("/remote", nlohmann::json::object(), 1.5);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(post.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(post.timeout, 1500ms);

  env.set("TOLVO_TEST_PORT", "9123");
  EXPECT_EQ(LocalRequest::make("/x").url, "http://127.0.0.1:9123/x");
  EXPECT_EQ(bridge_addr(), ":9123");
  env.set("TOLVO_TEST_PORT", "nine");
  EXPECT_EQ(bridge_addr(), ":8787");

  for (auto [status, ok] : std::vector<std::pair<std::optional<int>, bool>>{
           {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {std::nullopt, false}})
    EXPECT_EQ(LocalRequest::ok(status), ok) << status.value_or(-1);

  for (auto [body, msg] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"error":"x","message":"It broke."})", "It broke."},
           {R"({"message":""})", std::nullopt},
           {R"({"message":null})", std::nullopt},
           {R"({"error":"x"})", std::nullopt},
           {R"(["message"])", std::nullopt},
           {"not json", std::nullopt}})
    EXPECT_EQ(LocalRequest::message(body), msg) << body;
}

TEST(Listener, TheServerSideOfTheConnectionNamesItsOwner) {
  // 127.0.0.1:8787 serving 127.0.0.1:40000 (uid 1000), the listener (uid 1000), and a
  // connection of another user's program to port 9000; then the same served through an IPv6
  // socket taking IPv4 (::ffff:127.0.0.1).
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2253 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:2253 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:2328 0100007F:9C41 01 00000000:00000000 00:00000000 00000000  1001        0 3 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:2253 0000000000000000FFFF00000100007F:9C42 01 00000000:00000000 "
      "00:00000000 00000000   1002        0 4 1\n";
  auto conn = [](int server_port, int client_port) {
    return net::Connected{.local_ip = "127.0.0.1", .local_port = client_port, .remote_ip = "127.0.0.1",
                          .remote_port = server_port};
  };
  EXPECT_EQ(server_uid(tcp, conn(8787, 40000)), 1000u);
  EXPECT_EQ(server_uid(tcp, conn(9000, 40001)), 1001u);
  EXPECT_EQ(server_uid(tcp, conn(8787, 40002)), std::nullopt);
  EXPECT_EQ(server_uid(tcp6, conn(8787, 40002)), 1002u);
  EXPECT_EQ(server_uid("", conn(8787, 40000)), std::nullopt);
}

TEST(Requests, AnswersComeBackOnTheExecutorFromOurOwnListener) {
  testing::FakeBridge fake;
  fake.answer("GET /companion/status", {.status = 200, .body = R"({"name":"Desk"})"});
  ScopedEnv env;
  env.set("TOLVO_TEST_PORT", std::to_string(fake.port()));
  ManualExecutor ex;
  Requests requests(ex);
  std::optional<Answer> got;
  auto main_thread = std::this_thread::get_id();
  std::thread::id answered_on;
  requests.send(LocalRequest::make("/companion/status"), [&](Answer a) {
    answered_on = std::this_thread::get_id();
    got = std::move(a);
  });
  ASSERT_TRUE(ex.run_until([&] { return got.has_value(); }));
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ((*got)->status, 200);
  EXPECT_EQ(answered_on, main_thread);

  // The same through a task.
  Scope scope(ex);
  std::optional<int> status;
  scope.spawn([](Requests& r, std::optional<int>& out) -> Task<void> {
    auto a = co_await r.send(LocalRequest::make("/nothing"));
    out = a ? a->status : -1;
  }(requests, status));
  ASSERT_TRUE(ex.run_until([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 404);
}

TEST(CompanionStatus, StrictOutsideLooseInsideAPhone) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"other":1})", true},
      {R"({"on":null})", true},
      {R"({"on":"yes"})", false},
      {R"({"phones":{}})", false},
      {R"({"phones":[{"name":"no id"}]})", false},
      {R"({"screen":{"watching":["a",1]}})", false},
      {R"({"screen":[]})", false},
      {"[]", false},
      {"nope", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CompanionStatus::parse(c.body).has_value(), c.ok) << c.body;
  EXPECT_EQ(*CompanionStatus::parse(R"({"other":1,"on":null})"), CompanionStatus{});

  auto s = CompanionStatus::parse(
      R"({"name":"Desk","on":true,"phones":[{"id":"p1","role":3,"guest":"x","name":"Ana","ownerSince":"2026-01-01T00:00:00Z"},
          {"id":"p2","guest":{"mode":"watch","projects":["a",2]}}],"screen":{"available":false,"on":false}})");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->phones->size(), 2u);
  const auto& p1 = (*s->phones)[0];
  EXPECT_EQ(p1.role, std::nullopt);
  EXPECT_EQ(p1.guest, std::nullopt);
  EXPECT_EQ(p1.name, "Ana");
  // One element that is no text makes the whole list count as absent.
  EXPECT_EQ((*s->phones)[1].guest, (GuestScope{.projects = {}, .sessions = {}, .mode = "watch", .ends = {}}));
  EXPECT_EQ(s->screen->available, false);
}

}  // namespace
}  // namespace tolvo::companion
