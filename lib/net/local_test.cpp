#include "lib/net/local.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;

// What the callbacks were handed, in order: "head 200 text/plain", "body <bytes>", "wait".
struct Seen {
  std::vector<std::string> events;
  Status st;
};

Seen run(LocalServer& s, LoopbackRequest req, std::function<bool(std::string_view)> on_body = {},
         const Context& ctx = Context::background()) {
  Seen out;
  req.on_wait = [&] { out.events.push_back("wait"); };
  if (req.url.empty()) req.url = "http://127.0.0.1:4000/p?q=1";
  out.st = s.send(
      ctx, req,
      [&](const LoopbackHead& h) {
        out.events.push_back("head " + std::to_string(h.status) + " " + h.headers.value("Content-Type"));
        return true;
      },
      [&](std::string_view piece) {
        out.events.push_back("body " + std::string(piece));
        return on_body ? on_body(piece) : true;
      });
  return out;
}

LocalServer& serving(LocalServer& s, Handler h, ServerOptions opt = {}) {
  s.serve_with(std::move(h), std::move(opt));
  return s;
}

TEST(LocalServer, TheRequestIsTheOneTheLoopbackClientWouldSend) {
  LocalServer s;
  Request seen;
  serving(s, [&](ResponseWriter&, Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.raw_query = r.raw_query;
    seen.headers = r.headers;
    seen.host = r.host;
    seen.remote_addr = r.remote_addr;
    seen.local_addr = r.local_addr;
    seen.version = r.version;
  });
  LoopbackRequest req{.method = "POST", .url = "http://127.0.0.1:4000/api/x%20y?a=1", .headers = {}, .body = nullptr, .on_wait = nullptr};
  req.headers.set("X-Pelk-Channel", "secret");
  req.headers.set("Content-Length", "99");  // framing is the client's own
  req.headers.set("Connection", "close");
  ASSERT_TRUE(run(s, req).st);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/x%20y?a=1");
  EXPECT_EQ(seen.path, "/api/x y");
  EXPECT_EQ(seen.raw_query, "a=1");
  EXPECT_EQ(seen.host, "127.0.0.1:4000");
  EXPECT_EQ(seen.local_addr, "127.0.0.1:4000");
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(seen.version, 11);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:4000"}, {"X-Pelk-Channel", "secret"}, {"Content-Length", "0"}};
  EXPECT_EQ(seen.headers.all(), want);

  // What the client would refuse to send never reaches the handler.
  int calls = 0;
  serving(s, [&](ResponseWriter&, Request&) { ++calls; });
  LoopbackRequest bad = req;
  bad.headers.set("X-Split", "a\r\nInjected: 1");
  EXPECT_FALSE(run(s, bad).st);
  bad = req;
  bad.method = "GE T";
  EXPECT_FALSE(run(s, bad).st);
  bad = req;
  bad.url = "http://example.com/";
  EXPECT_FALSE(run(s, bad).st);
  bad = req;
  bad.url = "http://127.0.0.1:4000/api/%zz";
  EXPECT_FALSE(run(s, bad).st);
  EXPECT_EQ(calls, 0);

  LocalServer unset;
  EXPECT_FALSE(unset.ready());
  EXPECT_FALSE(run(unset, req).st);
}

TEST(LocalServer, AnswersComeAsTheWireWouldCarryThem) {
  LocalServer s;
  struct Case {
    const char* name;
    std::string method;
    Handler h;
    std::vector<std::string> want;
    bool ok;
  };
  const std::string big(LoopbackClient::kPiece + 10, 'b');
  const Case cases[] = {
      {"plain", "GET",
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Type", "text/plain");
         w.write("a");
         w.write("b");
         w.header().set("Content-Type", "late");  // after the head: nobody sees it
       },
       {"head 200 text/plain", "body ab"}, true},
      {"nothing written", "GET", [](ResponseWriter&, Request&) {}, {"head 200 "}, true},
      {"streamed", "GET",
       [](ResponseWriter& w, Request&) {
         w.write("one");
         w.flush();
         w.flush();
         w.write("two");
       },
       {"head 200 ", "body one", "wait", "wait", "body two"}, true},
      {"in pieces", "GET", [&](ResponseWriter& w, Request&) { w.write(big); },
       {"head 200 ", "body " + big.substr(0, LoopbackClient::kPiece), "body bbbbbbbbbb"}, true},
      {"head", "HEAD", [](ResponseWriter& w, Request&) { w.write("hidden"); }, {"head 200 "}, true},
      {"no content", "GET",
       [](ResponseWriter& w, Request&) {
         w.write_header(204);
         w.write("hidden");
       },
       {"head 204 "}, true},
      {"past its length", "GET",
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "2");
         EXPECT_TRUE(w.write("ab"));
         EXPECT_FALSE(w.write("c"));
       },
       {"head 200 ", "body ab"}, true},
      {"short of its length", "GET",
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "5");
         w.write("ab");
       },
       {"head 200 ", "body ab"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serving(s, c.h);
    auto got = run(s, {.method = c.method, .url = "", .headers = {}, .body = nullptr, .on_wait = nullptr});
    EXPECT_EQ(got.events, c.want);
    EXPECT_EQ(bool(got.st), c.ok);
  }

  // A callback that stops the answer: the handler's writes fail from then on, and the call is
  // over without a failure, as a client that hung up would leave it.
  bool later = true;
  serving(s, [&](ResponseWriter& w, Request&) {
    w.write("x");
    w.flush();
    later = w.write("y");
  });
  auto stopped = run(s, {}, [](std::string_view) { return false; });
  EXPECT_TRUE(stopped.st);
  EXPECT_FALSE(later);
}

TEST(LocalServer, APanicIsAnsweredAndReported) {
  LocalServer s;
  int reported = 0;
  ServerOptions opt;
  opt.on_panic = [&](std::exception_ptr, const Request& r) {
    ++reported;
    EXPECT_EQ(r.path, "/p");
  };
  serving(s, [](ResponseWriter& w, Request&) {
    w.write("never seen");
    throw std::runtime_error("boom");
  }, opt);
  auto before = run(s, {});
  EXPECT_TRUE(before.st);
  EXPECT_EQ(before.events, (std::vector<std::string>{"head 500 application/json",
                                                     "body {\"error\":\"internal\",\"message\":\"Something went wrong.\"}"}));
  // Once the head is out the answer can only break off.
  serving(s, [](ResponseWriter& w, Request&) {
    w.write("half");
    w.flush();
    throw std::runtime_error("boom");
  }, opt);
  auto after = run(s, {});
  EXPECT_FALSE(after.st);
  EXPECT_EQ(after.events, (std::vector<std::string>{"head 200 ", "body half", "wait"}));
  EXPECT_EQ(reported, 2);
}

// A body source that hands out the pieces given, then waits until its context ends.
std::function<Result<size_t>(const Context&, std::string&, size_t)> pieces(std::vector<std::string> list,
                                                                           bool then_end = true) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(list));
  return [left, then_end](const Context& ctx, std::string& out, size_t) -> Result<size_t> {
    if (!left->empty()) {
      out += left->front();
      size_t n = left->front().size();
      left->erase(left->begin());
      return n;
    }
    if (then_end) return size_t(0);
    ctx.wait_for(10s);
    return fail("test: the body source gave up");
  };
}

TEST(LocalServer, BodiesAreReadUnderTheServersLimits) {
  LocalServer s;
  ServerOptions opt;
  opt.body_limit = 8;
  opt.body_idle_timeout = 100ms;
  opt.max_body_bytes_held = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::string> body;
    bool then_end;
    std::string head, last;
  };
  const Case cases[] = {
      {"whole", {"abc", "defgh"}, true, "head 200 ", "body read abcdefgh"},
      {"past the limit", {"abcde", "fghij"}, true, "head 413 text/plain; charset=utf-8", "body 413 " + std::string(status_text(413)) + "\n"},
      {"stalled", {"ab"}, false, "head 408 text/plain; charset=utf-8", "body 408 " + std::string(status_text(408)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serving(s, [&](ResponseWriter& w, Request& r) {
      auto b = r.body.read_all();
      if (b) w.write("read " + *b);
    }, opt);
    LoopbackRequest req{.method = "POST", .url = "", .headers = {}, .body = pieces(c.body, c.then_end), .on_wait = nullptr};
    EXPECT_EQ(run(s, req).events, (std::vector<std::string>{c.head, c.last}));
  }

  // Reads take at most what was asked for, the rest comes next.
  serving(s, [&](ResponseWriter& w, Request& r) {
    std::string out;
    while (r.body.read(out, 3).value_or(0) > 0) out += "|";
    w.write(out);
  }, opt);
  EXPECT_EQ(run(s, {.method = "POST", .url = "", .headers = {}, .body = pieces({"abcdefg"}), .on_wait = nullptr}).events.back(),
            "body abc|def|g|");

  // Bytes held by running calls count against the shared cap.
  opt.max_body_bytes_held = 4;
  serving(s, [&](ResponseWriter& w, Request& r) {
    if (r.body.read_all()) w.write("read");
  }, opt);
  EXPECT_EQ(run(s, {.method = "POST", .url = "", .headers = {}, .body = pieces({"abc", "de"}), .on_wait = nullptr}).events.front(),
            "head 503 text/plain; charset=utf-8");
  EXPECT_EQ(s.held(), 0u);

  // A stream's body waits for as long as its context lasts, and the call's end ends it.
  Context ctx = Context::background().child();
  std::optional<Error> err;
  serving(s, [&](ResponseWriter&, Request& r) {
    std::string out;
    auto n = r.body.read_stream(out, 16, r.ctx);
    if (n) n = r.body.read_stream(out, 16, r.ctx);
    if (!n) err = n.error();
  }, opt);
  std::thread ender([&] {
    std::this_thread::sleep_for(300ms);  // past the idle time-out, which a stream does not have
    ctx.cancel();
  });
  run(s, {.method = "POST", .url = "", .headers = {}, .body = pieces({"ab"}, false), .on_wait = nullptr}, {}, ctx);
  ender.join();
  ASSERT_TRUE(err);
}

}  // namespace
}  // namespace tolvo::net
