// The tray menu's items, the icon and the version line from the state they are built of.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/menu/menu.hpp"

namespace tolvo::companion {
namespace {

using K = MenuItem::Kind;

JoinRequest join(std::string id, std::string name) {
  JoinRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

std::vector<std::string> texts(const std::vector<MenuItem>& m) {
  std::vector<std::string> out;
  for (const auto& i : m) out.push_back(i.kind == K::separator ? "---" : i.text);
  return out;
}

TEST(Menu, ItemsFollowTheState) {
  Published s;
  PeopleState p;
  LidLoginState l;
  ScreenAccessState a;
  UpdateState u;
  auto plain = menu_items(s, p, l, a, u, "Tolvo Companion 1.4");
  EXPECT_EQ(texts(plain), (std::vector<std::string>{"Remote control is off", "Sleep when the lid closes",
                                                    "Open Tolvo Companion", "Check for updates", "Send feedback…",
                                                    "Tolvo Companion 1.4", "---", "Quit Tolvo Companion"}));
  EXPECT_EQ(plain[5].tooltip, "Copy the version");

  s.on = true;
  l.lid_on = true;
  u.update_busy = true;
  a.screen.on = true;  // sharing on, nobody watching: no screen lines
  p.joins = {join("j1", "  \n")};
  auto m = menu_items(s, p, l, a, u, "v");
  EXPECT_EQ(texts(m), (std::vector<std::string>{"Remote control is on", "Stay on when closed", "Someone wants to join…",
                                                "---", "Open Tolvo Companion", "Check for updates", "Send feedback…",
                                                "v", "---", "Quit Tolvo Companion"}));
  EXPECT_FALSE(m[5].enabled);
  EXPECT_EQ(m[1].action, MenuAction::lid);

  a.screen.watching = std::vector<std::string>{"Ana"};
  a.screen.control = "Ana";
  a.screen.phone_first = true;
  p.joins = {join("j1", "Ana"), join("j2", "Bo")};
  m = menu_items(s, p, l, a, u, "v");
  ASSERT_GE(m.size(), 7u);
  EXPECT_EQ(m[2], (MenuItem{K::text, "Ana is controlling this Mac, with Phone first", MenuAction::none, false, {}}));
  EXPECT_EQ(m[3].text, "Stop sharing the screen");
  EXPECT_EQ(m[4].kind, K::separator);
  EXPECT_EQ(m[5].text, "2 want to join…");
  EXPECT_EQ(join_line({join("", " Ana\n")}), "Ana wants to join…");
}

TEST(Menu, IconRingDiscEye) {
  Published s;
  ScreenAccessState a;
  EXPECT_EQ(icon_look(s, a), (IconLook{IconShape::ring, Role::dim}));
  s.on = true;
  EXPECT_EQ(icon_look(s, a), (IconLook{IconShape::disc, Role::accent}));
  s.on = false;
  a.screen.watching = std::vector<std::string>{};
  EXPECT_EQ(icon_look(s, a).shape, IconShape::ring);
  a.screen.watching = std::vector<std::string>{"Ana"};
  EXPECT_EQ(icon_look(s, a), (IconLook{IconShape::eye, Role::accent}));
}

TEST(CompanionVersion, LabelAndLine) {
  struct Case {
    nlohmann::json info;
    std::string label, line;
  } cases[] = {
      {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "52"}}, "Version 1.4 (52)", "Tolvo Companion 1.4 (52)"},
      {{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "1.4"}}, "Version 1.4", "Tolvo Companion 1.4"},
      {{{"CFBundleShortVersionString", "1.4"}}, "Version 1.4", "Tolvo Companion 1.4"},
      {{{"CFBundleVersion", "52"}}, "", "Tolvo Companion "},
      {{{"CFBundleShortVersionString", 14}}, "", "Tolvo Companion "},
      {nlohmann::json::object(), "", "Tolvo Companion "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompanionVersion::label(c.info), c.label) << c.info;
    EXPECT_EQ(CompanionVersion::line(CompanionVersion::label(c.info)), c.line) << c.info;
  }
  EXPECT_EQ(CompanionVersion::read_info("/nonexistent"), nlohmann::json::object());
}

}  // namespace
}  // namespace tolvo::companion
