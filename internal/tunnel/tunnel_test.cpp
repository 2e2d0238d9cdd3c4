#include "internal/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvo::tunnel {
namespace {

TEST(Tunnel, Origins) {
  ASSERT_TRUE(origin_url("8787"));
  EXPECT_EQ(*origin_url("8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(*origin_url("65535"), "http://127.0.0.1:65535");
  for (const char* bad : {"0", "65536", "abc", "", "-1", "80x", " 80"}) {
    auto r = origin_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad listen port") << bad;
  }

  const char* kOrigin = "a tunnel's origin must be http://127.0.0.1 and a port";
  struct {
    const char* origin;
    const char* err;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:8788", ""},
      {"http://127.0.0.1:8788/", ""},
      {"HTTP://127.0.0.1:8788", ""},
      {"https://127.0.0.1:8788", kOrigin},
      {"http://localhost:8788", kOrigin},
      {"http://127.0.0.2:8788", kOrigin},
      {"http://127.0.0.1:8788/x", kOrigin},
      {"http://127.0.0.1:8788?a=1", kOrigin},
      {"http://127.0.0.1:8788#f", kOrigin},
      {"http://u@127.0.0.1:8788", kOrigin},
      {"127.0.0.1:8788", kOrigin},
      {"http://127.0.0.1", "bad listen port"},
      {"http://127.0.0.1:0", "bad listen port"},
  };
  for (const auto& c : cases) {
    auto s = loopback_origin(c.origin);
    EXPECT_EQ(s ? "" : s.error().message(), c.err) << c.origin;
  }
}

TEST(Tunnel, ParseURL) {
  struct {
    const char* text;
    const char* want;  // "" when none is found
  } cases[] = {
      {"INF |  https://quiet-river-12.trycloudflare.com                 |", "https://quiet-river-12.trycloudflare.com"},
      {"visit \"https://a.trycloudflare.com\" now", "https://a.trycloudflare.com"},
      {"<https://a-b.trycloudflare.com/>", "https://a-b.trycloudflare.com"},
      {"at https://a.trycloudflare.com.,; then", "https://a.trycloudflare.com"},
      {"(https://a.trycloudflare.com:8443)", "https://a.trycloudflare.com"},
      {"first https://x.example.com then https://b.trycloudflare.com", "https://b.trycloudflare.com"},
      {"http://a.trycloudflare.com", ""},
      {"https://A.trycloudflare.com", ""},
      {"https://a.b.trycloudflare.com", ""},
      {"https://a.trycloudflare.com/path", ""},
      {"https://a.trycloudflare.com?q=1", ""},
      {"https://-a.trycloudflare.com", ""},
      {"https://u@a.trycloudflare.com", ""},
      {"https://trycloudflare.com", ""},
      {"a.trycloudflare.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.text);
    EXPECT_EQ(got.value_or(""), c.want) << c.text;
  }
}

TEST(Tunnel, StateKeepsAnAddressUntilCleared) {
  State s;
  s.set("INF |  https://a.trycloudflare.com  |");
  EXPECT_EQ(s.get(), "https://a.trycloudflare.com");
  s.set("a line without an address");
  EXPECT_EQ(s.get(), "https://a.trycloudflare.com");
  s.set("");
  EXPECT_EQ(s.get(), "");
  set(nullptr, "https://a.trycloudflare.com");  // a null state ignores writes
  EXPECT_EQ(get(nullptr), "");
}

TEST(Tunnel, Masking) {
  const std::string token = "eyJhIjoiMTIzIiwidCI6IjQ1NiIsInMiOiJzZWNyZXQifQ==";
  const std::string hex(40, 'a');
  const std::string b64(60, 'Q');
  struct {
    std::string line;
    std::string want;
  } secret_cases[] = {
      {"ERR bad token " + token + " here", "ERR bad token [token] here"},
      {"key: " + b64, "key: REDACTED"},
      {"id " + hex + " done", "id REDACTED done"},
      {"see https://x-y.trycloudflare.com/abc now", "see [tunnel] now"},
      {"host z.trycloudflare.com", "host [tunnel]"},
      {"short " + std::string(31, 'f'), "short " + std::string(31, 'f')},
  };
  for (const auto& c : secret_cases) EXPECT_EQ(redact_secret(c.line, token), c.want) << c.line;
  // Without the secret step, long base64-like runs stay but hex and addresses go.
  EXPECT_EQ(redact_line("k=" + b64 + " " + hex), "k=" + b64 + " REDACTED");
  EXPECT_EQ(redact_line(std::string(1000, 'x')).size(), 300u);
  EXPECT_EQ(redact_secret(std::string(1000, '.') + token, token).size(), 300u);
}

TEST(Tunnel, Lines) {
  std::vector<std::string> got;
  Lines l([&](std::string_view s) { got.emplace_back(s); });
  EXPECT_EQ(l.write("one li"), 6u);
  EXPECT_TRUE(got.empty());
  l.write("ne\r\ntwo\n\nthr");
  l.write("ee\r");
  EXPECT_EQ(got, (std::vector<std::string>{"one line", "two", ""}));
  l.flush();
  EXPECT_EQ(got.back(), "three");
  l.flush();  // nothing left
  EXPECT_EQ(got.size(), 4u);

  // A line past the bound is handed on whole, carriage return and all, and then forgotten.
  got.clear();
  std::string big(Lines::kMaxLine + 1, 'x');
  big.back() = '\r';
  EXPECT_EQ(l.write(big), big.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], big);
  l.write("tail\n");
  EXPECT_EQ(got.back(), "tail");
}

TEST(Tunnel, RefusedTexts) {
  EXPECT_EQ((Refused{"ERR Unauthorized", true}.text()), "Cloudflare refused this tunnel token: ERR Unauthorized");
  EXPECT_EQ((Refused{"", false}.text()), "cloudflared stopped before the tunnel came up");
  EXPECT_EQ((Refused{"ERR x", false}.text()), "cloudflared stopped before the tunnel came up: ERR x");
  Error e = Error::wrap("paths", Refused{"why", true}.error());
  ASSERT_NE(e.detail<Refused>(), nullptr);
  EXPECT_TRUE(e.detail<Refused>()->token);
}

}  // namespace
}  // namespace tolvo::tunnel
