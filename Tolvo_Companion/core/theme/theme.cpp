#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

std::string AppearanceKind::id(Appearance a) {
  switch (a) {
    case Appearance::light: return "light";
    case Appearance::dark: return "dark";
    default: return "system";
  }
}

std::string AppearanceKind::title(Appearance a) {
  switch (a) {
    case Appearance::light: return "Light";
    case Appearance::dark: return "Dark";
    default: return "System";
  }
}

std::optional<bool> AppearanceKind::prefers_dark(Appearance a) {
  if (a == Appearance::system) return std::nullopt;
  return a == Appearance::dark;
}

std::optional<Appearance> AppearanceKind::raw(const std::string& value) {
  for (auto a : all)
    if (id(a) == value) return a;
  return std::nullopt;
}

Appearance AppearanceKind::stored(const std::optional<std::string>& value) {
  return value ? raw(*value).value_or(Appearance::system) : Appearance::system;
}

std::string ThemeChoice::known(const std::optional<std::string>& id) {
  if (id)
    for (const auto& p : ThemeCatalog::all())
      if (p.id == *id) return *id;
  return fallback;
}

ThemeChoice ThemeChoice::of(const std::optional<std::string>& light, const std::optional<std::string>& dark) {
  return ThemeChoice{known(light), known(dark)};
}

const ThemePalette& ThemeChoice::palette(bool dark_mode) const {
  const std::string& id = dark_mode ? dark : light;
  for (const auto& p : ThemeCatalog::all())
    if (p.id == id) return p;
  return ThemeCatalog::all().front();
}

const ThemeTones& ThemeChoice::tones(bool dark_mode) const {
  return dark_mode ? palette(true).dark : palette(false).light;
}

AppearanceSettings AppearanceSettings::read(
    const std::function<std::optional<std::string>(const std::string&)>& reader) {
  auto scheme = reader(AppearanceKind::key);
  auto light = reader(ThemeKeys::light);
  auto dark = reader(ThemeKeys::dark);
  return {AppearanceKind::stored(scheme), ThemeChoice::of(light, dark)};
}

std::vector<std::pair<std::string, std::string>> AppearanceSettings::stored() const {
  return {{AppearanceKind::key, AppearanceKind::id(scheme)}, {ThemeKeys::light, choice.light}, {ThemeKeys::dark, choice.dark}};
}

std::string AppearanceWords::state(bool light, bool dark) {
  if (light && dark) return "In use for light and dark";
  if (light) return "In use for light";
  if (dark) return "In use for dark";
  return "";
}

std::string AppearanceWords::both(const std::string& name) { return "Use " + name + " for light and dark."; }

std::string AppearanceWords::one(const std::string& name, bool dark) {
  return "Use " + name + " for " + (dark ? "dark" : "light") + " only.";
}

InkSet::InkSet(const ThemeChoice& choice) {
  const ThemeTones& l = choice.tones(false);
  const ThemeTones& d = choice.tones(true);
  auto pair = [](uint32_t a, uint32_t b) { return Pair{{a, 1.0}, {b, 1.0}}; };
  roles[size_t(Role::bg)] = pair(l.bg, d.bg);
  roles[size_t(Role::card)] = pair(l.card, d.card);
  roles[size_t(Role::ink)] = pair(l.ink, d.ink);
  roles[size_t(Role::dim)] = pair(l.dim, d.dim);
  roles[size_t(Role::line)] = pair(l.line, d.line);
  roles[size_t(Role::accent)] = pair(l.accent, d.accent);
  roles[size_t(Role::well)] = pair(l.well, d.well);
  roles[size_t(Role::steel)] = pair(l.steel, d.steel);
  roles[size_t(Role::good)] = pair(l.good, d.good);
  roles[size_t(Role::danger)] = pair(l.danger, d.danger);
  roles[size_t(Role::on_accent)] = pair(l.on_accent, d.on_accent);
  roles[size_t(Role::shadow)] = Pair{{0x000000, 0.12}, {0x000000, 0.35}};
}

namespace {

std::optional<std::string> text_of(const Defaults& d, const std::string& domain, const std::string& key) {
  auto v = d.get(domain, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

ThemeStore::ThemeStore(Defaults& defaults, std::string domain)
    : defaults_(defaults),
      domain_(std::move(domain)),
      scheme_(Appearance::system),
      ink_(ThemeChoice{}) {
  auto s = AppearanceSettings::read([&](const std::string& key) { return text_of(defaults_, domain_, key); });
  scheme_ = s.scheme;
  choice_ = s.choice;
  ink_ = InkSet(choice_);
}

void ThemeStore::set_scheme(Appearance a) {
  if (a == scheme_) return;
  scheme_ = a;
  save();
  apply_to_app();
}

void ThemeStore::set_choice(const ThemeChoice& c) {
  if (c == choice_) return;
  choice_ = c;
  ink_ = InkSet(choice_);
  if (changed_) changed_();
  save();
}

void ThemeStore::save() {
  for (const auto& [key, value] : AppearanceSettings{scheme_, choice_}.stored()) defaults_.set(domain_, key, value);
}

}  // namespace tolvo::companion
