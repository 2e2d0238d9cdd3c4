#include "internal/filepins/filepins.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::filepins {
namespace {

namespace fs = std::filesystem;
using ::tolvo::testing::read_file;
using ::tolvo::testing::TempDir;
using ::tolvo::testing::write_file;
using Paths = std::vector<std::string>;

std::chrono::system_clock::time_point at(int secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + secs));
}

TEST(Pins, PinAndHideMoveBetweenTheLists) {
  TempDir tmp;
  auto s = Store::open(tmp.path() / "data");
  int clock = 0;
  s->clock = [&] { return at(clock); };
  EXPECT_FALSE(s->get("t").pinned);
  ASSERT_TRUE(s->set("t", "a.txt", true));
  // The first change writes both lists, the untouched one as [], into a 0700 folder.
  EXPECT_EQ(read_file(tmp.path() / "data/pins.json"),
            R"({"sessions":{"t":{"pinned":["a.txt"],"hidden":[],"at":"2027-01-15T08:00:00Z"}}})");
  struct stat st {};
  ::stat((tmp.path() / "data").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(s->set("t", "b.txt", true));
  clock = 5;
  ASSERT_TRUE(s->set("t", "a.txt", true));  // again: now the newest
  EXPECT_EQ(*s->get("t").pinned, (Paths{"b.txt", "a.txt"}));
  EXPECT_EQ(s->get("t").at, "2027-01-15T08:00:05Z");
  ASSERT_TRUE(s->set("t", "a.txt", false));
  EXPECT_EQ(*s->get("t").pinned, (Paths{"b.txt"}));
  EXPECT_EQ(*s->get("t").hidden, (Paths{"a.txt"}));
  EXPECT_EQ(s->state("t", "a.txt"), std::make_pair(false, true));
  EXPECT_EQ(s->state("t", "a//txt"), std::make_pair(false, false));  // bytes, not files

  // What was saved is what a new store reads.
  auto again = Store::open(tmp.path() / "data");
  EXPECT_EQ(*again->get("t").hidden, (Paths{"a.txt"}));
}

TEST(Pins, Caps) {
  TempDir tmp;
  auto s = Store::open(tmp.path());
  int clock = 0;
  s->clock = [&] { return at(clock++); };
  std::string five_hundred = R"({"sessions":{"t":{"pinned":[)";
  for (int i = 0; i < 500; ++i) five_hundred += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  write_file(tmp.path() / "pins.json", five_hundred + R"(],"hidden":[],"at":""}}})");
  s = Store::open(tmp.path());
  s->clock = [&] { return at(clock++); };
  ASSERT_EQ(s->get("t").pinned->size(), 500u);
  ASSERT_TRUE(s->set("t", "p500", true));
  ASSERT_TRUE(s->set("t", "h", false));
  auto e = s->get("t");
  EXPECT_EQ(e.pinned->size(), 500u);
  EXPECT_EQ(e.pinned->front(), "p1");
  EXPECT_EQ(e.hidden->size(), 1u);

  // 200 threads kept; the 201st change drops the oldest: no time first, then the smaller id.
  write_file(tmp.path() / "pins.json", [] {
    std::string s = R"({"sessions":{"bad":{"pinned":["x"],"at":"never"},"m1":{"at":"2020-01-01T00:00:00Z"},)"
                    R"("m0":{"at":"2020-01-01T00:00:00Z"})";
    for (int i = 0; i < 197; ++i) s += R"(,"n)" + std::to_string(i) + R"(":{"at":"2026-01-01T00:00:00Z"})";
    return s + "}}";
  }());
  auto full = Store::open(tmp.path());
  full->clock = [&] { return at(clock++); };
  ASSERT_TRUE(full->set("new1", "x", true));
  EXPECT_FALSE(full->get("bad").pinned);
  EXPECT_EQ(full->get("m0").at, "2020-01-01T00:00:00Z");
  ASSERT_TRUE(full->set("new2", "x", true));
  EXPECT_EQ(full->get("m0").at, "");
  EXPECT_EQ(full->get("m1").at, "2020-01-01T00:00:00Z");
}

TEST(Pins, FilesAsFound) {
  TempDir tmp;
  struct Case {
    const char* text;
    bool damaged;
  };
  const Case cases[] = {
      {R"({"sessions":{"t":null}})", false},
      {R"({"sessions":{"t":{"pinned":null,"hidden":[],"at":"x","other":1}}})", false},
      {"not json", true},
      {R"({"sessions":{"t":{"pinned":"a"}}})", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp.path() / "d");
    write_file(tmp.path() / "d/pins.json", c.text);
    auto s = Store::open(tmp.path() / "d");
    EXPECT_FALSE(s->get("t").pinned) << c.text;
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "d")) aside += e.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(aside, c.damaged ? 1u : 0u) << c.text;
  }
  // An empty hidden list read back stays a list; a null pinned one stays absent.
  auto s = Store::open(tmp.path() / "d2");
  write_file(tmp.path() / "d2/pins.json", R"({"sessions":{"t":{"pinned":null,"hidden":[],"at":"x"}}})");
  s = Store::open(tmp.path() / "d2");
  EXPECT_FALSE(s->get("t").pinned);
  EXPECT_TRUE(s->get("t").hidden);
}

}  // namespace
}  // namespace tolvo::filepins
