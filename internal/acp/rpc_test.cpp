#include "internal/acp/rpc.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A connection whose agent is the test: lines written to `agent` arrive on the connection's
// reader; what the connection writes is kept in `sent`.
struct Wire {
  std::shared_ptr<Ring> ring = std::make_shared<Ring>(kRingSize);
  std::mutex mu;
  std::vector<std::string> sent;
  Conn conn{[this](std::string_view line) -> Status {
              std::lock_guard lock(mu);
              sent.emplace_back(line);
              return {};
            },
            ring};
  int agent = -1;
  int out = -1;
  std::jthread reader;

  Wire() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    out = p[0];
    agent = p[1];
  }
  void start() {
    reader = std::jthread([this] {
      conn.serve([this](char* p, size_t n) -> Result<size_t> {
        ssize_t got = ::read(out, p, n);
        if (got < 0) return fail("read");
        return size_t(got);
      });
    });
  }
  void say(std::string_view text) {
    while (!text.empty()) {
      ssize_t w = ::write(agent, text.data(), text.size());
      if (w <= 0) throw std::runtime_error("write");
      text.remove_prefix(size_t(w));
    }
  }
  void end() {
    if (agent >= 0) ::close(agent);
    agent = -1;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return sent;
  }
  ~Wire() {
    end();
    if (reader.joinable()) reader.join();
    ::close(out);
  }
};

TEST(Conn, RequestIdsCountFromOneAndAnswersFindTheirCall) {
  Wire w;
  w.start();
  auto a = w.conn.send("initialize", {{"protocolVersion", 1}});
  auto b = w.conn.send("session/new", nullptr);
  ASSERT_TRUE(a && b);
  auto sent = w.lines();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n");
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":2,"method":"session/new"})" "\n");

  // Answers out of order, an unknown key, and a carriage return before the line feed.
  w.say(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"},"extra":[1]})" "\r\n");
  w.say(R"({"id":1,"error":{"code":-32000,"message":"sign in","data":"x"}})" "\n");
  auto rb = (*b)->wait(Context::background());
  ASSERT_TRUE(rb && rb->result);
  EXPECT_EQ((*rb->result)["sessionId"], "s");
  auto ra = (*a)->wait(Context::background());
  ASSERT_TRUE(ra && ra->err);
  EXPECT_EQ(ra->err->message(), "acp: sign in (code -32000)");
  const RPCError* rpc = ra->err->detail<RPCError>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32000);
  EXPECT_EQ(rpc->data, "x");
}

struct Typed {
  int n = -1;
};
void from_json(const json& j, Typed& t) { t.n = j.at("n").get<int>(); }

TEST(Conn, CallDecodesItsResult) {
  struct Case {
    const char* name;
    const char* answer;  // the members after "id"
    bool ok;
    int want;  // out.n after the call
  };
  const Case cases[] = {
      {"result", R"("result":{"n":7})", true, 7},
      {"null result leaves out alone", R"("result":null)", true, -1},
      {"neither result nor error", R"("other":1)", false, -1},
      {"wrong type", R"("result":{"n":"seven"})", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.start();
    std::jthread agent([&] {
      testing::wait_until([&] { return !w.lines().empty(); }, 5000ms);
      w.say(std::string(R"({"jsonrpc":"2.0","id":1,)") + c.answer + "}\n");
    });
    Typed out;
    auto st = w.conn.call(Context::background(), "session/new", nullptr, out);
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("acp: bad session/new result: ")) << st.error().message();
    }
    EXPECT_EQ(out.n, c.want);
  }
}

// What the reading loop does with each kind of line, seen from a waiting call (id 1), the
// handlers and the ring.
TEST(Conn, Lines) {
  struct Case {
    const char* name;
    std::string line;
    bool answers_call;  // the call with id 1 got its answer
    const char* notified;  // method seen by on_notify, or ""
    const char* ring;      // what the ring holds afterwards
  };
  const Case cases[] = {
      {"answer", R"({"id":1,"result":true})", true, "", ""},
      {"quoted id is not ours", R"({"id":"1","result":true})", false, "", ""},
      {"float id is not ours", R"({"id":1.0,"result":true})", false, "", ""},
      {"unknown id", R"({"id":99,"result":true})", false, "", ""},
      {"id null with a method is a notification", R"({"id":null,"method":"session/update","params":{}})", false,
       "session/update", ""},
      {"id null without a method is junk", R"({"id":null,"result":1})", false, "",
       R"(stdout: {"id":null,"result":1})"},
      {"not JSON", "Loading model...", false, "", "stdout: Loading model..."},
      {"not an object", "[1,2]", false, "", "stdout: [1,2]"},
      {"method of the wrong type", R"({"id":1,"method":5})", false, "", R"(stdout: {"id":1,"method":5})"},
      {"error of the wrong type", R"({"id":1,"error":"no"})", false, "", R"(stdout: {"id":1,"error":"no"})"},
      {"blank", "   ", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    std::string notified;
    w.conn.on_notify([&](const std::string& m, const json&) { notified = m; });
    w.start();
    auto slot = w.conn.send("m", nullptr);
    ASSERT_TRUE(slot);
    w.say(c.line + "\n");
    w.end();
    w.reader.join();
    auto reply = (*slot)->wait(Context::background());
    ASSERT_TRUE(reply);
    EXPECT_EQ(!reply->err, c.answers_call) << (reply->err ? reply->err->message() : "");
    if (!c.answers_call) {
      EXPECT_TRUE(reply->err->is(ErrClosed));
    }
    EXPECT_EQ(notified, c.notified);
    EXPECT_EQ(w.ring->tail(1000), c.ring);
  }
}

TEST(Conn, AgentRequestsAreAnsweredOnceWithTheirOwnId) {
  Wire w;
  std::vector<Conn::Respond> kept;
  w.conn.on_request([&](const json&, const std::string& method, const json& params, Conn::Respond respond) {
    if (method == "fs/read_text_file") {
      respond(json{{"content", params["path"]}}, std::nullopt);
      respond(json{{"content", "again"}}, std::nullopt);  // a second answer writes nothing
    } else if (method == "later") {
      kept.push_back(respond);
    } else {
      respond(nullptr, RPCError{kCodeMethodNotFound, "Method not found: " + method, nullptr});
    }
  });
  w.start();
  w.say(R"({"jsonrpc":"2.0","id":0,"method":"fs/read_text_file","params":{"path":"/a"}})" "\n");
  w.say(R"({"jsonrpc":"2.0","id":"x-7","method":"terminal/create"})" "\n");
  w.say(R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"later"})" "\n");
  w.end();
  w.reader.join();
  ASSERT_EQ(kept.size(), 1u);
  // Kept past the end of the connection's reading; answering later still works, once.
  kept[0](json::object(), std::nullopt);
  kept[0](json::object(), std::nullopt);
  auto sent = w.lines();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","id":0,"result":{"content":"/a"}})" "\n");
  EXPECT_EQ(sent[1],
            R"({"jsonrpc":"2.0","id":"x-7","error":{"code":-32601,"message":"Method not found: terminal/create"}})"
            "\n");
  EXPECT_EQ(sent[2], R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})" "\n");
}

TEST(Conn, WithoutAHandlerRequestsGetMethodNotFound) {
  Wire w;
  w.start();
  w.say(R"({"id":5,"method":"session/request_permission","params":{}})" "\n");
  w.end();
  w.reader.join();
  auto sent = w.lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["error"]["code"], -32601);
  EXPECT_EQ(json::parse(sent[0])["error"]["message"], "Method not found: session/request_permission");
  EXPECT_EQ(json::parse(sent[0])["id"], 5);
}

TEST(Conn, ClosingFailsEveryWaiterAndEveryLaterCall) {
  Wire w;
  w.start();
  Result<std::optional<json>> results[2];
  std::jthread waiters[2];
  for (int i = 0; i < 2; ++i) {
    waiters[i] = std::jthread([&, i] {
      auto st = w.conn.call(Context::background(), "session/prompt", nullptr);
      results[i] = st ? Result<std::optional<json>>(std::nullopt) : fail(st.error());
    });
  }
  ASSERT_TRUE(testing::wait_until([&] { return w.lines().size() == 2; }, 5000ms));
  w.end();
  for (auto& t : waiters) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrClosed));
    EXPECT_EQ(r.error().message(), "acp: the agent's connection closed");
  }
  EXPECT_TRUE(w.conn.is_closed());
  auto late = w.conn.call(Context::background(), "session/prompt", nullptr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrClosed));
  EXPECT_EQ(w.lines().size(), 2u);  // nothing written for the late call
}

TEST(Conn, AContextThatEndsFirstIsTheCallsFailure) {
  Wire w;
  w.start();
  auto ctx = Context::background().with_timeout(50ms);
  auto st = w.conn.call(ctx, "session/prompt", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadline));
  w.say(R"({"id":1,"result":{}})" "\n");  // a late answer changes nothing
  auto next = w.conn.send("again", nullptr);
  ASSERT_TRUE(next);
  w.say(R"({"id":2,"result":7})" "\n");
  auto r = (*next)->wait(Context::background());
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ(*r->result, 7);
}

TEST(Conn, WriteFailuresReachTheCaller) {
  Conn conn([](std::string_view) -> Status { return fail("acp: write: the agent's input is closed"); });
  auto st = conn.call(Context::background(), "m", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acp: write: the agent's input is closed");
  EXPECT_TRUE(st.error().is(ErrClosed));  // an agent that exited before reading
  EXPECT_FALSE(conn.notify("session/cancel", {{"sessionId", "s"}}));
}

// A line of exactly 64 MiB with its line feed is read; one byte more is skipped whole, and the
// line after it is handled.
TEST(Conn, LinesUpTo64MiB) {
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Wire w;
    std::vector<size_t> sizes;
    w.conn.on_notify([&](const std::string&, const json& p) { sizes.push_back(p["t"].get_ref<const std::string&>().size()); });
    w.start();
    const std::string head = R"({"method":"n","params":{"t":")";
    const std::string foot = "\"}}\n";
    size_t fill = kMaxLine + extra - head.size() - foot.size();
    std::jthread agent([&] {
      w.say(head);
      std::string block(1 << 20, 'a');
      for (size_t left = fill; left > 0;) {
        size_t n = std::min(left, block.size());
        w.say(std::string_view(block).substr(0, n));
        left -= n;
      }
      w.say(foot);
      w.say(R"({"method":"n","params":{"t":"next"}})" "\n");
      w.end();
    });
    agent.join();
    w.reader.join();
    if (extra == 0) {
      ASSERT_EQ(sizes.size(), 2u);
      EXPECT_EQ(sizes[0], fill);
    } else {
      ASSERT_EQ(sizes.size(), 1u);
    }
    EXPECT_EQ(sizes.back(), 4u);
    EXPECT_EQ(w.ring->string(), "");
  }
}

TEST(Conn, ALastLineWithoutALineFeedCounts) {
  Wire w;
  std::string seen;
  w.conn.on_notify([&](const std::string& m, const json&) { seen = m; });
  w.start();
  w.say(R"({"method":"tail"})");
  w.end();
  w.reader.join();
  EXPECT_EQ(seen, "tail");
}

TEST(Ring, KeepsTheNewestBytes) {
  Ring r(10);
  EXPECT_EQ(r.write("abcdef"), 6u);
  r.write("ghijkl");
  EXPECT_EQ(r.string(), "cdefghijkl");
  r.write(std::string(25, 'x') + "0123456789");
  EXPECT_EQ(r.string(), "0123456789");

  Ring big(kRingSize);
  std::string p(100000, 'a');
  for (size_t i = 0; i < p.size(); ++i) p[i] = char('a' + i % 26);
  big.write(p);
  EXPECT_EQ(big.string(), p.substr(p.size() - kRingSize));
}

TEST(Ring, Tail) {
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    std::string want;
  };
  const std::string run900(900, 'z');
  const Case cases[] = {
      {"short, trimmed", "  \n hello \n\n", 800, "hello"},
      {"piece without a line feed stays whole", "first\n" + run900, 800, std::string(800, 'z')},
      {"starts at a line beginning", std::string(900, 'a') + "\nlast line", 800, "last line"},
      {"a line feed first in the piece", "abc\ndef", 4, "def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(kRingSize);
    r.write(c.text);
    EXPECT_EQ(r.tail(c.n), c.want);
  }
}

}  // namespace
}  // namespace tolvo::acp
