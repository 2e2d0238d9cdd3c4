#include "internal/queue/queue.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::queue {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Fixture {
  testing::TempDir dir{"queue-test"};
  std::shared_ptr<Store> s = Store::open(dir.path());
  Fixture() { s->clock = [] { return timefmt::parse_rfc3339("2025-03-01T09:30:05.7+02:00").value(); }; }
  bool file() const { return fs::exists(dir.path() / "queue.json"); }
  json doc() const { return json::parse(testing::read_file(dir.path() / "queue.json")); }
  void fill(const std::string& id, size_t n) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(s->add_as(id, "m" + std::to_string(i), false));
  }
  void rm() { fs::remove(dir.path() / "queue.json"); }
};

TEST(QueueStore, Cases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"21st item is refused, draws nothing and writes nothing",
       [](Fixture& f) {
         f.fill("a", 20);
         f.rm();
         auto r = f.s->add_as("a", "x", false);
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().is(ErrFull));
         EXPECT_FALSE(f.file());
         EXPECT_EQ(f.s->get("a").items.size(), 20u);
       }},
      {"at is UTC, whole seconds, Z",
       [](Fixture& f) {
         auto it = f.s->add_as("a", "x", false).value();
         EXPECT_EQ(it.at, "2025-03-01T07:30:05Z");
         EXPECT_EQ(it.id.size(), 8u);
         EXPECT_EQ(it.id.find_first_not_of("0123456789abcdef"), std::string::npos);
       }},
      {"guest and owner items in the file",
       [](Fixture& f) {
         auto g = f.s->add_guest("a", "g", "dev1").value();
         auto o = f.s->add_as("a", "o", false).value();
         EXPECT_TRUE(g.member);
         auto items = f.doc()["sessions"]["a"]["items"];
         EXPECT_EQ(items[0], (json{{"id", g.id}, {"text", "g"}, {"at", g.at}, {"member", true}, {"guest", "dev1"}}));
         EXPECT_EQ(items[1], (json{{"id", o.id}, {"text", "o"}, {"at", o.at}}));
         EXPECT_NE(testing::read_file(f.dir.path() / "queue.json")
                       .find(R"({"id":")" + o.id + R"(","text":"o","at":"2025-03-01T07:30:05Z"})"),
                   std::string::npos);
       }},
      {"cancel unknown writes nothing; refused cancel changes nothing",
       [](Fixture& f) {
         auto it = f.s->add_as("a", "x", false).value();
         f.rm();
         auto c = f.s->cancel_if("a", "00000000", nullptr);
         EXPECT_FALSE(c.found || c.ok);
         auto d = f.s->cancel_if("a", it.id, [](const Item&) { return false; });
         EXPECT_TRUE(d.found);
         EXPECT_FALSE(d.ok);
         EXPECT_FALSE(f.file());
         EXPECT_EQ(f.s->get("a").items.size(), 1u);
       }},
      {"clearing a held thread keeps held alone; clearing nothing writes nothing",
       [](Fixture& f) {
         f.fill("a", 2);
         ASSERT_TRUE(f.s->hold("a", true));
         auto c = f.s->clear("a");
         EXPECT_EQ(c.count, 2u);
         EXPECT_EQ(f.doc()["sessions"]["a"], (json{{"held", true}}));
         f.rm();
         EXPECT_EQ(f.s->clear("b").count, 0u);
         EXPECT_EQ(f.s->clear("a").count, 0u);
         EXPECT_FALSE(f.file());
       }},
      {"hold creates an entry, release removes it",
       [](Fixture& f) {
         ASSERT_TRUE(f.s->hold("a", true));
         EXPECT_EQ(f.doc()["sessions"], (json{{"a", {{"held", true}}}}));
         EXPECT_FALSE(f.s->waiting());
         ASSERT_TRUE(f.s->hold("a", false));
         EXPECT_EQ(f.doc()["sessions"], json::object());
       }},
      {"pop ignores held; the last pop removes the thread; unshift may make 21",
       [](Fixture& f) {
         f.fill("a", 1);
         ASSERT_TRUE(f.s->hold("a", true));
         auto p = f.s->pop("a");
         ASSERT_TRUE(p.item);
         EXPECT_TRUE(f.s->get("a").held);
         f.fill("b", 1);
         ASSERT_TRUE(f.s->pop("b").item);
         EXPECT_FALSE(f.doc()["sessions"].contains("b"));
         f.fill("a", 20);
         ASSERT_TRUE(f.s->unshift("a", *p.item));
         auto e = f.s->get("a");
         ASSERT_EQ(e.items.size(), 21u);
         EXPECT_EQ(e.items.front(), *p.item);
       }},
      {"move stops at 20 and passes the pause on",
       [](Fixture& f) {
         f.fill("from", 5);
         ASSERT_TRUE(f.s->hold("from", true));
         f.fill("to", 18);
         auto m = f.s->move("from", "to", nullptr);
         EXPECT_EQ(m.count, 2u);
         EXPECT_EQ(f.s->get("to").items.size(), 20u);
         EXPECT_TRUE(f.s->get("to").held);
         auto src = f.s->get("from");
         EXPECT_EQ(src.items.size(), 3u);
         EXPECT_FALSE(src.held);
         EXPECT_EQ(src.items[0].text, "m2");
       }},
      {"move renames a clashing id only",
       [](Fixture& f) {
         auto a1 = f.s->add_as("from", "a1", false).value();
         auto a2 = f.s->add_as("from", "a2", false).value();
         ASSERT_TRUE(f.s->unshift("to", Item{.id = a1.id, .text = "t", .at = "", .member = false, .guest = ""}));
         EXPECT_EQ(f.s->move("from", "to", nullptr).count, 2u);
         auto to = f.s->get("to").items;
         ASSERT_EQ(to.size(), 3u);
         EXPECT_NE(to[1].id, a1.id);
         EXPECT_EQ(to[1].id.size(), 8u);
         EXPECT_EQ(to[2].id, a2.id);
         EXPECT_EQ(f.s->get("from").items.size(), 0u);
       }},
      {"move onto itself does nothing; take keeps refused items",
       [](Fixture& f) {
         f.fill("a", 2);
         f.rm();
         EXPECT_EQ(f.s->move("a", "a", nullptr).count, 0u);
         EXPECT_FALSE(f.file());
         ASSERT_TRUE(f.s->add_as("a", "member", true));
         EXPECT_EQ(f.s->move("a", "b", [](const Item& i) { return !i.member; }).count, 2u);
         ASSERT_EQ(f.s->get("a").items.size(), 1u);
         EXPECT_EQ(f.s->get("a").items[0].text, "member");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

TEST(QueueStore, OpenAndFailedSaves) {
  for (const char* text : {R"({"sessions":null})", "not json", R"({"sessions":{"a":{"items":"x"}}})"}) {
    SCOPED_TRACE(text);
    Fixture f;
    testing::write_file(f.dir.path() / "queue.json", text);
    auto s = Store::open(f.dir.path());
    EXPECT_TRUE(s->all().empty());
    ASSERT_TRUE(s->add_as("a", "x", false));
    EXPECT_EQ(json::parse(testing::read_file(f.dir.path() / "queue.json"))["sessions"]["a"]["items"].size(), 1u);
  }
  {
    Fixture f;
    auto kept = f.s->add_as("a", "kept", false).value();
    ASSERT_TRUE(f.s->hold("b", true));
    auto reopened = Store::open(f.dir.path());
    EXPECT_EQ(reopened->get("a").items, std::vector<Item>{kept});
    EXPECT_TRUE(reopened->get("b").held);
  }
  {
    // A save that cannot write: the add is taken back, the file still parses as before.
    Fixture f;
    ASSERT_TRUE(f.s->add_as("a", "first", false));
    fs::create_directory(f.dir.path() / "queue.json.tmp");
    auto r = f.s->add_as("a", "second", false);
    EXPECT_FALSE(r);
    EXPECT_EQ(f.s->get("a").items.size(), 1u);
    auto n = f.s->add_as("new", "x", false);
    EXPECT_FALSE(n);
    EXPECT_TRUE(f.s->all().count("new") == 0);
    EXPECT_EQ(f.doc()["sessions"]["a"]["items"].size(), 1u);
    // Other changes keep their change in memory and report the failure.
    auto p = f.s->pop("a");
    EXPECT_TRUE(p.item);
    EXPECT_FALSE(p.saved);
    EXPECT_TRUE(f.s->get("a").items.empty());
  }
}

}  // namespace
}  // namespace tolvo::queue
