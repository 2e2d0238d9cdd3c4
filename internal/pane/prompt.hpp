#pragma once
// Numbered-choice prompts read from the bottom of a pane's text, so a phone can show the
// question and answer it from afar.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::pane {

constexpr size_t kQuestionCap = 400;
constexpr size_t kLabelCap = 160;

// One choice; JSON {"n", "label", "kind"}.
struct Option {
  int n = 0;           // the number to press, from 1
  std::string label;   // at most kLabelCap code points
  std::string kind;    // "yes", "no", "other", or "text" for the option that takes own words
  bool operator==(const Option&) const = default;
};

// JSON {"id", "question", "options", "selected"}; folded is not sent.
struct Prompt {
  std::string id;        // 16 hex digits: the same while the question, labels and form stay
  std::string question;  // at most 6 lines and kQuestionCap code points; may be empty
  std::vector<Option> options;  // at least 2, numbered 1 to k
  int selected = 0;      // the marked option; 0 when folded
  bool folded = false;   // the screen must open it (Shift-Left) before an option can be chosen
};

template <class Json>
void to_json(Json& j, const Option& o) {
  j = Json::object();
  j["n"] = o.n;
  j["label"] = o.label;
  j["kind"] = o.kind;
}

template <class Json>
void to_json(Json& j, const Prompt& p) {
  j = Json::object();
  j["id"] = p.id;
  j["question"] = p.question;
  j["options"] = Json::array();
  for (const auto& o : p.options) j["options"].push_back(o);
  j["selected"] = p.selected;
}

// The prompt waiting at the bottom of a pane capture (with or without escape sequences), in
// its open form or, failing that, its folded form. Never fails.
std::optional<Prompt> read_prompt(std::string_view text);

// A line without surrounding white space and one box edge ("│", "┃", "|") at each end.
std::string_view clean(std::string_view line);

// Whether a cleaned line carries a cursor marker.
bool marked1(std::string_view cleaned);

// SHA-256 over the question, "\n" and each label, and "\nfolded" for a folded prompt; the first
// 8 bytes as hex.
std::string prompt_id(const Prompt& p);

}  // namespace tolvo::pane
