#pragma once
// The desktop app's daemon actions as the desk offers them: one entry per request type, with the
// fields a phone may fill, the replies that end a call and the envelope keys the bridge fills.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::daemon {

struct Field {
  std::string key;
  std::string label;  // also the word the desk's field errors use
  std::string kind;   // text, bool, long, json, list, number, path or folder
  bool required = false;
};

struct Action {
  std::string type;
  std::string title;
  std::vector<std::string> replies;  // reply types that end a call; may be empty
  std::vector<Field> fields;         // in display order
  std::vector<std::string> fill;     // envelope keys the bridge fills itself
};

// The shipped catalogue, parsed on first use by whichever caller comes first; shared and never
// changed afterwards.
const std::vector<Action>& catalogue();
// The action of exactly this type, or null.
const Action* action_for(std::string_view type);
// The catalogue's spelling of a type given in any letter case.
std::optional<std::string_view> spelling(std::string_view type);

// Parses a catalogue text; fails with "daemon catalogue: " and the parser's complaint.
Result<std::vector<Action>> parse_catalogue(std::string_view text);

// The desk room of any type, listed or not.
struct Room {
  std::string_view id;
  std::string_view title;
};
Room group(std::string_view type);
// The 13 room ids in listing order.
const std::array<std::string_view, 13>& group_order();
// The title of a room id (matched exactly); "Advanced" for any other id.
std::string_view room_title(std::string_view id);

// The write twin of a read action ("x:get" → "x:set", "settings:getX" → "settings:setX"), when
// the catalogue holds it.
const Action* set_for_get(std::string_view type);
// The current values of a setting picked out of a read's reply under the twin's field keys:
// {"mode": "values", "values": {...}}, or for the agents' launch defaults
// {"mode": "agents", "agents": [{"name", "options"}]}.
nlohmann::json preference_form(const Action& twin, const nlohmann::json& reply);

// A type lower-cased as the class and catalogue rules compare types: ASCII letters, plus the two
// non-ASCII letters that lower-case to ASCII ones (the dotted capital I and the Kelvin sign).
std::string lower_type(std::string_view type);

}  // namespace tolvo::daemon
