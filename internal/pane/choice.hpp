#pragma once
// What an agent's terminal screen says it is doing, and the option its menu highlights.
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::pane {

constexpr size_t kChoiceLabelCap = 160;

// The highlighted option of a menu; JSON {"kind", "label"}.
struct Choice {
  std::string kind;   // "yes", "no" or "other"
  std::string label;  // the line without its marker, at most kChoiceLabelCap code points
};

template <class Json>
void to_json(Json& j, const Choice& c) {
  j = Json::object();
  j["kind"] = c.kind;
  j["label"] = c.label;
}

// "working", "compacting" or "" for a captured screen (colour sequences allowed). A screen that
// waits on a menu choice is not busy.
std::string activity(std::string_view text);

// The first option from the top that carries a highlight marker ("❯", "›", or a leading ">")
// and reads as yes or no, or belongs to a numbered menu.
std::optional<Choice> highlighted(std::string_view text);

// A trimmed line without its marker: a leading "❯", "›" or ">", else the first "❯" anywhere,
// else the first "›"; trimmed again. A line without one comes back as it is.
std::string strip_marker(std::string_view trimmed);

// "yes" when the line holds the word yes, "no" when it holds no or exit, else "other".
std::string_view choice_kind(std::string_view line);

// Whether word stands in lower (ASCII lower case) with no letter a-z right before or after it.
bool has_word(std::string_view lower, std::string_view word);

}  // namespace tolvo::pane
