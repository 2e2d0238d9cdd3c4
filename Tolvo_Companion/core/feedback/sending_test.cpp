// Feedback's roads: the bridge's answers, mail through a stand-in xdg-email, and the built
// bridge's answer when no relay is reachable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/feedback/sending.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"
#include "Tolvo_Companion/core/crash/testing/aimed.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
namespace fb = feedback;
using Kind = fb::Outcome::Kind;
using namespace std::chrono_literals;

TEST(FeedbackSend, Outcomes) {
  struct Case {
    int status;
    std::string body;
    fb::Outcome out;
  } cases[] = {
      {204, "", {Kind::sent, ""}},
      {401, R"({"error":"x","message":"relay says no"})", {Kind::refused, fb::kNotPaired}},
      {503, R"({"error":"feedback_off","message":"m"})", {Kind::off, ""}},
      {503, R"({"error":"no_relay"})", {Kind::off, ""}},
      {503, R"({"error":"busy","message":"Busy."})", {Kind::refused, "Busy."}},
      {502, R"({"error":"relay_unreachable","message":"  The relay did not answer.\n"})",
       {Kind::refused, "The relay did not answer."}},
      {413, R"({"error":"too_large","message":"Too big."})", {Kind::refused, "Too big."}},
      {400, R"({"error":"bad_feedback"})", {Kind::refused, fb::kNotSent}},
      {500, "oops", {Kind::refused, fb::kNotSent}},
      {404, "404 page not found", {Kind::refused, fb::kNotSent}},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::outcome(c.status, c.body), c.out) << c.status << " " << c.body;
}

TEST(FeedbackSend, MailThroughXdgEmail) {
  tolvo::testing::TempDir tmp, out;
  tolvo::testing::FakePrograms bin;
  // Records its arguments, the attachments' folder mode and copies of the files.
  bin.add("xdg-email", "prev=; for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + (out.path() / "argv").string() +
                           "; if [ \"$prev\" = --attach ]; then cp \"$a\" " + out.path().string() +
                           "/; stat -c %a \"$(dirname \"$a\")\" > " + (out.path() / "mode").string() + "; stat -c %a \"$a\" > " +
                           (out.path() / "filemode").string() + "; fi; prev=$a; done\nexit 0\n");
  bin.put_first();
  EXPECT_TRUE(fb::can_mail("dev@example.com"));
  EXPECT_FALSE(fb::can_mail(""));
  std::vector<FeedbackImage> images{{"a", "JPEG1", "image/jpeg"}, {"b", "JPEG2", "image/jpeg"}};
  ASSERT_TRUE(fb::mail("dev@example.com", "Tolvo feedback (Bug): x", "Kind: Bug\n\nx", images, tmp.path()));
  auto argv = files::read(out.path() / "argv");
  ASSERT_TRUE(argv);
  std::vector<std::string> lines;
  for (auto l : str::split(*argv, '\n'))
    if (!l.empty()) lines.emplace_back(l);
  ASSERT_EQ(lines.size(), 10u) << *argv;  // the body's blank line is not listed
  EXPECT_EQ(lines[0], "--subject");
  EXPECT_EQ(lines[1], "Tolvo feedback (Bug): x");
  EXPECT_EQ(lines[2], "--body");
  EXPECT_EQ(lines[3], "Kind: Bug");
  EXPECT_EQ(lines[7], "--attach");
  EXPECT_TRUE(lines[8].ends_with("/screenshot-2.jpg"));
  EXPECT_EQ(lines[9], "dev@example.com");
  EXPECT_EQ(*files::read(out.path() / "screenshot-2.jpg"), "JPEG2");
  EXPECT_EQ(str::trim(*files::read(out.path() / "mode")), "700");
  EXPECT_EQ(str::trim(*files::read(out.path() / "filemode")), "600");
  // The folder stays for the mail client; the next start removes it.
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path().filename().string().starts_with("tolvo-feedback-");
  EXPECT_EQ(left, 1u);
  fb::remove_mail_folders(tmp.path());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // An xdg-email that fails opened no message: the caller takes the clipboard road.
  bin.add("xdg-email", "exit 3\n");
  EXPECT_FALSE(fb::mail("dev@example.com", "s", "t", {}, tmp.path()));
  EXPECT_EQ(fb::clipboard_text("s", "t"), "s\n\nt");
}

TEST(FeedbackSend, TheBridgeWithoutARelay) {
  tolvo::testing::ScopedEnv env;
  auto aimed = testing::aimed_bridge(env, false);
  ASSERT_TRUE(aimed);
  ManualExecutor ex;
  Requests requests(ex);
  MemoryDefaults defaults;
  auto body = fb::body(FeedbackKind::bug, "it broke", std::nullopt, "Mac", {});
  std::optional<fb::Outcome> got;
  Scope scope(ex);
  auto run = [&]() -> Task<void> {
    auto t = fb::send(requests, defaults, "d", "0.3.0", body);
    got = co_await t;
  };
  scope.spawn(run());
  ex.run_until([&] { return got.has_value(); }, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (fb::Outcome{Kind::refused, fb::kSharingOff}));  // nothing leaves before an answer
  Consent::answer(true, defaults, "d");
  got.reset();
  scope.spawn(run());
  ex.run_until([&] { return got.has_value(); }, 60s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::refused);
  EXPECT_FALSE(got->message.empty());
  EXPECT_NE(got->message, fb::kNotSent) << "the bridge's 502 message is shown";
}

}  // namespace
}  // namespace tolvo::companion

#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"

namespace tolvo::companion {
namespace {

TEST(FeedbackSend, DiagnosticsFromTheHostsAnswer) {
  testing::FakeBridge fake;
  tolvo::testing::ScopedEnv env;
  tolvo::testing::TempDir dir;
  env.set("TOLVO_TEST_PORT", std::to_string(fake.port()));
  env.set("TOLVO_DIR", dir.path().string());
  ManualExecutor ex;
  Requests requests(ex);
  Scope scope(ex);
  auto read = [&]() {
    std::optional<std::string> got;
    auto run = [&]() -> Task<void> {
      auto t = fb::read_diagnostics(requests, "Tolvo Companion 0.3", "Debian 12", "Mac");
      got = co_await t;
    };
    scope.spawn(run());
    ex.run_until([&] { return got.has_value(); }, 20s);
    return got.value_or("");
  };
  fake.answer("GET /companion/hosts", testing::Canned{200, R"({"bridge":"2.1","hosts":[{"version":"2.0"},{}]})"});
  EXPECT_EQ(read(),
            "Tolvo Companion 0.3\nDebian 12 \u00b7 Mac\nBridge 2.1\nComputer 1: Bridge 2.0\nComputer 2: version not known");
  fake.answer("GET /companion/hosts", testing::Canned{501, R"({"error":"not_built","message":"Not built."})"});
  EXPECT_EQ(read(), "Tolvo Companion 0.3\nDebian 12 \u00b7 Mac");
}

}  // namespace
}  // namespace tolvo::companion
