#include "internal/inbox/inbox.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::inbox {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Time at(const char* s) { return timefmt::parse_rfc3339(s).value(); }

struct Fixture {
  testing::TempDir dir{"inbox-test"};
  std::shared_ptr<Store> s = Store::open(dir.path());
  Time clock = at("2025-03-10T12:00:00Z");
  Fixture() {
    s->clock = [this] { return clock; };
  }
  bool file() const { return fs::exists(dir.path() / "inbox.json"); }
  json doc() const { return json::parse(testing::read_file(dir.path() / "inbox.json")); }
  void rm() { fs::remove(dir.path() / "inbox.json"); }
};

TEST(InboxStore, Cases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"bad snooze is refused and writes nothing; empty clears",
       [](Fixture& f) {
         auto r = f.s->apply("a", Patch{.snooze_until = "tomorrow"});
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().is(ErrBadTime));
         EXPECT_FALSE(f.file());
         ASSERT_TRUE(f.s->apply("a", Patch{.snooze_until = "2025-03-11T08:00:00.5+01:00"}));
         ASSERT_TRUE(f.s->apply("a", Patch{.snooze_until = ""}));
         EXPECT_EQ(f.s->get("a").snooze_until, "");
       }},
      {"an empty patch sets seen; read and unread together end unread",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("a", Patch{}));
         EXPECT_EQ(f.doc()["entries"]["a"], (json{{"seen", "2025-03-10T12:00:00Z"}}));
         auto e = f.s->apply("a", Patch{.read = true, .unread = true}).value();
         EXPECT_EQ(e.read_at, "");
       }},
      {"settle by you clears kept; taking back keeps a stamp",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("a", Patch{.settle = false}));
         auto e = f.s->apply("a", Patch{.settle = true}).value();
         EXPECT_EQ(e.settled_by, "you");
         EXPECT_EQ(e.kept, "");
         e = f.s->apply("a", Patch{.settle = false}).value();
         EXPECT_EQ(f.doc()["entries"]["a"],
                   (json{{"kept", "2025-03-10T12:00:00Z"}, {"seen", "2025-03-10T12:00:00Z"}}));
       }},
      {"settle_auto once, never over pinned, kept or settled",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("p", Patch{.pin = true}));
         ASSERT_TRUE(f.s->apply("k", Patch{.settle = false}));
         f.rm();
         EXPECT_FALSE(f.s->settle_auto("p").second);
         EXPECT_FALSE(f.s->settle_auto("k").second);
         EXPECT_FALSE(f.file());
         auto [e, changed] = f.s->settle_auto("n");
         EXPECT_TRUE(changed);
         EXPECT_EQ(f.doc()["entries"]["n"], (json{{"settled", true}, {"settledBy", "auto"},
                                                  {"seen", "2025-03-10T12:00:00Z"},
                                                  {"merged", "2025-03-10T12:00:00Z"}}));
         EXPECT_FALSE(f.s->settle_auto("n").second);
       }},
      {"idle settling at 72 hours, not at 71",
       [](Fixture& f) {
         auto r = f.s->sweep({{.id = "a", .running = false, .activity = f.clock - 71h}});
         EXPECT_TRUE(r.empty());
         EXPECT_FALSE(f.file());
         r = f.s->sweep({{.id = "a", .running = false, .activity = f.clock - 72h}});
         EXPECT_EQ(r, std::vector<std::string>{"a"});
         EXPECT_EQ(f.s->get("a").settled_by, "auto");
         EXPECT_EQ(f.s->get("a").seen, "2025-03-10T12:00:00Z");
       }},
      {"pinned, running, unknown activity and kept never settle for idleness",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("p", Patch{.pin = true}));
         ASSERT_TRUE(f.s->apply("k", Patch{.settle = false}));
         auto r = f.s->sweep({{.id = "p", .running = false, .activity = f.clock - 100h},
                              {.id = "r", .running = true, .activity = f.clock - 100h},
                              {.id = "u", .running = false, .activity = std::nullopt},
                              {.id = "k", .running = false, .activity = f.clock - 100h}});
         EXPECT_TRUE(r.empty());
         // Activity after the kept stamp clears it; 72 idle hours later it settles.
         f.s->sweep({{.id = "k", .running = false, .activity = f.clock + 1h}});
         EXPECT_EQ(f.s->get("k").kept, "");
         f.clock += 74h;
         EXPECT_EQ(f.s->sweep({{.id = "k", .running = false, .activity = f.clock - 73h}}),
                   std::vector<std::string>{"k"});
       }},
      {"an idle-settled thread that runs comes back; a merged one waits for activity",
       [](Fixture& f) {
         f.s->sweep({{.id = "a", .running = false, .activity = f.clock - 80h}});
         f.s->settle_auto("m");
         auto r = f.s->sweep({{.id = "a", .running = true, .activity = f.clock - 80h},
                              {.id = "m", .running = true, .activity = f.clock - 1h}});
         EXPECT_EQ(r, std::vector<std::string>{"a"});
         EXPECT_TRUE(f.s->get("m").settled);
         r = f.s->sweep({{.id = "m", .running = true, .activity = f.clock + 1s}});
         EXPECT_EQ(r, std::vector<std::string>{"m"});
       }},
      {"a quiet sweep writes only to refresh an hour-old seen",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("a", Patch{}));
         f.rm();
         f.s->sweep({{.id = "a", .running = false, .activity = std::nullopt}});
         EXPECT_FALSE(f.file());
         f.clock += 61min;
         f.s->sweep({{.id = "a", .running = false, .activity = std::nullopt}});
         EXPECT_EQ(f.doc()["entries"]["a"]["seen"], "2025-03-10T13:01:00Z");
       }},
      {"unlisted entries go after 30 days; listed ones stay",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->apply("old", Patch{}));
         ASSERT_TRUE(f.s->apply("listed", Patch{}));
         f.clock += 721h;
         f.s->sweep({{.id = "listed", .running = false, .activity = std::nullopt}});
         EXPECT_EQ(f.s->all().count("old"), 0u);
         EXPECT_EQ(f.s->all().count("listed"), 1u);
       }},
      {"unread",
       [](Fixture& f) {
         Entry never;
         EXPECT_TRUE(never.unread(f.clock, false));
         EXPECT_FALSE(never.unread(f.clock, true));
         EXPECT_FALSE(never.unread(std::nullopt, false));
         Entry read{.read_at = "2025-03-10T12:00:00Z"};
         EXPECT_TRUE(read.unread(f.clock + 1s, true));
         EXPECT_FALSE(read.unread(f.clock, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

TEST(InboxStore, FileShapeAndReload) {
  for (const char* text : {R"({"entries":null})", "{oops"}) {
    Fixture f;
    testing::write_file(f.dir.path() / "inbox.json", text);
    EXPECT_TRUE(Store::open(f.dir.path())->all().empty());
  }
  Fixture f;
  ASSERT_TRUE(f.s->apply("b", Patch{.pin = true, .read = true}));
  ASSERT_TRUE(f.s->apply("a", Patch{}));
  EXPECT_EQ(testing::read_file(f.dir.path() / "inbox.json"),
            R"({"entries":{"a":{"seen":"2025-03-10T12:00:00Z"},"b":{"pinned":true,"readAt":"2025-03-10T12:00:00Z","seen":"2025-03-10T12:00:00Z"}}})");
  EXPECT_EQ(Store::open(f.dir.path())->all(), f.s->all());
}

}  // namespace
}  // namespace tolvo::inbox
