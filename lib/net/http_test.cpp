#include "lib/net/http.hpp"

#include <gtest/gtest.h>

#include "lib/net/recorder.hpp"

namespace tolvo::net {
namespace {

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.value("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(h.has("X-Missing"));
  EXPECT_EQ(h.value("X-Missing"), "");

  h.set("SET-COOKIE", "c=3");  // replaces both, keeping the first one's place
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "c=3");
  EXPECT_EQ(h.all()[1].first, "content-type");
  h.del("Content-Type");
  EXPECT_EQ(h.all().size(), 1u);
}

TEST(Http, SetTargetAndQuery) {
  Request r;
  set_target(r, "/api/x%20y/a%2Fb?q=a%20b&plus=1+2&empty=&flag&q=second");
  EXPECT_EQ(r.raw_path, "/api/x%20y/a%2Fb");
  EXPECT_EQ(r.path, "/api/x y/a/b");
  EXPECT_EQ(r.raw_query, "q=a%20b&plus=1+2&empty=&flag&q=second");
  EXPECT_EQ(r.query("q"), "a b");  // the first value
  EXPECT_EQ(r.query("plus"), "1 2");
  EXPECT_TRUE(r.has_query("empty"));
  EXPECT_TRUE(r.has_query("flag"));
  EXPECT_FALSE(r.has_query("none"));
  EXPECT_EQ(r.query("none"), "");
  auto all = r.query_all();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4], (std::pair<std::string, std::string>{"q", "second"}));

  Request abs;
  set_target(abs, "http://example.com/p?x=1");
  EXPECT_EQ(abs.path, "/p");
  EXPECT_EQ(abs.raw_query, "x=1");
  Request bare;
  set_target(bare, "/p");
  EXPECT_EQ(bare.raw_query, "");
}

TEST(Http, Escapes) {
  EXPECT_EQ(unescape_path("a+b%41%zz%"), "a+bA%zz%");
  EXPECT_EQ(unescape_query("a+b%41"), "a bA");
  EXPECT_EQ(escape_query("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(unescape_query(escape_query("x y+z%")), "x y+z%");
  EXPECT_EQ(status_text(404), "Not Found");
  EXPECT_EQ(status_text(799), "");
}

TEST(Recorder, KeepsHeadersAsWritten) {
  Recorder w;
  EXPECT_EQ(w.code(), 200);
  w.header().set("Content-Type", "application/json");
  w.write("{}");
  w.header().set("X-Late", "1");
  EXPECT_TRUE(w.wrote_header());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers.value("Content-Type"), "application/json");
  EXPECT_FALSE(w.sent_headers.has("X-Late"));
  w.write_header(500);  // ignored once written
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{}");
  EXPECT_EQ(w.bytes_written(), 2u);
  EXPECT_EQ(w.take_over(), nullptr);

  auto r = make_request("POST", "/a?b=c", "body");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query("b"), "c");
  EXPECT_EQ(r.body.read_all().value_or("?"), "body");
  EXPECT_EQ(r.remote_addr, "127.0.0.1:50000");
}

struct Identity {
  std::string name;
};

TEST(Request, TypedValues) {
  Request r;
  EXPECT_EQ(r.get_value<Identity>(), nullptr);
  r.set_value(std::make_shared<const Identity>(Identity{"owner"}));
  ASSERT_NE(r.get_value<Identity>(), nullptr);
  EXPECT_EQ(r.get_value<Identity>()->name, "owner");
}

}  // namespace
}  // namespace tolvo::net
