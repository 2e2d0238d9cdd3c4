// The desk's calls against the built bridge: rename, the phone actions on devices the
// keeper adds, and the tunnel form's verdicts beside the bridge's.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/desk/connections.hpp"
#include "Tolvo_Companion/core/desk/desk.hpp"
#include "Tolvo_Companion/core/desk/files.hpp"
#include "lib/files/files.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "internal/pair/pair.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

// The form keeps its own rules; where the bridge is stricter, its refusal carries the message
// the card shows.
TEST(RealBridge, HostnameVerdictsOfTheFormAndOfTheBridge) {
  auto started = test::Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  const std::string token(40, 'A');
  const std::string label63(63, 'a');
  struct Case {
    std::string host;
    bool form, bridge;
  } cases[] = {
      {"mac.example.org", true, true},
      {" HTTPS://Mac.Example.org/ ", true, true},
      {"http://mac.example.org", true, true},
      {"mac.example.org.", false, true},  // the form refuses the empty last label
      {"mac.123", true, false},           // the bridge wants a last label with a letter
      {"mac", false, false},
      {"a..b", false, false},
      {"bad_name.example.org", false, false},
      {"-a.example.org", false, false},
      {label63 + ".org", true, true},
      {label63 + "a.org", false, false},
      {"m\u00e4c.example.org", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(!Connections::problem(c.host, token, false).has_value(), c.form);
    auto res = b.call("POST", "/local/tunnel", Connections::save(c.host, token).dump(), b.local_headers());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status < 400, c.bridge) << res->status << " " << res->body;
    if (!c.bridge) {
      EXPECT_FALSE(LocalRequest::message(res->body).value_or("").empty()) << res->body;
    }
  }
}

TEST(RealBridge, RenameAndPhoneActions) {
  auto started = test::Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  auto keeper = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto owner = (*keeper)->device_store().add_device("Pixel", "owner");
  auto member = (*keeper)->device_store().add_device("Tab", "member");
  ASSERT_TRUE(owner && member);

  tolvo::testing::ScopedEnv env;
  env.set("TOLVO_TEST_PORT", std::to_string(b.port()));
  env.set("TOLVO_DIR", b.dir().string());
  ManualExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people(bridge, host.defaults);
  auto run = [&](Task<void> t) {
    people.spawn(std::move(t));
    ASSERT_TRUE(ex.run_until([&] { return !people.state().phone_busy && requests.in_flight() == 0 && ex.ready() == 0; }));
  };
  auto role_of = [&](const std::string& id) -> std::string {
    for (const auto& p : people.state().phones)
      if (p.id == id) return p.role.value_or("");
    return "gone";
  };

  bool saved = false;
  auto rename = [&]() -> Task<void> { saved = co_await bridge.rename(" Den "); };
  run(rename());
  EXPECT_TRUE(saved);
  EXPECT_EQ(bridge.state().name, "Den");

  run(people.set_role(member->device.id, true));
  EXPECT_EQ(people.state().phone_note, "");
  EXPECT_EQ(role_of(member->device.id), "owner");
  run(people.remove_phone(owner->device.id));
  EXPECT_EQ(people.state().phone_note, "");
  EXPECT_EQ(role_of(owner->device.id), "gone");
  run(people.set_role(member->device.id, false));  // now the only owner
  EXPECT_EQ(people.state().phone_note, "That's this Mac's only owner. Make another of your devices an owner first.");
  EXPECT_EQ(role_of(member->device.id), "owner");
}

// Asking through the bridge gives the same states as the companion's own reads of that home.
TEST(RealBridge, FilesAccessAsTheOwnReads) {
  auto started = test::Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  std::filesystem::create_directory(b.home() / "Desktop");
  tolvo::testing::write_file(b.home() / "Downloads", "not a folder");
  tolvo::testing::ScopedEnv env;
  env.set("TOLVO_TEST_PORT", std::to_string(b.port()));
  env.set("TOLVO_DIR", b.dir().string());
  ManualExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  FilesAccessModel model(requests, host.defaults, "files.test", {std::nullopt, "files.test"}, b.home().string());
  int own = 0;
  model.touch = [&](const std::string& p) {
    ++own;
    return files::folder_state(p);
  };
  Scope scope(ex);
  scope.spawn(model.ask());
  ASSERT_TRUE(ex.run_until([&] { return !model.busy(); }));
  EXPECT_EQ(own, 0);  // the bridge answered
  ASSERT_TRUE(model.answer());
  EXPECT_EQ(*model.answer(), FilesAccess::touched(files::folder_state, b.home().string()));
  EXPECT_EQ(model.rows(), (std::vector<FilesAccess::Row>{{"Downloads", "Not allowed", false},
                                                         {"Desktop", "Allowed", true},
                                                         {"Documents", "Not on this Mac", true}}));
}

// The screen switch and stop against the built bridge with a stand-in helper whose info lacks
// the capture grant: the status follows the switch, and the helper's no for a bridge this link
// did not start reads as another bridge's grant.
TEST(RealBridge, ScreenSwitchAndStop) {
  tolvo::testing::TempDir helper_dir{"screen-helper"};
  auto helper = helper_dir.path() / "tolvo-screen";
  tolvo::testing::write_script(helper, R"(echo '{"displays":[],"input":true,"screen":false}')" "\n");
  test::BridgeOptions opt;
  opt.env = {"TOLVO_SCREEN_HELPER=" + helper.string()};
  auto started = test::Bridge::start(opt);
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  tolvo::testing::ScopedEnv env;
  env.set("TOLVO_TEST_PORT", std::to_string(b.port()));
  env.set("TOLVO_DIR", b.dir().string());
  ManualExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  ScreenAccess access(bridge);
  auto run = [&](Task<void> t) {
    bridge.spawn(std::move(t));
    ASSERT_TRUE(ex.run_until([&] { return requests.in_flight() == 0 && ex.ready() == 0; }));
  };
  access.load_access();
  run(bridge.refresh());
  EXPECT_EQ(access.state().screen.available, true);
  EXPECT_EQ(access.state().screen.on, false);
  run(access.set_screen(true));
  EXPECT_EQ(access.state().screen.on, true);
  ASSERT_TRUE(access.state().screen.permissions);
  EXPECT_EQ(access.state().access.at(AccessKind::screen), AccessState::elsewhere);
  EXPECT_EQ(access.state().access.at(AccessKind::input), AccessState::allowed);
  EXPECT_EQ(SharingWords::watching(access.state().screen), "Nobody is watching.");
  run(access.stop_screen());
  EXPECT_EQ(access.state().screen.on, true);  // stopping ends viewers, not sharing
  run(access.set_screen(false));
  EXPECT_EQ(access.state().screen.on, false);
  EXPECT_EQ(access.state().access.at(AccessKind::screen), AccessState::ask);  // the helper counts only while on
}

}  // namespace
}  // namespace tolvo::companion
