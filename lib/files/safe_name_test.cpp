#include <gtest/gtest.h>

#include "lib/files/safe_name.hpp"

namespace tolvo::files {
namespace {

TEST(SafeName, Cases) {
  const std::string long_name = std::string(190, 'a') + "0123456789";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\report.docx", "report.docx"},
      {".bashrc", "bashrc"},
      {"...", "file"},
      {"", "file"},
      {"a/b/", "b"},
      {"/", "file"},
      {"a\tb\nc\u200Dd.txt", "abcd.txt"},
      {"  spaced  ", "spaced"},
      {long_name, long_name.substr(80)},
      // 61 two-byte letters: the last 120 bytes would start inside one, so it goes whole.
      {"a" + [] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "é";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvo::files
