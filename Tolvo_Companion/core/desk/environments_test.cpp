// The environments card's words: which rows show for the desktop app's state and side.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/environments.hpp"

namespace tolvo::companion {
namespace {

TEST(Environments, RowsByStateAndSide) {
  struct Case {
    std::optional<std::string> state;
    const char* side;
    bool row;
    const char* line;
    bool sidebar;
  } cases[] = {
      {"up", "left", true, "Open and signed in", true},    {"up", "", true, "Open and signed in", false},
      {"signed-out", "right", true, "Signed out of Pelk", true}, {"closed", "left", true, "Pelk is closed", false},
      {"absent", "left", false, "", false},               {"", "right", false, "", false},
      {"odd", "left", true, "", false},                   {std::nullopt, "right", true, "", true},
      {std::nullopt, "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.value_or("(none)") + "/" + c.side);
    EXPECT_EQ(EnvironmentWords::pelk_shown(c.state, c.side), c.row);
    EXPECT_EQ(EnvironmentWords::pelk_line(c.state), c.line);
    EXPECT_EQ(SidebarRow::shown(c.state, c.side), c.sidebar);
  }
}

}  // namespace
}  // namespace tolvo::companion
