#include "Tolvo_Companion/core/menu/menu.hpp"

#include "Tolvo_Companion/core/people/words.hpp"
#include "internal/confdir/confdir.hpp"
#include "lib/files/files.hpp"
#include "lib/json/read.hpp"
#include "platform/launchd/launchd.hpp"

namespace tolvo::companion {

namespace {

using tolvo::json::string_or_empty;

}  // namespace

std::string CompanionVersion::label(const nlohmann::json& info) {
  std::string short_version = string_or_empty(info, "CFBundleShortVersionString");
  std::string build = string_or_empty(info, "CFBundleVersion");
  if (short_version.empty()) return "";
  if (!build.empty() && build != short_version) return "Version " + short_version + " (" + build + ")";
  return "Version " + short_version;
}

std::string CompanionVersion::line(const std::string& label) {
  std::string rest = label;
  const std::string word = "Version ";
  for (size_t at; (at = rest.find(word)) != std::string::npos;) rest.erase(at, word.size());
  return "Tolvo Companion " + rest;
}

nlohmann::json CompanionVersion::read_info(const std::string& folder) {
  auto bytes = files::read(confdir::join({folder, "Info.plist"}));
  if (!bytes) return nlohmann::json::object();
  auto dict = launchd::parse_plist_dictionary(*bytes);
  return dict ? *dict : nlohmann::json::object();
}

std::string join_line(const std::vector<JoinRequest>& joins) {
  if (joins.size() == 1) return JoinWords::who(joins[0].name) + " wants to join…";
  return std::to_string(joins.size()) + " want to join…";
}

namespace {

MenuItem button(std::string text, MenuAction a, bool enabled = true, std::string tooltip = {}) {
  return MenuItem{MenuItem::Kind::button, std::move(text), a, enabled, std::move(tooltip)};
}
MenuItem separator() { return MenuItem{MenuItem::Kind::separator, {}, MenuAction::none, true, {}}; }

}  // namespace

std::vector<MenuItem> menu_items(const Published& s, const PeopleState& people, const LidLoginState& lid,
                                  const ScreenAccessState& screen, const UpdateState& updates,
                                  const std::string& version_line) {
  std::vector<MenuItem> m;
  m.push_back(button(s.on ? "Remote control is on" : "Remote control is off", MenuAction::toggle));
  m.push_back(button(lid.lid_on ? "Stay on when closed" : "Sleep when the lid closes", MenuAction::lid));
  if (screen.watched()) {
    const auto& sc = screen.screen;
    std::string line = "Your screen is shared";
    if (sc.control && !sc.control->empty())
      line = *sc.control + " is controlling this Mac" + (sc.phone_first == true ? ", with Phone first" : "");
    m.push_back(MenuItem{MenuItem::Kind::text, line, MenuAction::none, false, {}});
    m.push_back(button("Stop sharing the screen", MenuAction::stop_screen));
    m.push_back(separator());
  }
  if (!people.joins.empty()) {
    m.push_back(button(join_line(people.joins), MenuAction::joins));
    m.push_back(separator());
  }
  m.push_back(button("Open Tolvo Companion", MenuAction::open_desk));
  m.push_back(button("Check for updates", MenuAction::check_updates, !updates.update_busy));
  m.push_back(button("Send feedback…", MenuAction::feedback));
  m.push_back(button(version_line, MenuAction::copy_version, true, "Copy the version"));
  m.push_back(separator());
  m.push_back(button("Quit Tolvo Companion", MenuAction::quit));
  return m;
}

IconLook icon_look(const Published& s, const ScreenAccessState& screen) {
  if (screen.watched()) return {IconShape::eye, Role::accent};
  if (s.on) return {IconShape::disc, Role::accent};
  return {IconShape::ring, Role::dim};
}

}  // namespace tolvo::companion
