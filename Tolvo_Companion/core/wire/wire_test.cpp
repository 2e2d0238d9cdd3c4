#include "Tolvo_Companion/core/wire/wire.hpp"

#include <gtest/gtest.h>

#include "lib/base/time.hpp"

namespace tolvo::companion {
namespace {

TEST(PathPart, EscapesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {std::string(PathPart::unreserved), std::string(PathPart::unreserved)},
      {"\xC3\xA9", "%C3%A9"},
      {"?id=1&x#f%", "%3Fid%3D1%26x%23f%25"},
      {"", ""},
      {"\xFF", ""},  // not UTF-8: cannot be encoded
      // Only dots would be a step in the path; dots among other characters stay.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"a.b", "a.b"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(PathPart::escape(c.in), c.want) << c.in;
  EXPECT_EQ(PathPart::unreserved.size(), 66u);
}

TEST(RFC3339, WholeSecondsInUTC) {
  auto t = timefmt::parse_rfc3339("2025-04-05T14:00:00.75+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(RFC3339::string(*t), "2025-04-05T12:00:00Z");
  EXPECT_EQ(RFC3339::string(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tolvo::companion
