#include <gtest/gtest.h>

#include <thread>

#include "internal/daemon/link.hpp"
#include "lib/testing/testing.hpp"
#include "platform/pelk/pelk.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"

namespace tolvo::daemon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using fakepelkd::FakePelkd;
using testing::TempDir;

const Failure& failure_in(const Result<json>& r) {
  static const Failure none{"<none>", "<none>", false, ""};
  if (r) return none;
  const Failure* f = r.error().detail<Failure>();
  return f != nullptr ? *f : none;
}

// A client on a temporary home where a daemon stand-in runs (or not yet).
struct Link : ::testing::Test {
  TempDir home{"tolvo-daemon-home"};
  std::unique_ptr<FakePelkd> fake;
  testing::LogFile log;
  std::atomic<int> looks{0};
  bool alive = true;
  std::shared_ptr<Host> host;
  std::unique_ptr<Client> client;

  // Unix socket only unless told: no process lookups on the tests' way.
  void start_fake(fakepelkd::Options o = {}) {
    o.home = home.path();
    fake = std::make_unique<FakePelkd>(o);
  }
  void make_client(ClientOptions opt = {}, bool real_lookups = false) {
    host = std::make_shared<Host>();
    host->home = home.path();
    if (real_lookups) {
      host->listen = listen_local;
      host->token = token_from_pid;
    } else {
      host->listen = [](int) { return std::optional<int>(); };
    }
    host->alive = [this] {
      ++looks;
      return alive;
    };
    opt.logger = log.logger();
    client = std::make_unique<Client>(host, std::move(opt));
  }
  void SetUp() override {
    start_fake({.tcp = false});
    make_client();
  }
  Result<json> call(json req, Opt opt = {}, Context ctx = Context::background()) {
    return client->call(ctx, req, opt);
  }
  int connects() { return int(fake->connects().size()); }
};

TEST_F(Link, ReplyTable) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {{"ping", "pong"},
               {"session:create", "session:created"},
               {"session:fork", "session:created"},
               {"session:stop", "session:updated"},
               {"session:resume", "session:updated"},
               {"session:update", "session:updated"},
               {"session:message", "session:message-sent"},
               {"settings:getModels", "settings:models"},
               {"auth0:getStatus", "auth0:status"},
               {"projects:list", "projects:list"}};
  for (const auto& c : cases) {
    // Skipped on the way: the hello again, database noise, an answer of another request, a
    // message that is no object, a foreign error; the reply may come as a binary message.
    fake->script(c.request,
                 json::array({{{"send", {{"type", "db:query"}}}},
                              {{"send", {{"type", "server:hello"}}}},
                              {{"send", {{"type", "other:thing"}, {"n", 1}}}},
                              {{"raw", "[1,2]"}},
                              {{"raw", "not json"}},
                              {{"send", {{"type", "error"}, {"message", "x"}, {"originalType", "session:get"}}}},
                              {{"binary", {{"type", c.reply}, {"echo", "$n"}}}}}),
                 1);
    auto r = call({{"type", c.request}, {"n", c.request}});
    ASSERT_TRUE(r) << c.request << ": " << r.error().message();
    EXPECT_EQ(*r, (json{{"type", c.reply}, {"echo", c.request}})) << c.request;
  }
  EXPECT_EQ(connects(), 1);  // one connection for every call

  // "limit" is dropped from a session list, and nothing is added to any request.
  fake->script("sessions:list", json::array({{{"send", {{"type", "sessions:list"}, {"sessions", json::array()}}}}}));
  ASSERT_TRUE(call({{"type", "sessions:list"}, {"limit", 50}, {"view", "recent"}}));
  auto sent = fake->wait_request("sessions:list");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["text"], R"({"type":"sessions:list","view":"recent"})");
}

TEST_F(Link, ErrorsAndMatches) {
  std::string hex(40, 'c');
  fake->script("x:get", json::array({{{"send", {{"type", "error"}, {"message", "bad id " + hex + " at /a?token=s3cret"}}}}}), 1);
  auto r = call({{"type", "x:get"}});
  EXPECT_EQ(failure_in(r).code, "daemon");
  EXPECT_EQ(failure_in(r).text, "bad id REDACTED at /a?token=REDACTED");
  EXPECT_TRUE(failure_in(r).after_write);

  fake->script("x:get", json::array({{{"send", {{"type", "error"}, {"message", "Sorry: Not authorized here"}, {"originalType", "x:get"}}}}}), 1);
  r = call({{"type", "x:get"}});
  EXPECT_EQ(failure_in(r).code, "unauthorized");
  EXPECT_EQ(r.error().message(), "Open Pelk and sign in.");

  fake->script("x:get", json::array({{{"send", {{"type", "error"}}}}}), 1);
  r = call({{"type", "x:get"}});
  EXPECT_EQ(failure_in(r).code, "daemon");
  EXPECT_EQ(r.error().message(), "daemon");  // no message: the code stands in

  // A judge: progress restarts the wait, a failure it gives is marked as sent, another error
  // is redacted.
  fake->script("session:create",
               json::array({{{"send", {{"type", "session:creating"}}}},
                            {{"send", {{"type", "session:created"}, {"requestId", "theirs"}}}},
                            {{"send", {{"type", "session:created"}, {"requestId", "$requestId"}}}}}));
  Opt mine{.timeout = 2s, .match = [](const json& m) -> Verdict {
             std::string t = m.value("type", "");
             if (t == "session:creating") return {.more = true};
             return {.done = t == "session:created" && m.value("requestId", "") == "r1"};
           }};
  r = call({{"type", "session:create"}, {"requestId", "r1"}}, mine);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["requestId"], "r1");
  Opt judge_fails{.timeout = 2s, .match = [](const json&) -> Verdict {
                    return {.error = failure({"conflict", "Taken.", false, ""})};
                  }};
  r = call({{"type", "session:create"}, {"requestId", "r2"}}, judge_fails);
  EXPECT_EQ(failure_in(r).code, "conflict");
  EXPECT_TRUE(failure_in(r).after_write);
  Opt judge_errs{.timeout = 2s, .match = [](const json&) -> Verdict {
                   return {.error = Error("token=abc broke")};
                 }};
  r = call({{"type", "session:create"}, {"requestId", "r3"}}, judge_errs);
  EXPECT_EQ(failure_in(r).code, "daemon");
  EXPECT_EQ(failure_in(r).text, "token=REDACTED broke");
  EXPECT_EQ(connects(), 1);  // none of these ends the connection
  EXPECT_EQ(client->snapshot().last_error, "daemon");

  // Refused types never reach the daemon and leave the last error alone. The stand-in reports
  // what it read over its own pipe, after it answered: the count is taken once the last request
  // above is in.
  auto reported = [&](const std::string& id) {
    for (const auto& m : fake->requests()) {
      if (m.is_object() && m.value("requestId", "") == id) return true;
    }
    return false;
  };
  testing::wait_until([&] { return reported("r3"); }, testing::slack(5s), 5ms);
  size_t asked = fake->requests().size();
  for (json bad : {json{{"n", 1}}, json{{"type", ":a:b"}}, json{{"type", "a::b"}}, json{{"type", "a:b:"}}}) {
    r = call(bad);
    EXPECT_EQ(failure_in(r).text, "message is not allowed") << bad;
    EXPECT_FALSE(failure_in(r).after_write);
  }
  EXPECT_EQ(fake->requests().size(), asked);
  EXPECT_EQ(client->snapshot().last_error, "daemon");
  ASSERT_TRUE(call({{"type", "ping"}}));
  EXPECT_EQ(client->snapshot().last_error, "");
}

TEST_F(Link, RetryAfterDropOnlyForReads) {
  fake->script("session:get", json::array({{{"drop", true}}}), 1);
  fake->script("session:get", json::array({{{"send", {{"type", "session:get"}, {"ok", true}}}}}), 1);
  auto r = call({{"type", "session:get"}, {"sessionId", "abcdefgh-1234"}});
  ASSERT_TRUE(r) << r.error().message();
  // The stand-in reports what it saw through its own event stream, which may trail the answer.
  testing::wait_until([&] { return connects() >= 2 && fake->requests().size() >= 2; }, 2s);
  EXPECT_EQ(connects(), 2);
  EXPECT_EQ(fake->requests().size(), 2u);

  fake->script("session:message", json::array({{{"drop", true}}}), 1);
  r = call({{"type", "session:message"}, {"sessionId", "abcdefgh-1234"}});
  EXPECT_EQ(failure_in(r).code, "daemon_unreachable");
  EXPECT_EQ(failure_in(r).text, "The daemon connection dropped.");
  EXPECT_TRUE(failure_in(r).after_write);
  EXPECT_FALSE(failure_in(r).detail.empty());
  auto count_messages = [&] {
    int n = 0;
    for (const auto& m : fake->requests()) n += m.value("type", "") == "session:message";
    return n;
  };
  testing::wait_until([&] { return count_messages() >= 1; }, 2s);
  std::this_thread::sleep_for(100ms);  // a repeated write would show by now
  int messages = count_messages();
  EXPECT_EQ(messages, 1);  // a write is never repeated

  // An unwritten request is tried again on a fresh connection, whatever its class: the daemon
  // closed the idle connection, so the write fails and the second try goes through.
  fake->script("session:stop", json::array({{{"send", {{"type", "session:updated"}}}}}));
  ASSERT_TRUE(call({{"type", "ping"}}));
  fake->drop();
  ASSERT_TRUE(testing::wait_until([&] { return fake->wait_event("disconnect", 0, 0ms).has_value(); }, 2s));
  // The connection's reader must see the end before the next call writes; on a loaded
  // machine its thread may wait a while for its turn.
  std::this_thread::sleep_for(testing::slack(300ms));
  r = call({{"type", "session:stop"}});
  EXPECT_TRUE(r) << r.error().message();

  std::string logged = log.text();
  EXPECT_NE(logged.find("msg=daemon type=session:get ms="), std::string::npos) << logged;
  EXPECT_NE(logged.find("result=ok session=abcdefgh\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("type=session:message ms="), std::string::npos) << logged;
  EXPECT_NE(logged.find("result=error session=abcdefgh detail="), std::string::npos) << logged;
}

TEST_F(Link, TimeoutCancelAndProgress) {
  fake->script("x:get", json::array());  // never answered
  auto t0 = std::chrono::steady_clock::now();
  auto r = call({{"type", "x:get"}}, Opt{.timeout = 300ms, .match = {}});
  EXPECT_EQ(failure_in(r).code, "timeout");
  EXPECT_EQ(failure_in(r).text, "timed out waiting for the daemon");
  EXPECT_TRUE(failure_in(r).after_write);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto closed = fake->wait_event("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1001);

  // The caller's own deadline is a time-out too (retried reads do not stretch it).
  r = call({{"type", "x:get"}}, {}, Context::background().with_timeout(300ms));
  EXPECT_EQ(failure_in(r).code, "timeout");

  // A cancellation is no deadline.
  fake->script("session:message", json::array());
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  r = call({{"type", "session:message"}}, {}, ctx);
  canceller.join();
  EXPECT_EQ(failure_in(r).code, "daemon_unreachable");
  EXPECT_EQ(failure_in(r).text, "The daemon connection dropped.");
  EXPECT_EQ(client->snapshot().last_error, "daemon_unreachable");

  // Progress every 100 ms keeps a 250 ms wait alive for over a second; then it ends 250 ms
  // after the last.
  json steps = json::array();
  for (int i = 0; i < 12; ++i) {
    steps.push_back({{"wait_ms", 100}});
    steps.push_back({{"send", {{"type", "x:progress"}}}});
  }
  fake->script("x:run", steps, 1);
  Opt progress{.timeout = 250ms, .match = [](const json& m) -> Verdict {
                 return {.more = m.value("type", "") == "x:progress"};
               }};
  t0 = std::chrono::steady_clock::now();
  r = call({{"type", "x:run"}}, progress);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(failure_in(r).code, "timeout");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Link, LargeMessages) {
  // Above the WebSocket library's usual limit, below the daemon link's.
  fake->script("x:get", json::array({{{"big", 2 << 20}}, {{"send", {{"type", "x:get"}}}}}), 1);
  ASSERT_TRUE(call({{"type", "x:get"}}));
  EXPECT_EQ(connects(), 1);
  // Past 32 MiB the connection breaks; the read is tried once more.
  fake->script("x:get", json::array({{{"big", (32 << 20) + 16}}}), 1);
  fake->script("x:get", json::array({{{"send", {{"type", "x:get"}, {"second", true}}}}}), 1);
  auto r = call({{"type", "x:get"}}, Opt{.timeout = 20s, .match = {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["second"], true);
  // The stand-in counts a connection on its own thread.
  EXPECT_TRUE(testing::wait_until([&] { return connects() == 2; }, 5s)) << connects();
}

TEST_F(Link, CallerGivingUpIsNoQuit) {
  alive = false;  // as a process listing may say while the daemon still answers
  Context gone = Context::background().child();
  gone.cancel();
  auto r = call({{"type", "ping"}}, {}, gone);
  EXPECT_EQ(failure_in(r).code, "daemon_unreachable");
  r = call({{"type", "ping"}}, {}, Context::background().with_timeout(-1ms));
  EXPECT_EQ(failure_in(r).code, "timeout");
  EXPECT_FALSE(failure_in(r).after_write);
  r = call({{"type", "ping"}});
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(Link, QuitMemoryEndsWithChangedFiles) {
  fake.reset();  // the desktop app is closed
  alive = false;
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  make_client(ClientOptions{.clock = [clock] { return *clock; }});
  host->apps = {home.path()};  // installed
  auto r = call({{"type", "ping"}});
  EXPECT_EQ(failure_in(r).code, "pelk_quit");
  EXPECT_EQ(failure_in(r).text, "Pelk is not running on this Mac. Open Pelk and retry.");
  EXPECT_EQ(looks, 1);
  for (int i = 0; i < 3; ++i) {
    *clock += 9s;
    EXPECT_EQ(failure_in(call({{"type", "ping"}})).code, "pelk_quit");
  }
  EXPECT_EQ(looks, 1);  // answered from memory for 30 s
  *clock += 4s;
  EXPECT_EQ(failure_in(call({{"type", "ping"}})).code, "pelk_quit");
  EXPECT_EQ(looks, 2);  // then looked for again

  // The app starts and writes its socket: the next call connects at once.
  start_fake({.tcp = false});
  auto ok = call({{"type", "ping"}});
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(client->snapshot().last_error, "");
  EXPECT_TRUE(client->snapshot().socket);
}

TEST_F(Link, DialOrderWithAndWithoutToken) {
  fake.reset();
  start_fake({});  // socket and port
  make_client({}, true);
  ASSERT_TRUE(call({{"type", "ping"}}));
  testing::wait_until([&] { return !fake->connects().empty(); }, testing::slack(5s), 5ms);
  auto first = fake->connects();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["via"], "tcp");
  EXPECT_EQ(first[0]["token"], fake->token());

  // With no token to be read, the socket goes first.
  make_client({}, true);
  host->token = [](int) { return std::string(); };
  ASSERT_TRUE(call({{"type", "ping"}}));
  // The stand-in reports connections over its own pipe, after it answered.
  testing::wait_until([&] { return fake->connects().size() >= 2; }, testing::slack(5s), 5ms);
  auto second = fake->connects();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["via"], "unix");
  EXPECT_EQ(second[1]["token"], "");

  // A daemon that turns the token away, with no socket: every try failed while the app runs.
  fake.reset();
  start_fake({.unix_socket = false});
  make_client({}, true);
  host->token = [](int) { return std::string(40, 'e'); };
  auto r = call({{"type", "ping"}});
  EXPECT_EQ(failure_in(r).code, "daemon_unreachable");
  EXPECT_EQ(failure_in(r).text, "Cannot reach the Pelk daemon.");
  EXPECT_FALSE(failure_in(r).after_write);
  EXPECT_EQ(log.text().find(std::string(40, 'e')), std::string::npos);
}

TEST_F(Link, SnapshotAndSignIn) {
  EXPECT_EQ(client->call_sign_in(Context::background()), (std::pair<std::string, bool>{"owner@example.com", true}));
  struct Case {
    json status;
  } cases[] = {{{{"type", "auth0:status"}, {"authenticated", false}, {"email", "a@b"}}},
               {{{"type", "auth0:status"}, {"authenticated", "true"}, {"email", "a@b"}}},
               {{{"type", "auth0:status"}, {"authenticated", true}, {"email", " nobody "}}},
               {{{"type", "error"}, {"message", "Not authorized"}}}};
  for (const auto& c : cases) {
    fake->script("auth0:getStatus", json::array({{{"send", c.status}}}), 1);
    EXPECT_EQ(client->call_sign_in(Context::background()), (std::pair<std::string, bool>{"", false})) << c.status;
  }
  fake->script("auth0:getStatus", json::array({{{"send", {{"type", "auth0:status"}, {"authenticated", true}, {"email", " me@x.io\n"}}}}}), 1);
  EXPECT_EQ(client->call_sign_in(Context::background()).first, "me@x.io");

  // Calls waiting for their turn count as in flight, and go on the wire one after another.
  fake->script("x:get", json::array({{{"wait_ms", 400}}, {{"send", {{"type", "x:get"}}}}}));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_TRUE(call({{"type", "x:get"}})); });
  EXPECT_TRUE(testing::wait_until([&] { return client->snapshot().inflight == 3; }, 2s));
  for (auto& t : callers) t.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1200ms);
  Snapshot s = client->snapshot();
  EXPECT_EQ(s.inflight, 0);
  EXPECT_TRUE(s.socket);
}

TEST_F(Link, Upload) {
  fake.reset();
  start_fake({});
  make_client({}, true);
  auto path = client->upload(Context::background(), "shot.png", "image/png", std::string("\x89PNG\0\1", 6));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(testing::read_file(*path), std::string("\x89PNG\0\1", 6));
  auto req = fake->wait_event("upload_request");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["via"], "tcp");
  EXPECT_EQ((*req)["target_has_token"], true);
  EXPECT_EQ((*req)["content_type"], "application/json");
  auto up = fake->wait_event("upload");
  EXPECT_EQ((*up)["mimeType"], "image/png");
  EXPECT_EQ((*up)["keys"], json::array({"data", "filename", "mimeType"}));

  struct Case {
    int status;
    std::string body;
    std::string path;  // "" when it fails
  } cases[] = {{200, R"({"path":"  /stored/a.png \n","other":1})", "/stored/a.png"},
               {201, R"({"path":"/b"})", "/b"},
               {302, R"({"path":"/c"})", ""},
               {500, R"({"path":"/d"})", ""},
               {200, R"({"path":"  "})", ""},
               {200, R"({"path":7})", ""},
               {200, "not json", ""},
               {200, std::string(100 << 10, ' ') + R"({"path":"/far"})", ""}};
  for (const auto& c : cases) {
    fake->upload_answer(c.status, c.body);
    size_t before = fake->events().size();
    auto r = client->upload(Context::background(), "a.txt", "text/plain", "hi");
    if (c.path.empty()) {
      ASSERT_FALSE(r) << c.status << c.body.substr(0, 40);
      EXPECT_EQ(r.error().message(), "The Mac could not store that file.");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.path);
    }
    ASSERT_TRUE(fake->wait_event("upload_request", before));
    std::this_thread::sleep_for(50ms);
    int uploads = 0;
    auto ev = fake->events();
    for (size_t i = before; i < ev.size(); ++i) uploads += ev[i].value("event", "") == "upload_request";
    EXPECT_EQ(uploads, 1) << c.status;  // no redirect followed
  }

  // Through the socket alone, calls work but uploads cannot go.
  fake.reset();
  start_fake({.tcp = false});
  make_client({}, true);
  ASSERT_TRUE(call({{"type", "ping"}}));
  auto r = client->upload(Context::background(), "a.txt", "text/plain", "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail<Failure>()->code, "daemon_unreachable");

  // With the app closed, every upload looks again (no quit memory).
  fake.reset();
  alive = false;
  make_client();
  int before = looks;
  for (int i = 0; i < 2; ++i) {
    r = client->upload(Context::background(), "a.txt", "text/plain", "hi");
    EXPECT_EQ(r.error().message(), "Pelk is not installed on this Mac.");
  }
  EXPECT_EQ(looks, before + 2);
}

}  // namespace
}  // namespace tolvo::daemon
