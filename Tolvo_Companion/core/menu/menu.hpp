#pragma once
// The tray menu and icon as records built from the published states of the bridge and its models, and the version
// line read from the Info.plist beside the program.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"
#include "Tolvo_Companion/core/update/area.hpp"

namespace tolvo::companion {

namespace CompanionVersion {
// "Version 1.4 (52)", "Version 1.4" when the build is empty or the same, "" without a short
// version; from an Info.plist dictionary (values that are not texts count as empty).
std::string label(const nlohmann::json& info);
// "Tolvo Companion " and the label without its "Version " words.
std::string line(const std::string& label);
// The Info.plist in folder, as a dictionary; empty when missing or unreadable.
nlohmann::json read_info(const std::string& folder);
}  // namespace CompanionVersion

enum class MenuAction { none, toggle, lid, stop_screen, joins, open_desk, check_updates, feedback, copy_version, quit };

struct MenuItem {
  enum class Kind { button, text, separator };
  Kind kind = Kind::button;
  std::string text;
  MenuAction action = MenuAction::none;
  bool enabled = true;
  std::string tooltip;
  bool operator==(const MenuItem&) const = default;
};

// The menu, top to bottom, for this state.
std::vector<MenuItem> menu_items(const Published& s, const PeopleState& people, const LidLoginState& lid,
                                  const ScreenAccessState& screen, const UpdateState& updates,
                                  const std::string& version_line);
// "Ana wants to join…", "2 want to join…".
std::string join_line(const std::vector<JoinRequest>& joins);

// The tray icon: a ring, a filled disc, or a disc with an eye, in one colour role.
enum class IconShape { ring, disc, eye };
struct IconLook {
  IconShape shape;
  Role colour;
  bool operator==(const IconLook&) const = default;
};
IconLook icon_look(const Published& s, const ScreenAccessState& screen);

}  // namespace tolvo::companion
