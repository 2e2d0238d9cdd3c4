// The theme catalogue, the choice and its fallbacks, the stored settings and the roles.
#include <gtest/gtest.h>

#include <set>

#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {
namespace {

TEST(ThemeCatalog, NinePalettesInOrderWithTheirCharacterTones) {
  struct Row {
    const char* id;
    const char* name;
    uint32_t lbg, link, lacc, dbg, dink, dacc;
  } rows[] = {
      {"tolvo", "Tolvo", 0xF3F3F7, 0x1C1F27, 0x6A56AB, 0x0B0C10, 0xE4DDED, 0xB4A2DE},
      {"dracula", "Dracula", 0xFFFBEB, 0x1F1F1F, 0x644AC9, 0x282A36, 0xF8F8F2, 0xBD93F9},
      {"nord", "Nord", 0xECEFF4, 0x2E3440, 0x4C6E97, 0x2E3440, 0xECEFF4, 0x88C0D0},
      {"catppuccin", "Catppuccin", 0xE6E9EF, 0x4C4F69, 0x8839EF, 0x1E1E2E, 0xCDD6F4, 0xCBA6F7},
      {"solarized", "Solarized", 0xEEE8D5, 0x073642, 0x1F6FA8, 0x002B36, 0x93A1A1, 0x4EA3E0},
      {"tokyo-night", "Tokyo Night", 0xE1E2E7, 0x3358B0, 0x2462C4, 0x1A1B26, 0xC0CAF5, 0x7AA2F7},
      {"github", "GitHub", 0xF6F8FA, 0x1F2328, 0x0969DA, 0x0D1117, 0xE6EDF3, 0x4493F8},
      {"grove", "Grove", 0xF1F5F2, 0x17251D, 0x1D7A4E, 0x141E18, 0xE2EEE6, 0x6FD49F},
      {"ember", "Ember", 0xF8F4F0, 0x2A1D17, 0xA8501F, 0x1E1613, 0xF2E6DE, 0xF0A06B},
  };
  const auto& all = ThemeCatalog::all();
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& p = all[i];
    const auto& r = rows[i];
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ((std::array{p.light.bg, p.light.ink, p.light.accent, p.dark.bg, p.dark.ink, p.dark.accent}),
              (std::array{r.lbg, r.link, r.lacc, r.dbg, r.dink, r.dacc}))
        << p.id;
    for (const auto* t : {&p.light, &p.dark}) {
      EXPECT_EQ(t->diff_add, t->good) << p.id;
      EXPECT_NE(t->ink, t->bg) << p.id;
      for (uint32_t c : t->ansi) EXPECT_LE(c, 0xFFFFFFu) << p.id;
    }
    EXPECT_FALSE(p.credit.empty());
  }
  EXPECT_EQ(all[0].light.term_selection, 0xDCD6EEu);
  EXPECT_EQ(all[0].dark.ansi[15], 0xE4DDEDu);
}

TEST(ThemeChoice, IdsFallBackToTolvoCaseSensitively) {
  EXPECT_EQ(ThemeChoice::of("nord", "Nord"), (ThemeChoice{"nord", "tolvo"}));
  EXPECT_EQ(ThemeChoice::of(std::nullopt, std::nullopt), (ThemeChoice{"tolvo", "tolvo"}));
  ThemeChoice dn{"dracula", "nord"};
  EXPECT_EQ(dn.with_dark("ember"), (ThemeChoice{"dracula", "ember"}));
  EXPECT_EQ(dn.with_light("missing"), (ThemeChoice{"tolvo", "nord"}));
  EXPECT_EQ(ThemeChoice::both("grove"), (ThemeChoice{"grove", "grove"}));
  ThemeChoice gg{"github", "grove"};
  EXPECT_EQ(gg.tones(true), ThemeCatalog::all()[7].dark);
  EXPECT_EQ(gg.tones(false), ThemeCatalog::all()[6].light);
  ThemeChoice foreign{"nope", "nope"};  // made around the rule: the first palette
  EXPECT_EQ(foreign.palette(false).id, "tolvo");
}

TEST(AppearanceSettings, ReadStoredAndWords) {
  EXPECT_EQ(AppearanceSettings::read([](const std::string&) { return std::nullopt; }), AppearanceSettings::standard());
  struct Case {
    std::optional<std::string> scheme;
    Appearance want;
  } cases[] = {{"dark", Appearance::dark}, {"light", Appearance::light}, {"Dark", Appearance::system},
               {"system", Appearance::system}, {std::nullopt, Appearance::system}};
  for (const auto& c : cases) EXPECT_EQ(AppearanceKind::stored(c.scheme), c.want) << c.scheme.value_or("(none)");
  EXPECT_EQ(AppearanceKind::prefers_dark(Appearance::system), std::nullopt);
  EXPECT_EQ(AppearanceKind::prefers_dark(Appearance::light), false);
  EXPECT_EQ(AppearanceKind::title(Appearance::dark), "Dark");
  auto stored = AppearanceSettings{Appearance::dark, {"solarized", "nord"}}.stored();
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                        {"pelk.appearance", "dark"}, {"tolvo.theme.light", "solarized"}, {"tolvo.theme.dark", "nord"}}));
  EXPECT_EQ(AppearanceWords::state(true, true), "In use for light and dark");
  EXPECT_EQ(AppearanceWords::state(false, true), "In use for dark");
  EXPECT_EQ(AppearanceWords::state(false, false), "");
  EXPECT_EQ(AppearanceWords::both("Nord"), "Use Nord for light and dark.");
  EXPECT_EQ(AppearanceWords::one("Nord", false), "Use Nord for light only.");
}

TEST(ThemeStore, LoadsFallsBackAndWritesAllThreeOnARealChange) {
  MemoryDefaults d;
  const std::string app = "com.plennivox.tolvo.companion";
  {
    ThemeStore fresh(d, app);
    EXPECT_EQ(fresh.scheme(), Appearance::system);
    EXPECT_EQ(fresh.choice(), (ThemeChoice{"tolvo", "tolvo"}));
    EXPECT_EQ(d.domain(app), nlohmann::json::object());  // nothing written
  }
  d.set(app, "tolvo.theme.light", "dracula");
  d.set(app, "tolvo.theme.dark", "nope");
  ThemeStore store(d, app);
  EXPECT_EQ(store.choice(), (ThemeChoice{"dracula", "tolvo"}));
  EXPECT_EQ(store.ink().resolve(Role::bg, false).rgb, 0xFFFBEBu);
  EXPECT_EQ(store.ink().resolve(Role::bg, true).rgb, 0x0B0C10u);
  EXPECT_EQ(d.get(app, "tolvo.theme.dark"), nlohmann::json("nope"));  // kept until the next save

  std::vector<Appearance> applied;
  int inks = 0;
  store.on_apply([&](Appearance a) { applied.push_back(a); });
  store.on_ink([&] { ++inks; });
  store.set_scheme(Appearance::dark);
  store.set_scheme(Appearance::dark);
  EXPECT_EQ(applied, std::vector<Appearance>{Appearance::dark});
  EXPECT_EQ(d.domain(app), (nlohmann::json{{"pelk.appearance", "dark"}, {"tolvo.theme.light", "dracula"},
                                           {"tolvo.theme.dark", "tolvo"}}));
  store.set_choice({"nord", "ember"});
  store.set_choice({"nord", "ember"});
  EXPECT_EQ(inks, 1);
  EXPECT_EQ(applied.size(), 1u);  // a theme never changes light or dark
  EXPECT_EQ(d.get(app, "tolvo.theme.dark"), nlohmann::json("ember"));
  EXPECT_EQ(store.ink().resolve(Role::accent, true).rgb, 0xF0A06Bu);
  EXPECT_EQ(store.ink().resolve(Role::shadow, false), (Rgba{0, 0.12}));
  EXPECT_EQ(store.ink().resolve(Role::shadow, true), (Rgba{0, 0.35}));
}

}  // namespace
}  // namespace tolvo::companion
