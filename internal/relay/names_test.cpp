#include "internal/relay/names.hpp"

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

TEST(SafeName, Cleans) {
  const std::string four = "\xF0\x9F\x98\x80";  // a 4-byte character
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "Mac"},
      {"\n\t", "Mac"},
      {"\"Mac\\\"", "Mac"},
      {"Anna's\nMac", "Anna's Mac"},
      {"Anna's\tMac", "Anna'sMac"},
      {"  Desk  ", "Desk"},
      {std::string(60, 'a'), std::string(40, 'a')},
      // The 40th byte falls inside the last character, which is kept whole.
      {std::string(38, 'a') + four + "zz", std::string(38, 'a') + four},
      {"ab\xFF", "ab\xEF\xBF\xBD"},
      {"\x01", "Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.want) << c.in;
}

TEST(SavedName, SavesCleanAndReadsBack) {
  testing::TempDir dir;
  EXPECT_FALSE(saved_name(dir.path()));
  auto blank = save_name(dir.path(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "name is required");

  ASSERT_TRUE(save_name(dir.path() / "made", "\x01"));
  EXPECT_EQ(saved_name(dir.path() / "made"), "Mac");
  ASSERT_TRUE(save_name(dir.path(), "Studio \"Mac\""));
  EXPECT_EQ(saved_name(dir.path()), "Studio Mac");
  EXPECT_EQ(std::filesystem::status(dir.path() / "name.json").permissions(), std::filesystem::perms(0600));

  for (std::string_view bad : {"{", "{\"name\":\"  \"}", "{\"name\":7}"}) {
    testing::write_file(dir.path() / "name.json", bad);
    EXPECT_FALSE(saved_name(dir.path())) << bad;
  }
}

}  // namespace
}  // namespace tolvo::relay
