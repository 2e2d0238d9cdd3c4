#include "internal/httpapi/public.hpp"

#include <gtest/gtest.h>

namespace tolvo::httpapi {
namespace {

TEST(ParsePublic, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"https://tolvo.example.net", "https://tolvo.example.net", ""},
      {" https://tolvo.example.net/ ", "https://tolvo.example.net", ""},
      {"https://h.example:8443", "https://h.example:8443", ""},
      {"HTTPS://H.example", "https://H.example", ""},
      {"https://[::1]:9", "https://[::1]:9", ""},
      {"http://h.example", "", "public url must be https://host"},
      {"h.example", "", "public url must be https://host"},
      {"https://", "", "public url must be https://host"},
      {"https:h.example", "", "public url must be https://host"},
      {"https://h .example", "", "public url must be https://host"},
      {"https://u:p@h.example", "", "public url must not include a username or password"},
      {"https://u@h.example/x?q", "", "public url must not include a username or password"},
      {"https://h.example?x=1", "", "public url must not include a query or fragment"},
      {"https://h.example/#top", "", "public url must not include a query or fragment"},
      {"https://h.example/x?y", "", "public url must not include a query or fragment"},
      {"https://h.example/app", "", "public url must not include a path"},
      {"https://h.example//", "", "public url must not include a path"},
  };
  for (auto& c : cases) {
    auto got = parse_public(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(BrowserClientURL, OnlyBareHttpsOrigins) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example", "https://relay.example/app/"},
      {"https://relay.example/", "https://relay.example/app/"},
      {"HTTPS://relay.example:8443", "https://relay.example:8443/app/"},
      {"", ""},
      {"http://relay.example", ""},
      {"https://relay.example/app", ""},
      {"https://relay.example?", ""},
      {"https://relay.example/#", ""},
      {"https://u@relay.example", ""},
      {"https:relay.example", ""},
      {"https://", ""},
      {"https://re lay.example", ""},
      {" https://relay.example", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(browser_client_url(in), want) << in;
}

}  // namespace
}  // namespace tolvo::httpapi
