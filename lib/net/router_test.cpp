#include "lib/net/router.hpp"

#include <gtest/gtest.h>

#include "lib/net/recorder.hpp"

namespace tolvo::net {
namespace {

struct Case {
  std::vector<std::string> patterns;  // registered in order; with want "error" the last must fail
  std::string method;
  std::string target;
  std::string want;  // the pattern that serves, or "301", "404", "405", "error"
  std::map<std::string, std::string> values = {};
  std::string header = {};  // Location for 301, Allow for 405, part of the error text for "error"
};

const std::vector<Case> kCases = {
    // Literal beats wildcard, in either registration order.
    {{"GET /api/connect/nonce", "GET /api/connect/{id}"}, "GET", "/api/connect/nonce", "GET /api/connect/nonce"},
    {{"GET /api/connect/{id}", "GET /api/connect/nonce"}, "GET", "/api/connect/abc", "GET /api/connect/{id}", {{"id", "abc"}}},
    {{"POST /api/accounts/chain", "POST /api/accounts/{aid}/{action}"}, "POST", "/api/accounts/chain", "POST /api/accounts/chain"},
    {{"POST /api/accounts/chain", "POST /api/accounts/{aid}/{action}"}, "POST", "/api/accounts/a1/remove",
     "POST /api/accounts/{aid}/{action}", {{"aid", "a1"}, {"action", "remove"}}},
    {{"GET /api/sessions/{id}", "GET /api/sessions/{id}/git"}, "GET", "/api/sessions/acp-9/git",
     "GET /api/sessions/{id}/git", {{"id", "acp-9"}}},
    // A literal that leads nowhere gives way to a wildcard at the same place.
    {{"GET /b/c/d", "GET /{a}/c/e"}, "GET", "/b/c/e", "GET /{a}/c/e", {{"a", "b"}}},
    // Rest-of-path wildcard, also empty; subtree patterns; {$}.
    {{"GET /files/{rest...}"}, "GET", "/files/a/b/c", "GET /files/{rest...}", {{"rest", "a/b/c"}}},
    {{"GET /files/{rest...}"}, "GET", "/files/", "GET /files/{rest...}", {{"rest", ""}}},
    {{"GET /files/{rest...}"}, "GET", "/files/a%2Fb/c%20d", "GET /files/{rest...}", {{"rest", "a/b/c d"}}},
    {{"GET /a/{$}", "GET /a/"}, "GET", "/a/", "GET /a/{$}"},
    {{"GET /a/{$}", "GET /a/"}, "GET", "/a/x/y", "GET /a/"},
    {{"GET /{$}", "/"}, "GET", "/", "GET /{$}"},
    {{"GET /{$}", "/"}, "GET", "/x", "/"},
    {{"GET /a/{$}"}, "GET", "/a/x", "404"},
    // Method-less patterns take every method; a method pattern wins over an equal path.
    {{"/"}, "PATCH", "/any/path", "/"},
    {{"/x", "GET /x"}, "POST", "/x", "/x"},
    {{"/x", "GET /x"}, "GET", "/x", "GET /x"},
    {{"/api/", "GET /api/me"}, "GET", "/api/me", "GET /api/me"},
    {{"/api/", "GET /api/me"}, "DELETE", "/api/me", "/api/"},
    // GET serves HEAD unless HEAD has its own pattern.
    {{"GET /healthz"}, "HEAD", "/healthz", "GET /healthz"},
    {{"GET /x", "HEAD /x"}, "HEAD", "/x", "HEAD /x"},
    // 405 with Allow when only the method differs; never with a catch-all.
    {{"GET /api/me"}, "DELETE", "/api/me", "405", {}, "GET, HEAD"},
    {{"POST /api/me", "GET /api/me"}, "PUT", "/api/me", "405", {}, "GET, HEAD, POST"},
    {{"GET /api/me", "/"}, "DELETE", "/api/me", "/"},
    {{"GET /v1/stream", "GET /healthz", "GET /", "/"}, "POST", "/healthz", "/"},
    {{"GET /v1/stream", "GET /healthz", "GET /", "/"}, "GET", "/index.html", "GET /"},
    // One wildcard needs a non-empty segment; a trailing slash is another path.
    {{"GET /api/sessions/{id}"}, "GET", "/api/sessions/", "404"},
    {{"GET /api/me"}, "GET", "/api/me/", "404"},
    // Non-clean paths go to their clean form, query kept.
    {{"GET /api/sessions/{id}"}, "GET", "/api/sessions/a/../b?x=1&y=2", "301", {}, "/api/sessions/b?x=1&y=2"},
    {{"GET /a/b"}, "GET", "//a//b", "301", {}, "/a/b"},
    {{"GET /a/b"}, "POST", "/a/./b", "301", {}, "/a/b"},
    {{"/"}, "GET", "/x/..", "301", {}, "/"},
    // A subtree root without its slash.
    {{"GET /dir/"}, "GET", "/dir?x=1", "301", {}, "/dir/?x=1"},
    {{"GET /dir/", "GET /dir"}, "GET", "/dir", "GET /dir"},
    {{"GET /dir/{rest...}", "/"}, "GET", "/dir", "301", {}, "/dir/"},
    // Values are decoded per segment: an escaped slash stays inside its segment.
    {{"GET /api/sessions/{id}"}, "GET", "/api/sessions/a%2Fb", "GET /api/sessions/{id}", {{"id", "a/b"}}},
    {{"GET /api/sessions/{id}/pane"}, "GET", "/api/sessions/x%20y/pane", "GET /api/sessions/{id}/pane", {{"id", "x y"}}},
    {{"GET /a%20b/{x}"}, "GET", "/a%20b/c", "GET /a%20b/{x}", {{"x", "c"}}},
    {{"GET /a/b"}, "GET", "/a%2Fb", "404"},
    // Registration errors.
    {{"GET /a", "GET /a"}, "", "", "error", {}, "conflicts with pattern \"GET /a\""},
    {{"GET /a/{x}", "GET /a/{y}"}, "", "", "error", {}, "conflicts"},
    {{"GET /{a}/x", "GET /b/{c}"}, "", "", "error", {}, "conflicts"},
    {{"GET /", "/a"}, "", "", "error", {}, "conflicts"},
    {{"GET /a/", "GET /a/{rest...}"}, "", "", "error", {}, "conflicts"},
    {{"GET a"}, "", "", "error", {}, "must begin with '/'"},
    {{"GET example.com/"}, "", "", "error", {}, "host patterns"},
    {{"GET /a/{x"}, "", "", "error", {}, "whole segment"},
    {{"GET /a{x}"}, "", "", "error", {}, "whole segment"},
    {{"GET /{x}/{x}"}, "", "", "error", {}, "duplicate wildcard"},
    {{"GET /a/{r...}/b"}, "", "", "error", {}, "not at the end"},
    {{"GET /a/{$}/b"}, "", "", "error", {}, "not at the end"},
    {{"GET /a/../b"}, "", "", "error", {}, "not clean"},
    {{"GET /{}"}, "", "", "error", {}, "bad wildcard name"},
};

TEST(Router, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " with " << c.patterns.back());
    Router rt;
    std::string served;
    for (size_t i = 0; i < c.patterns.size(); ++i) {
      auto st = rt.handle(c.patterns[i], [&served, p = c.patterns[i]](ResponseWriter& w, Request&) {
        served = p;
        w.write("ok");
      });
      if (c.want == "error" && i + 1 == c.patterns.size()) {
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().message().find(c.header), std::string::npos) << st.error().message();
        EXPECT_TRUE(st.error().message().starts_with("net: pattern")) << st.error().message();
      } else {
        ASSERT_TRUE(st.has_value()) << st.error().message();
      }
    }
    if (c.want == "error") continue;

    Recorder w;
    auto r = make_request(c.method, c.target);
    rt.serve(w, r);
    if (c.want == "301" || c.want == "404" || c.want == "405") {
      EXPECT_EQ(w.code(), std::stoi(c.want));
      EXPECT_EQ(served, "");
      if (c.want == "301") {
        EXPECT_EQ(w.sent_headers.value("Location"), c.header);
      }
      if (c.want == "405") {
        EXPECT_EQ(w.sent_headers.value("Allow"), c.header);
      }
      if (c.want == "404") {
        EXPECT_EQ(w.body, "404 page not found\n");
      }
      continue;
    }
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(served, c.want);
    EXPECT_EQ(r.pattern, c.want);
    EXPECT_EQ(r.path_values, c.values);
  }
}

TEST(Router, MatchAndPatterns) {
  Router rt;
  ASSERT_TRUE(rt.handle("GET /api/sessions/{id}", [](ResponseWriter&, Request&) {}));
  ASSERT_TRUE(rt.handle("/", [](ResponseWriter&, Request&) {}));
  auto m = rt.match("HEAD", "/api/sessions/s1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern, "GET /api/sessions/{id}");
  EXPECT_EQ(m->values.at("id"), "s1");
  EXPECT_NE(m->handler, nullptr);
  EXPECT_EQ(rt.match("POST", "/api/sessions/s1")->pattern, "/");
  EXPECT_EQ(rt.patterns(), (std::vector<std::string>{"GET /api/sessions/{id}", "/"}));

  Router empty;
  EXPECT_FALSE(empty.match("GET", "/"));
}

TEST(Router, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},           {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},    {"//a//b//", "/a/b/"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/..", "/"},       {"/a/b/../", "/a/"},  {"/a/.", "/a"},
      {"/.a/..b", "/.a/..b"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(clean_path(in), want) << in;
}

}  // namespace
}  // namespace tolvo::net
