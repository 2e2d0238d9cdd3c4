// A route group stands alone: made from its Deps, it answers through a recorder with no
// Server, no door and no socket. This is the shape the groups still to come are tested in.
#include <gtest/gtest.h>

#include "internal/httpapi/testing.hpp"

namespace tolvo::httpapi {
namespace {

using testing::Bridge;

// Serves one request through a handler and returns what it answered.
net::Recorder serve(const net::Handler& h, net::Request r) {
  net::Recorder rec;
  h(rec, r);
  return rec;
}

// A daemon that answers as the desktop app would, or fails as told; it counts its calls.
class PingDaemon : public daemon::Caller {
 public:
  explicit PingDaemon(std::optional<Error> err = std::nullopt) : err_(std::move(err)) {}
  Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& req, const daemon::Opt&) override {
    ++calls;
    EXPECT_EQ(req.value("type", ""), "ping");
    EXPECT_TRUE(ctx.deadline().has_value());  // never a call without a time limit
    if (err_) return std::unexpected(*err_);
    return nlohmann::json{{"type", "pong"}};
  }
  daemon::Snapshot snapshot() override { return {}; }
  int calls = 0;

 private:
  std::optional<Error> err_;
};

TEST(HealthGroup, AnswersFromItsDeps) {
  struct Case {
    std::string name;
    std::shared_ptr<PingDaemon> daemon;
    std::string body;
  };
  const Case cases[] = {
      {"up", std::make_shared<PingDaemon>(), R"({"daemon":"up","edition":"core","ok":true,"version":"9.9.9"})"},
      {"Pelk quit", std::make_shared<PingDaemon>(daemon::failure({"pelk_quit", "Pelk quit.", false, ""})),
       R"({"daemon":"down","edition":"core","message":"Pelk quit.","ok":true,"reason":"pelk_quit","version":"9.9.9"})"},
      {"no daemon", nullptr, R"({"daemon":"down","edition":"core","ok":true,"reason":"daemon","version":"9.9.9"})"},
  };
  for (const Case& c : cases) {
    Health group(Health::Deps{.daemon = c.daemon, .edition = "core", .version = "9.9.9"});
    net::Recorder rec;
    net::Request r = net::make_request("GET", "/healthz");
    group.health(rec, r);
    EXPECT_EQ(rec.code(), 200) << c.name;
    EXPECT_EQ(rec.body, c.body + "\n") << c.name;
    if (c.daemon) {
      EXPECT_EQ(c.daemon->calls, 1) << c.name;
    }
  }
}

// The table binds each row to the group the wiring made; without the group its rows answer
// as not built behind the same wrappers, and both doors agree on /healthz.
TEST(HealthGroup, RowsFollowTheGroups) {
  Bridge b;
  b.server->groups = Groups{};
  net::Handler bare = b.server->front();
  EXPECT_EQ(serve(bare, net::make_request("GET", "/healthz")).code(), 501);
  EXPECT_EQ(serve(bare, testing::phone("GET", "/api/reach", b.key)).code(), 501);
  EXPECT_EQ(serve(bare, testing::phone("GET", "/api/reach", "nope")).code(), 401);

  auto daemon = std::make_shared<PingDaemon>();
  b.server->groups.set(std::make_shared<Health>(Health::Deps{.daemon = daemon, .edition = "x", .version = "1"}));
  for (const net::Handler& door : {b.server->front(), b.server->tunnel_port()}) {
    EXPECT_EQ(serve(door, net::make_request("GET", "/healthz")).body, "{\"daemon\":\"up\",\"edition\":\"x\",\"ok\":true,\"version\":\"1\"}\n");
  }
  EXPECT_EQ(daemon->calls, 2);
}

// Start-up fails, naming both groups, while a group the wiring of another reaches at call
// time is not made; a need that is met, or none at all, passes.
TEST(Groups, CheckNamesTheMissingGroup) {
  Groups none;
  EXPECT_TRUE(none.check().has_value());

  Groups g;
  g.need<Health>("threads");
  g.need<Paths>("starts");
  auto st = g.check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the threads group needs the health group, which is not made");

  g.set(std::make_shared<Health>(Health::Deps{}));
  st = g.check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the starts group needs the paths group, which is not made");

  g.set(std::make_shared<Paths>(Paths::Deps{}));
  EXPECT_TRUE(g.check().has_value());
  // The needs travel with a copy, which checks its own groups.
  Groups copy = g;
  copy.set(std::shared_ptr<Paths>());
  EXPECT_FALSE(copy.check().has_value());
  EXPECT_TRUE(g.check().has_value());
}

// A group held by pointer from the wiring must be made before it: made later, the pointer
// stays null, so the check keeps failing.
TEST(Groups, MadeBeforeItsHolder) {
  Groups g;
  g.set(std::make_shared<Health>(Health::Deps{}));
  EXPECT_EQ(g.made<Health>("desk"), g.get<Health>().get());
  EXPECT_EQ(g.made<Paths>("terminals"), nullptr);
  g.set(std::make_shared<Paths>(Paths::Deps{}));
  auto st = g.check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "httpapi: the terminals group needs the paths group, which is not made");
}

// The error code and the caller reach the log line through the request, so a wrapper that
// gives the handler a writer of its own between the log and the authentication loses neither.
class Relay : public net::ResponseWriter {
 public:
  explicit Relay(net::ResponseWriter& inner) : inner_(inner) {}
  net::Headers& header() override { return inner_.header(); }
  void write_header(int status) override { inner_.write_header(status); }
  bool write(std::string_view data) override { return inner_.write(data); }
  bool flush() override { return inner_.flush(); }
  std::unique_ptr<net::Conn> take_over() override { return inner_.take_over(); }
  int status() const override { return inner_.status(); }
  bool wrote_header() const override { return inner_.wrote_header(); }
  size_t bytes_written() const override { return inner_.bytes_written(); }

 private:
  net::ResponseWriter& inner_;
};

TEST(CallNote, SurvivesAWriterInBetween) {
  Bridge b;
  Server& s = *b.server;
  s.requests = reqlog::Log::open(b.dir);
  auto relayed = [](net::Handler next) {
    return [next](net::ResponseWriter& w, net::Request& r) {
      Relay own(w);
      next(own, r);
    };
  };
  net::Handler h = s.log(relayed(s.auth([&](net::ResponseWriter& w, net::Request& r) {
    write_err(w, r, 409, "busy", "Busy.");
  })));
  net::Recorder rec;
  net::Request r = testing::phone("GET", "/api/me", b.key);
  r.pattern = "GET /api/me";
  h(rec, r);
  EXPECT_EQ(rec.code(), 409);
  EXPECT_NE(b.requests_log().find("GET /api/me 409 code=busy device=legacy"), std::string::npos)
      << b.requests_log();
  EXPECT_NE(b.process_log().find("status=409 ms="), std::string::npos);
  EXPECT_NE(b.process_log().find("code=busy"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::httpapi
