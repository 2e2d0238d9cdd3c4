#include "cmd/tolvo/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/base/strings.hpp"

using namespace tolvo;
using namespace tolvo::cli;

// The usage text and the table must name the same commands: a row without a word in the usage is
// hidden from users, and a word in the usage without a row answers with the usage text itself.
TEST(Commands, UsageNamesEveryTableWord) {
  const std::string& text = usage_text();
  std::string first = text.substr(0, text.find('\n'));
  const std::string_view open = "[serve [--host|--standalone]|";
  auto at = first.find(open);
  ASSERT_NE(at, std::string::npos) << first;
  ASSERT_TRUE(first.ends_with("]")) << first;
  std::set<std::string> in_usage{"serve"};
  for (auto& w : str::split(first.substr(at + open.size(), first.size() - 1 - at - open.size()), '|'))
    in_usage.insert(std::string(w));

  std::set<std::string> in_table, own;
  for (const Command& c : commands()) {
    bool after_flags = c.words == Words::Flags || c.words == Words::Rest;
    EXPECT_TRUE((after_flags ? in_table : own).insert(std::string(c.word)).second) << "twice: " << c.word;
    EXPECT_EQ(find_command(c.word), after_flags ? &c : nullptr) << c.word;
    ASSERT_NE(c.run, nullptr) << c.word;
  }
  EXPECT_EQ(in_table, in_usage);
  // The ones the usage names by "tolvo <word>" read their own words.
  for (auto word : {"sandbox-mcp", "accounts", "signin"}) {
    EXPECT_NE(text.find(std::string("tolvo ") + word + " "), std::string::npos) << word;
    EXPECT_TRUE(own.contains(word)) << word;
  }
}
