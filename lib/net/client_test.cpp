#include "lib/net/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "lib/net/router.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::net {
namespace {

using namespace tolvo::net::testing;
using Clock = std::chrono::steady_clock;

ClientRequest call(std::string url, const std::function<void(ClientRequest&)>& f = {}) {
  ClientRequest r;
  r.url = std::move(url);
  if (f) f(r);
  return r;
}

Handler test_routes() {
  auto rt = std::make_shared<Router>();
  EXPECT_TRUE(rt->handle("GET /hello", [](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.header().add("X-Multi", "a");
    w.header().add("X-Multi", "b");
    w.write_header(201);
    w.write("hi " + r.query("name"));
  }));
  EXPECT_TRUE(rt->handle("/echo", [](ResponseWriter& w, Request& r) {
    w.write(r.method + "|" + r.headers.value("X-Token") + "|" + r.headers.value("Content-Type") + "|" +
            r.headers.value("Expect") + "|" + r.body.read_all(4 << 20).value_or("?"));
  }));
  EXPECT_TRUE(rt->handle("GET /slow", [](ResponseWriter& w, Request& r) {
    r.ctx.wait_for(std::chrono::seconds(3));
    w.write("late");
  }));
  EXPECT_TRUE(rt->handle("GET /stream", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 3; ++i) {
      w.write("piece" + std::to_string(i));
      w.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }));
  EXPECT_TRUE(rt->handle("GET /big", [](ResponseWriter& w, Request&) { w.write(std::string(50000, 'x')); }));
  EXPECT_TRUE(rt->handle("GET /moved", [](ResponseWriter& w, Request&) {
    w.header().set("Location", "/hello?name=moved");
    w.write_header(302);
  }));
  return [rt](ResponseWriter& w, Request& r) { rt->serve(w, r); };
}

TEST(Client, StatusHeadersAndBody) {
  TestServer ts(test_routes());
  auto r = fetch(Context::background(), call(ts.url("/hello?name=ann")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hi ann");
  EXPECT_EQ(r->headers.value("content-type"), "text/plain");
  EXPECT_EQ(r->headers.values("X-Multi"), (std::vector<std::string>{"a", "b"}));

  // A large body goes in one piece, with no waiting for a go-ahead and no form type.
  auto post = call(ts.url("/echo"), [](ClientRequest& r) {
    r.method = "PUT";
    r.body = std::string(2 << 20, 'p');
    r.headers.set("X-Token", "t1\r\nX-Injected: 1");
  });
  auto e = fetch(Context::background(), post);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->body, "PUT|t1  X-Injected: 1|||" + post.body);

  // An empty POST is no form either.
  auto empty = fetch(Context::background(), call(ts.url("/echo"), [](ClientRequest& r) { r.method = "POST"; }));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "POST||||");

  auto del = fetch(Context::background(), call(ts.url("/echo"), [](ClientRequest& r) { r.method = "DELETE"; }));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE||||");
  auto head = fetch(Context::background(), call(ts.url("/hello"), [](ClientRequest& r) { r.method = "HEAD"; }));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->body, "");

  auto missing = fetch(Context::background(), call(ts.url("/nope")));
  ASSERT_TRUE(missing);  // any status is an answer
  EXPECT_EQ(missing->status, 404);
}

TEST(Client, RedirectsAndLimits) {
  TestServer ts(test_routes());
  auto off = fetch(Context::background(), call(ts.url("/moved")));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 302);
  EXPECT_EQ(off->headers.value("Location"), "/hello?name=moved");
  auto on = fetch(Context::background(), call(ts.url("/moved"), [](ClientRequest& r) { r.follow_redirects = true; }));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 201);
  EXPECT_EQ(on->body, "hi moved");

  auto big = fetch(Context::background(), call(ts.url("/big"), [](ClientRequest& r) { r.max_body_bytes = 1000; }));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 1000 bytes"), std::string::npos);
}

TEST(Client, HttpsOnlyRefusesEveryPlainHopAndTrustsTheGivenCa) {
  TestServer plain(test_routes());
  tolvo::testing::HttpsServer other([](const auto&) {
    tolvo::testing::HttpsServer::Reply a;
    a.body = "other";
    return a;
  });
  tolvo::testing::HttpsServer tls([&](const tolvo::testing::HttpsServer::Request& r) {
    tolvo::testing::HttpsServer::Reply a;
    if (r.target == "/to-http") {
      a.status = 302;
      a.headers = {{"Location", plain.url("/hello?name=plain")}};
    } else if (r.target == "/to-https") {
      a.status = 302;
      a.headers = {{"Location", other.origin() + "/x"}};
    } else {
      a.body = "tls";
    }
    return a;
  });
  tolvo::testing::TempDir dir;
  const auto both = dir.path() / "both.pem";
  {
    std::ofstream f(both);
    f << tolvo::testing::read_file(tls.ca_file()) << tolvo::testing::read_file(other.ca_file());
  }
  auto go = [&](std::string url, bool https_only, bool ca, std::filesystem::path file = {}) {
    return fetch(Context::background(), call(std::move(url), [&](ClientRequest& r) {
                   r.follow_redirects = true;
                   r.https_only = https_only;
                   if (ca) r.ca_file = (file.empty() ? tls.ca_file() : file).string();
                 }));
  };
  // The run's own CA is trusted only when given (both servers' CAs differ: the other's fails).
  EXPECT_FALSE(go(tls.origin() + "/", false, false));
  auto ok = go(tls.origin() + "/", true, true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "tls");
  // Plain http: followed as before without the rule, refused with it, first hop or redirect.
  auto down = go(tls.origin() + "/to-http", false, true);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->body, "hi plain");
  EXPECT_FALSE(go(tls.origin() + "/to-http", true, true));
  EXPECT_FALSE(go(plain.url("/hello"), true, false));
  // A stall ends the call long before its whole time-out.
  tolvo::testing::HttpsServer silent([](const auto&) {
    tolvo::testing::HttpsServer::Reply a;
    a.silent = true;
    return a;
  });
  auto began = Clock::now();
  auto stalled = fetch(Context::background(), call(silent.origin() + "/", [&](ClientRequest& r) {
                         r.ca_file = silent.ca_file().string();
                         r.timeout = std::chrono::seconds(60);
                         r.stall_timeout = std::chrono::seconds(1);
                       }));
  EXPECT_FALSE(stalled);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  // Another https origin is followed, checked against the CA given.
  EXPECT_FALSE(go(tls.origin() + "/to-https", true, true));
  auto moved = go(tls.origin() + "/to-https", true, true, both);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->body, "other");
}

TEST(Client, StreamsPieces) {
  TestServer ts(test_routes());
  std::vector<std::string> pieces;
  auto r = fetch(Context::background(), call(ts.url("/stream"), [&](ClientRequest& r) {
                   r.on_data = [&](std::string_view p) {
                     pieces.emplace_back(p);
                     return true;
                   };
                 }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  std::string all;
  for (auto& p : pieces) all += p;
  EXPECT_EQ(all, "piece0piece1piece2");
  EXPECT_GE(pieces.size(), 2u);

  int seen = 0;
  auto stopped = fetch(Context::background(), call(ts.url("/stream"), [&](ClientRequest& r) {
                         r.on_data = [&](std::string_view) {
                           ++seen;
                           return false;
                         };
                       }));
  ASSERT_TRUE(stopped) << stopped.error().message();  // stopping is the caller's choice, not a failure
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(seen, 1);
}

TEST(Client, TellsTheHeadBeforeTheBody) {
  TestServer ts(test_routes());
  struct Case {
    std::string path;
    bool go_on;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/hello?name=x", true, 201, "hi x"},
      {"/hello?name=x", false, 201, ""},   // stopped before any piece
      {"/moved", true, 302, ""},           // no body: told at the end
  };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    auto r = fetch(Context::background(), call(ts.url(c.path), [&](ClientRequest& r) {
                     r.on_head = [&](int status, const Headers& h) {
                       order.push_back(std::to_string(status) + " " + h.value("X-Multi"));
                       return c.go_on;
                     };
                     r.on_data = [&](std::string_view p) {
                       order.emplace_back(p);
                       return true;
                     };
                   }));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want{std::to_string(c.status) + (c.status == 201 ? " a" : " ")};
    if (!c.body.empty()) want.push_back(c.body);
    EXPECT_EQ(order, want) << c.path << " " << c.go_on;
  }
}

TEST(Client, TimeoutsCancellationAndErrorTexts) {
  TestServer ts(test_routes());
  auto slow = call(ts.url("/slow"), [](ClientRequest& r) {
    r.timeout = std::chrono::milliseconds(200);
    r.headers.set("Authorization", "Bearer s3cret-token");
  });
  auto t0 = Clock::now();
  auto r = fetch(Context::background(), slow);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(r.error().message().starts_with("net: GET " + ts.url("/slow") + ": ")) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);

  // Cancelling the context ends the call at once.
  auto ctx = Context::background().child();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  t0 = Clock::now();
  auto c = fetch(ctx, call(ts.url("/slow")));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled)) << c.error().message();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(800));

  auto d = fetch(Context::background().with_timeout(std::chrono::milliseconds(150)), call(ts.url("/slow")));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(ErrDeadline)) << d.error().message();

  // Nothing listens: a failure, and a password in the address is not shown.
  int port = ts.port;
  ts.server->close();
  auto refused = fetch(Context::background(), call("http://user:pw123@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("pw123"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("user:xxxxx@"), std::string::npos) << refused.error().message();
}


TEST(Client, OnConnectedSeesBothEndsAndCanDropTheCallUnsent) {
  std::atomic<int> served{0};
  TestServer ts([&](ResponseWriter& w, Request&) {
    ++served;
    w.write("ok");
  });
  Connected seen;
  auto ok = fetch(Context::background(), call(ts.url("/x"), [&](ClientRequest& r) {
    r.on_connected = [&](const Connected& c) {
      seen = c;
      return true;
    };
  }));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(seen.remote_ip, "127.0.0.1");
  EXPECT_EQ(seen.remote_port, ts.port);
  EXPECT_EQ(seen.local_ip, "127.0.0.1");
  EXPECT_GT(seen.local_port, 0);
  EXPECT_EQ(served.load(), 1);

  auto dropped = fetch(Context::background(), call(ts.url("/x"), [](ClientRequest& r) {
    r.on_connected = [](const Connected&) { return false; };
  }));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is(ErrUnreached)) << dropped.error().message();
  EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace tolvo::net
