// The bridge reaches the desktop app's daemon of its user's home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using json = nlohmann::json;

json health(const Bridge& b) {
  auto h = b.get("/healthz");
  if (!h) return json{{"call", h.error().message()}};
  return json::parse(h->body, nullptr, false);
}

TEST(DaemonLink, ServeFindsTheDaemonOfItsHome) {
  TempDir home("tolvo-daemon-home");
  auto b = Bridge::start({.env = {"HOME=" + home.path().string(), "TOLVO_EDITION=core"}});
  ASSERT_TRUE(b) << b.error().message();
  auto& br = **b;
  json down = health(br);
  EXPECT_EQ(down.value("daemon", ""), "down") << down;
  EXPECT_EQ(down.value("reason", ""), "pelk_quit") << down;

  // The desktop app starts and writes its files: the next call finds its daemon at once.
  auto fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path(), .edition = "core"});
  json up = health(br);
  EXPECT_EQ(up.value("daemon", ""), "up") << up;
  EXPECT_EQ(up.value("edition", ""), "core") << up;
  EXPECT_TRUE(fake->wait_request("ping"));
  EXPECT_TRUE(br.wait_output("msg=daemon type=ping ms=")) << br.out();
  // The port comes with a token; it never shows in the log.
  EXPECT_EQ(br.out().find(fake->token()), std::string::npos);
  EXPECT_EQ(br.err().find(fake->token()), std::string::npos);

  // The daemon goes with the desktop app, and comes back with it.
  fake.reset();
  EXPECT_EQ(health(br).value("daemon", ""), "down");
  fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path(), .edition = "core"});
  EXPECT_EQ(health(br).value("daemon", ""), "up");
}

}  // namespace
}  // namespace tolvo::test
