#include "internal/relay/feedback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

const Computer kComputer{std::string(64, '1'), std::string(64, '2')};

// A relay's feedback endpoint: records what arrives and answers with the given status and body.
struct Relay {
  std::mutex mu;
  std::vector<net::Request> seen;
  std::vector<std::string> bodies;
  int status = 201;
  std::string answer = "{\"ok\":true}";
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.body.read_all(kFeedbackMax);
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      bodies.push_back(body ? *body : "<unread>");
    }
    w.write_header(status);
    w.write(answer);
  }};
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port); }
  size_t calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A loopback port where nothing listens: the connection is refused.
struct Closed {
  int port = 0;
  int fd = testing::bind_loopback(0, &port);
  ~Closed() { ::close(fd); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Accepts connections and closes them at once: reached, but no answer.
struct Hangup {
  int port = 0;
  int fd = testing::listen_loopback(0, &port);
  std::atomic<int> accepted{0};
  std::thread t{[this] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      ++accepted;
      ::close(c);
    }
  }};
  ~Hangup() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(FeedbackUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string origin, want;
  } cases[] = {
      {"https://relay.example.com", "https://relay.example.com/v1/feedback"},
      {"https://user:pw@relay.example.com:8443/base?q=1#f", "https://relay.example.com:8443/v1/feedback"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/v1/feedback"},
      {"http://127.8.9.1", "http://127.8.9.1/v1/feedback"},
      {"http://localhost:80/x", "http://localhost:80/v1/feedback"},
      {"http://[::1]:9000", "http://[::1]:9000/v1/feedback"},
      {"http://192.168.1.2:9000", ""},
      {"http://relay.example.com", ""},
      {"ftp://relay.example.com", ""},
      {"wss://relay.example.com", ""},
      {"https://", ""},
      {"relay.example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = feedback_url(c.origin);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.origin;
      EXPECT_TRUE(got.error().is(ErrBadOrigin));
      EXPECT_EQ(got.error().message(), "relay origin must be https");
    } else {
      ASSERT_TRUE(got) << c.origin;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Feedback, PostsTheReportAsItIs) {
  Relay relay;
  const std::string report = "{\"text\":\"it broke\",\"pictures\":[]}";
  auto got = post_feedback_via(Context::background(), {}, {relay.origin() + "/ignored?x=1", ""}, kComputer, report);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  ASSERT_EQ(relay.calls(), 1u);
  const auto& r = relay.seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/feedback");
  EXPECT_EQ(r.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.value("X-Pelk-Computer"), kComputer.id);
  EXPECT_EQ(r.headers.value("X-Pelk-Secret"), kComputer.secret);
  EXPECT_EQ(relay.bodies[0], report);
}

TEST(Feedback, FallsBackOnlyWhenTheFirstCannotBeReached) {
  Relay fallback;
  {
    Closed closed;
    auto got = post_feedback_via(Context::background(), {}, {closed.origin(), fallback.origin()}, kComputer, "{}");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(fallback.calls(), 1u);
  }
  {
    // An error status is an answer.
    Relay first;
    first.status = 503;
    first.answer = "down for repair";
    auto got = post_feedback_via(Context::background(), {}, {first.origin(), fallback.origin()}, kComputer, "{}");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(got->body, "down for repair");
    EXPECT_EQ(fallback.calls(), 1u);
  }
  {
    // Reached, then no answer: that failure stands.
    Hangup first;
    auto got = post_feedback_via(Context::background(), {}, {first.origin(), fallback.origin()}, kComputer, "{}");
    ASSERT_FALSE(got);
    EXPECT_FALSE(unreached(got.error()));
    EXPECT_GE(first.accepted, 1);
    EXPECT_EQ(fallback.calls(), 1u);
  }
  {
    // Both unreachable: the last one's failure; blank origins are skipped.
    Closed a, b;
    auto got = post_feedback_via(Context::background(), {}, {a.origin(), " ", b.origin()}, kComputer, "{}");
    ASSERT_FALSE(got);
    EXPECT_TRUE(unreached(got.error()));
    EXPECT_NE(got.error().message().find(std::to_string(b.port)), std::string::npos) << got.error().message();
  }
  for (const std::vector<std::string>& origins : std::vector<std::vector<std::string>>{
           {}, {" ", fallback.origin()}, {"http://192.168.1.2:1", fallback.origin()}}) {
    auto got = post_feedback_via(Context::background(), {}, origins, kComputer, "{}");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrBadOrigin));
  }
  EXPECT_EQ(fallback.calls(), 1u);
}

TEST(Feedback, KeepsTheFirst64KiBOfTheAnswerAndNoSecretInFailures) {
  Relay relay;
  relay.answer = std::string(100000, 'z');
  auto got = post_feedback(Context::background(), {}, relay.origin(), kComputer, "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, std::string(kFeedbackAnswerMax, 'z'));

  Closed closed;
  auto down = post_feedback(Context::background(), {}, closed.origin(), kComputer, "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().find(kComputer.secret), std::string::npos);
}

}  // namespace
}  // namespace tolvo::relay
