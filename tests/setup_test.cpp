// The Mac's own door on a running bridge: the key never lands in a log, launchers and owner
// setup codes of an earlier run end at the next start, and every QR image decodes (with
// zbarimg) to exactly the link the bridge answered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/proc/proc.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '6');

nlohmann::json body_of(const net::ClientResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// The text of the one QR code in a PNG, as zbarimg reads it.
std::string decoded(const std::string& png, const fs::path& dir) {
  fs::path file = dir / "code.png";
  tolvo::testing::write_file(file, png);
  auto out = proc::run(Context::background().with_timeout(20s), proc::Spec{.argv = {"zbarimg", "--raw", "-q", file.string()}});
  if (!out) return "zbarimg failed: " + out.error().message();
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool have_zbarimg() { return proc::look_path("zbarimg").has_value(); }

TEST(LocalDoor, TheKeyInTheQueryNeverReachesALog) {
  auto started = Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  std::string key = b.local_key();
  auto res = b.get("/local?k=" + key);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_TRUE(res->headers.value("Location").starts_with("/setup#t="));
  // A refused one too.
  ASSERT_TRUE(b.get("/local?k=" + std::string(64, '0')));
  ASSERT_TRUE(b.get("/companion/status?k=" + key));
  b.signal(SIGTERM);
  ASSERT_TRUE(b.wait_exit(30s));
  std::string logs = b.out() + b.err();
  if (fs::exists(b.dir() / "requests.log")) logs += tolvo::testing::read_file(b.dir() / "requests.log");
  EXPECT_EQ(logs.find(key), std::string::npos) << logs;
  EXPECT_EQ(logs.find("k=0000"), std::string::npos) << logs;
}

TEST(LocalDoor, LaunchersAndOwnerCodesOfAnEarlierRunEndAtStart) {
  tolvo::testing::TempDir data("tolvo-setup-data");
  fs::path launcher;
  {
    auto started = Bridge::start({.dir = data.path()});
    ASSERT_TRUE(started) << started.error().message();
    Bridge& b = **started;
    auto made = b.call("POST", "/local/launcher", "{}", b.local_headers());
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    launcher = body_of(*made)["launcher"].get<std::string>();
    struct stat st{};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(tolvo::testing::read_file(launcher).find(
                  "location.replace(\"http://127.0.0.1:" + std::to_string(b.port()) + "/setup#t="),
              std::string::npos);

    auto code = b.call("POST", "/local/owner-setup", "{}", b.local_headers());
    ASSERT_TRUE(code);
    ASSERT_EQ(code->status, 200) << code->body;
    auto live = b.get("/local/owner-setup", b.local_headers());
    ASSERT_TRUE(live);
    EXPECT_EQ(body_of(*live)["live"], true);
    b.signal(SIGKILL);  // no clean end: the next start must tidy up by itself
    ASSERT_TRUE(b.wait_exit(30s));
  }
  ASSERT_TRUE(fs::exists(launcher));
  auto started = Bridge::start({.dir = data.path()});
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  EXPECT_FALSE(fs::exists(launcher)) << "the start sweep removes every launcher";
  auto live = b.get("/local/owner-setup", b.local_headers());
  ASSERT_TRUE(live);
  EXPECT_EQ(body_of(*live), (nlohmann::json{{"available", true}, {"live", false}}));
  auto listed = b.get("/local/invites", b.local_headers());
  ASSERT_TRUE(listed);
  EXPECT_EQ(body_of(*listed)["invites"], nlohmann::json::array()) << "the orphaned code was ended";
  auto png = b.get("/local/owner-setup.png", b.local_headers());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 404);
}

TEST(LocalDoor, EveryQrImageDecodesToItsLink) {
  if (!have_zbarimg()) GTEST_SKIP() << "zbarimg is not installed (scripts/deps installs it)";
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret}});
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  tolvo::testing::TempDir tmp("tolvo-qr");

  // The local door: a named invite, drawn with and without its id.
  auto made = b.call("POST", "/local/invite", R"({"name":"Sam's iPhone"})", b.local_headers());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  std::string link = body_of(*made)["link"];
  std::string id = body_of(*made)["id"];
  for (const std::string& path : std::vector<std::string>{"/local/invite.png", "/local/invite.png?id=" + id}) {
    auto png = b.get(path, b.local_headers());
    ASSERT_TRUE(png);
    ASSERT_EQ(png->status, 200) << path;
    EXPECT_EQ(png->headers.value("Content-Type"), "image/png");
    EXPECT_EQ(decoded(png->body, tmp.path()), link) << path;
  }

  // An owner's phone makes a link invite over its channel; the Mac draws it.
  auto keeper = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(keeper);
  auto owner = (*keeper)->device_store().add_device("Owner phone", "owner");
  ASSERT_TRUE(owner);
  auto phone_made = b.call("POST", "/api/devices/invite", R"({"kind":"link","name":"Kim"})",
                           channel_headers(kSecret, owner->token));
  ASSERT_TRUE(phone_made);
  ASSERT_EQ(phone_made->status, 200) << phone_made->body;
  std::string phone_link = body_of(*phone_made)["link"];
  auto drawn = b.get("/local/invite.png?id=" + body_of(*phone_made)["id"].get<std::string>(), b.local_headers());
  ASSERT_TRUE(drawn);
  ASSERT_EQ(drawn->status, 200);
  EXPECT_EQ(decoded(drawn->body, tmp.path()), phone_link);
  auto listed = b.get("/api/invites", channel_headers(kSecret, owner->token));
  ASSERT_TRUE(listed);
  EXPECT_EQ(body_of(*listed)["invites"].size(), 2u) << listed->body;
}

TEST(LocalDoor, TheOwnerCodeImageIsAJoinLink) {
  if (!have_zbarimg()) GTEST_SKIP() << "zbarimg is not installed (scripts/deps installs it)";
  auto started = Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  tolvo::testing::TempDir tmp("tolvo-qr");
  auto made = b.call("POST", "/local/owner-setup", "{}", b.local_headers());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  auto png = b.get("/local/owner-setup.png", b.local_headers());
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200);
  std::string text = decoded(png->body, tmp.path());
  EXPECT_NE(text.find("/join#v1."), std::string::npos) << text;
  // The same code answers the same link each time it is drawn.
  auto again = b.get("/local/owner-setup.png", b.local_headers());
  ASSERT_TRUE(again);
  EXPECT_EQ(decoded(again->body, tmp.path()), text);
}

}  // namespace
}  // namespace tolvo::test
