// The desk's calls against the built bridge: the tunnel form judges a hostname as the bridge
// does.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/connections.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

TEST(RealBridge, HostnameVerdictsAgreeWithTheForm) {
  auto started = test::Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  const std::string token(40, 'A');
  const std::string label63(63, 'a');
  for (const std::string& host : std::vector<std::string>{"mac.example.org", " HTTPS://Mac.Example.org/ ", "mac.example.org.", "mac", "a..b",
                           "mac.123", "http://mac.example.org", "bad_name.example.org", "-a.example.org",
                           label63 + ".org", label63 + "a.org", "m\u00e4c.example.org"}) {
    bool form = !Connections::problem(host, token, false).has_value();
    auto res = b.call("POST", "/local/tunnel", Connections::save(host, token).dump(), b.local_headers());
    ASSERT_TRUE(res) << res.error().message();
    // The bridge refuses a name with its hostname message; anything else got past the name.
    bool bridge = res->body.find("hostname") == std::string::npos || res->status < 400;
    EXPECT_EQ(form, bridge) << "\"" << host << "\": " << res->status << " " << res->body;
  }
}

}  // namespace
}  // namespace tolvo::companion
