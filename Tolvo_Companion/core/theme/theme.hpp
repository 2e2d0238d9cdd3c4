#pragma once
// The companion's looks: the catalogue of nine themes with light and dark tones, the user's
// choice of a theme per mode, the colour scheme, the stored settings and the twelve colour
// roles the views draw with.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// One mode's tones of a theme, each 0xRRGGBB.
struct ThemeTones {
  uint32_t bg, card, well, line, ink, dim, accent, steel, good, danger, on_accent, surface2, accent_soft, danger_soft,
      code_bg, term_bg, term_fg, term_cursor, term_selection, diff_add, diff_del;
  std::array<uint32_t, 16> ansi;
  bool operator==(const ThemeTones&) const = default;
};

struct ThemePalette {
  std::string id;
  std::string name;
  std::string credit;  // never shown
  ThemeTones light;
  ThemeTones dark;
  bool operator==(const ThemePalette&) const = default;
};

namespace ThemeCatalog {
// The nine palettes, in the order of the cards on screen; never empty.
const std::vector<ThemePalette>& all();
}  // namespace ThemeCatalog

namespace ThemeKeys {
inline constexpr const char* light = "tolvo.theme.light";
inline constexpr const char* dark = "tolvo.theme.dark";
}  // namespace ThemeKeys

enum class Appearance { system, light, dark };
namespace AppearanceKind {
inline constexpr const char* key = "pelk.appearance";
std::string id(Appearance a);
std::string title(Appearance a);
std::optional<bool> prefers_dark(Appearance a);
// The case whose id equals stored exactly, else system.
Appearance stored(const std::optional<std::string>& stored);
std::optional<Appearance> raw(const std::string& value);
inline constexpr std::array<Appearance, 3> all = {Appearance::system, Appearance::light, Appearance::dark};
}  // namespace AppearanceKind

struct ThemeChoice {
  static constexpr const char* fallback = "tolvo";
  std::string light = fallback;
  std::string dark = fallback;
  // Each id kept when it names a catalogue palette, else "tolvo".
  static ThemeChoice of(const std::optional<std::string>& light, const std::optional<std::string>& dark);
  static std::string known(const std::optional<std::string>& id);
  static ThemeChoice both(const std::string& id) { return of(id, id); }
  ThemeChoice with_light(const std::string& id) const { return of(id, dark); }
  ThemeChoice with_dark(const std::string& id) const { return of(light, id); }
  const ThemePalette& palette(bool dark_mode) const;
  const ThemeTones& tones(bool dark_mode) const;
  bool operator==(const ThemeChoice&) const = default;
};

struct AppearanceSettings {
  Appearance scheme = Appearance::system;
  ThemeChoice choice;
  static AppearanceSettings standard() { return {}; }
  // Asks reader for the scheme key, then the light key, then the dark key.
  static AppearanceSettings read(const std::function<std::optional<std::string>(const std::string&)>& reader);
  std::vector<std::pair<std::string, std::string>> stored() const;
  bool operator==(const AppearanceSettings&) const = default;
};

namespace AppearanceWords {
inline constexpr const char* line = "How Tolvo Companion looks on this Mac. Your iPhone keeps its own choice.";
inline constexpr const char* scheme = "System follows this Mac's light and dark setting.";
inline constexpr const char* themes =
    "Click a theme to use it for light and dark, or its Light or Dark button for that one alone.";
std::string state(bool light, bool dark);
std::string both(const std::string& name);
std::string one(const std::string& name, bool dark);
}  // namespace AppearanceWords

// A colour with its opacity: 0xRRGGBB and alpha 0..1.
struct Rgba {
  uint32_t rgb = 0;
  double alpha = 1.0;
  bool operator==(const Rgba&) const = default;
};

enum class Role { bg, card, ink, dim, line, accent, well, steel, good, danger, on_accent, shadow };
inline constexpr std::array<Role, 12> kRoles = {Role::bg,   Role::card,  Role::ink,  Role::dim,    Role::line,      Role::accent,
                                                Role::well, Role::steel, Role::good, Role::danger, Role::on_accent, Role::shadow};

// The twelve roles, each a light and a dark value; a window draws the one of its mode.
struct InkSet {
  struct Pair {
    Rgba light, dark;
    bool operator==(const Pair&) const = default;
  };
  std::array<Pair, 12> roles;
  explicit InkSet(const ThemeChoice& choice);
  const Pair& operator[](Role r) const { return roles[size_t(r)]; }
  Rgba resolve(Role r, bool dark_mode) const { return dark_mode ? (*this)[r].dark : (*this)[r].light; }
  bool operator==(const InkSet&) const = default;
};

// The three appearance settings, loaded from the app's defaults and written back on change.
class ThemeStore {
 public:
  ThemeStore(Defaults& defaults, std::string domain);
  Appearance scheme() const { return scheme_; }
  const ThemeChoice& choice() const { return choice_; }
  const InkSet& ink() const { return ink_; }
  // A real change writes all three settings; a scheme change also applies it to the app.
  void set_scheme(Appearance a);
  void set_choice(const ThemeChoice& c);
  void apply_to_app() {
    if (apply_) apply_(scheme_);
  }
  // Set by the app: makes the whole app light, dark, or follow the system.
  void on_apply(std::function<void(Appearance)> fn) { apply_ = std::move(fn); }
  // Called after the roles changed.
  void on_ink(std::function<void()> fn) { changed_ = std::move(fn); }

 private:
  void save();
  Defaults& defaults_;
  std::string domain_;
  Appearance scheme_;
  ThemeChoice choice_;
  InkSet ink_;
  std::function<void(Appearance)> apply_;
  std::function<void()> changed_;
};

}  // namespace tolvo::companion
