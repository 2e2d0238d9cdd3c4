// The screen access model on a manual executor: the grants judged from statuses and asks, the
// sharing actions, against the stand-in bridge and stand-in system layers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/link/testing/link_fixture.hpp"
#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeHost;
using tolvo::testing::write_file;
using S = AccessState;
using K = AccessKind;

// The model judging the grants from statuses and asks: it reads and writes permissions.json in the support folder.
class Access : public ::testing::Test, protected testing::LinkStage {
 protected:
  Access() {
    env_.unset("TOLVO_COMPANION_BIN");
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /local/joins", Canned{200, R"({"pending":[]})"});
    status(json::object());
  }
  // One run of the app: its link and the access model on it; -> reaches the model.
  struct Run {
    Run(Requests& requests, const Host& host) : bridge(requests, host), access(bridge) {}
    Bridge bridge;
    ScreenAccess access;
  };
  struct Handle {
    std::unique_ptr<Run> run;
    ScreenAccess* operator->() const { return &run->access; }
    Run& operator*() const { return *run; }
  };
  Handle link() {
    Handle b{std::make_unique<Run>(requests_, host_.host())};
    b->screen_allows = [this](K k) { return k == K::screen ? app_screen_ : app_input_; };
    return b;
  }
  void status(json screen) {
    fake_.answer("GET /companion/status", Canned{200, json{{"phones", json::array()}, {"screen", screen}}.dump()});
  }
  void read(Run& r) {
    r.bridge.spawn(r.bridge.refresh());
    ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  std::string file() { return (dir_.path() / "support" / "permissions.json").string(); }
  AccessRecord stored() { return AccessStore::read(file()); }
  static AccessMap both(S screen, S input) { return {{K::screen, screen}, {K::input, input}}; }

  Requests requests_{ex_};
  FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  bool app_screen_ = false, app_input_ = false;
};

TEST_F(Access, FirstRunWritesTheMarkAndAsksGoThroughTheFile) {
  auto b = link();
  b->load_access();
  EXPECT_EQ(b->state().access_note, "");
  EXPECT_EQ(stored().mark, b->mark());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b->state().access, both(S::ask, S::ask));

  b->ask(K::screen);
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{{"screen", b->trail().launch}}));
  EXPECT_EQ(b->state().access.at(K::screen), S::ask);
  b->app_resigned();
  b->app_activated();
  EXPECT_EQ(b->state().access.at(K::screen), S::reopen);

  // The next run finds the ask from this one: stale until the grant shows, then forgotten.
  auto next = link();
  next->load_access();
  EXPECT_EQ(next->state().access, both(S::stale, S::ask));
  app_screen_ = true;
  next->app_activated();
  EXPECT_EQ(next->state().access, both(S::allowed, S::ask));
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{}));
  auto before = *files::read(file());
  app_input_ = true;  // allowed, never asked: nothing to write
  next->judge_access();
  EXPECT_EQ(next->state().access, both(S::allowed, S::allowed));
  EXPECT_EQ(*files::read(file()), before);
}

TEST_F(Access, TheHelperCountsOnlyWhileSharingIsOn) {
  auto b = link();
  b->load_access();
  app_screen_ = true;
  status({{"available", true}, {"on", false}, {"permissions", {{"screen", false}, {"input", true}}}});
  read(*b);
  EXPECT_EQ(b->state().access, both(S::allowed, S::ask));  // sharing off: the helper's report is ignored
  status({{"available", true}, {"on", true}, {"permissions", {{"screen", false}, {"input", true}}}});
  read(*b);
  EXPECT_EQ(b->state().access, both(S::elsewhere, S::allowed));  // a bridge this run did not start
}

TEST_F(Access, AnEarlierCopysSettingsRaiseTheNoteUntilDismissed) {
  host_.defaults.set("pelk.companion", "theme", "dusk");
  auto b = link();
  b->load_access();
  EXPECT_EQ(b->state().access_note, AccessWords::note({MarkChange::Kind::bundle, "pelk.companion"}, b->bundle()));
  EXPECT_EQ(stored(), AccessRecord{});  // held back until the note goes
  auto again = link();  // a restart shows it again
  again->load_access();
  EXPECT_FALSE(again->state().access_note.empty());
  again->dismiss_access_note();
  EXPECT_EQ(again->state().access_note, "");
  EXPECT_EQ(stored().mark, again->mark());
  auto third = link();
  third->load_access();
  EXPECT_EQ(third->state().access_note, "");

  // A note goes by itself once both grants show.
  AccessStore::write(file(), AccessRecord{CompanionMark{"other.id", std::nullopt, std::nullopt}, std::nullopt});
  auto fourth = link();
  fourth->load_access();
  EXPECT_FALSE(fourth->state().access_note.empty());
  app_screen_ = app_input_ = true;
  fourth->app_activated();
  EXPECT_EQ(fourth->state().access_note, "");
  EXPECT_EQ(stored().mark, fourth->mark());
}

TEST_F(Access, SwitchingSharingOnAsksForTheScreenGrant) {
  auto b = link();
  b->load_access();
  fake_.answer("POST /companion/screen", Canned{204, ""});
  status({{"available", true}, {"on", true}});
  b->spawn(b->set_screen(true));
  ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0 && b->state().screen.on == true; }));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/screen").at(0).body), json({{"on", true}}));
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{{"screen", b->trail().launch}}));
}

class Sharing : public testing::LinkFixture {
 protected:
  ScreenAccess access_{bridge_};
};

TEST_F(Sharing, ActionsSendTheirRequestsAndRefresh) {
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"on":false})"});
  // Screen: the body, or none at all for stop; each refreshes whatever the answer.
  fake_.answer("POST /companion/screen", Canned{.status = 501, .body = R"({"error":"not_built"})"});
  fake_.answer("POST /companion/screen/stop", Canned{.status = 501, .body = R"({"error":"not_built"})"});
  size_t polls = count("GET /companion/status");
  access_.spawn(access_.set_screen(true));
  access_.spawn(access_.stop_screen());
  settle();
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/screen")[0].body), (json{{"on", true}}));
  auto stop = fake_.requests("POST /companion/screen/stop").at(0);
  EXPECT_EQ(stop.body, "");
  EXPECT_FALSE(stop.headers.has("Content-Type"));
  EXPECT_EQ(count("GET /companion/status"), polls + 2);
}

TEST_F(Sharing, TheScreenLogOpensOnlyWhenItExists) {
  access_.open_screen_log();
  EXPECT_TRUE(host_.opener.opened.empty());
  write_file(dir_.path() / "data" / "screen.log", "x\n");
  access_.open_screen_log();
  EXPECT_EQ(host_.opener.opened, std::vector<std::string>{"file://" + (dir_.path() / "data" / "screen.log").string()});
}

}  // namespace
}  // namespace tolvo::companion
