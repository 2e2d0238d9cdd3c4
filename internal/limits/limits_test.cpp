#include "internal/limits/limits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;

using tolvo::testing::read_file;
using tolvo::testing::TempDir;

TEST(Limits, OpenReadsTheFile) {
  struct Case {
    std::string what;
    std::optional<std::string> content;
    bool want;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"false", R"({"autoResume":false})", false},
      {"true", R"({"autoResume":true})", true},
      {"empty object", "{}", true},
      {"not json", "autoResume=false", true},
      {"not an object", "[false]", true},
      {"not a boolean", R"({"autoResume":"no"})", true},
  };
  for (auto& c : cases) {
    TempDir d;
    if (c.content) std::ofstream(d.path() / "limits.json") << *c.content;
    EXPECT_EQ(limits::open(d.path())->auto_resume(), c.want) << c.what;
    // Opening never changes the file.
    if (c.content) {
      EXPECT_EQ(read_file(d.path() / "limits.json"), *c.content) << c.what;
    }
  }
}

TEST(Limits, SetStoresCompactly) {
  TempDir d;
  const std::string dir = d.path() / "new/data";
  auto p = limits::open(dir);
  ASSERT_TRUE(p->set_auto_resume(false));
  EXPECT_FALSE(p->auto_resume());
  const std::string file = dir + "/limits.json";
  EXPECT_EQ(read_file(file), R"({"autoResume":false})");
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  EXPECT_FALSE(limits::open(dir)->auto_resume());
  ASSERT_TRUE(p->set_auto_resume(true));
  EXPECT_EQ(read_file(file), R"({"autoResume":true})");
}

TEST(Limits, FailedStoreKeepsTheOldChoiceAndFile) {
  TempDir d;
  // The data "folder" is a file, so nothing can be stored under it.
  const std::string blocker = d.path() / "blocker";
  std::ofstream(blocker) << "x";
  auto p = limits::open(blocker);
  EXPECT_FALSE(p->set_auto_resume(false));
  EXPECT_TRUE(p->auto_resume());
  EXPECT_EQ(read_file(blocker), "x");

  // A stored choice survives a write that fails half way: the old file stays whole.
  TempDir kept;
  const std::string file = kept.path() / "limits.json";
  std::ofstream(file) << R"({"autoResume":true})";
  fs::create_directory(file + ".tmp");  // the temporary name cannot be made
  auto q = limits::open(kept.path());
  EXPECT_FALSE(q->set_auto_resume(false));
  EXPECT_TRUE(q->auto_resume());
  EXPECT_EQ(read_file(file), R"({"autoResume":true})");
  EXPECT_TRUE(limits::open(kept.path())->auto_resume());
}
