#include "internal/pane/choice.hpp"

#include <array>
#include <vector>

#include "internal/pane/patterns.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::pane {

namespace {

using namespace std::string_view_literals;

constexpr std::array kPromptMarks = {"❯"sv, ">"sv, "│"sv, "╭"sv, "╰"sv};
constexpr std::array kToolMarks = {"⎿"sv, "☐"sv, "☒"sv, "◻"sv, "◼"sv, "✔"sv, "□"sv, "■"sv};
constexpr std::array kHighlights = {"❯"sv, "›"sv, ">"sv};

template <size_t N>
bool begins_with_any(std::string_view s, const std::array<std::string_view, N>& marks) {
  for (auto m : marks)
    if (s.starts_with(m)) return true;
  return false;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// At least 10 code points, every one of them "─" or "━".
bool rule(std::string_view line) {
  std::string_view t = trim_space(line);
  size_t count = 0;
  while (!t.empty()) {
    if (t.starts_with("─"sv) || t.starts_with("━"sv)) {
      t.remove_prefix(3);  // both are three bytes long
      ++count;
    } else {
      return false;
    }
  }
  return count >= 10;
}

size_t words(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t k = str::decode_utf8(s, i, c);
    if (k == 0) {
      c = 0xFFFD;
      k = 1;
    }
    bool space = is_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
    i += k;
  }
  return n;
}

// A short line that says the agent compacts its conversation, not a sentence about compacting.
bool compacting(std::string_view line) {
  if (line.size() > 80 || words(line) > 8) return false;
  if (str::lower(line).find(" the ") != std::string::npos) return false;
  return RE2::PartialMatch(line, patterns().compact_line);
}

bool busy_hint(std::string_view trimmed) {
  return RE2::PartialMatch(trimmed, patterns().interrupt_hint) && !begins_with_any(trimmed, kPromptMarks);
}

// The status line right above the input box decides: tool output, task lists and deeply
// indented text between them are passed over.
std::string status(const std::vector<std::string_view>& lines, size_t end) {
  for (size_t i = end; i-- > 0;) {
    std::string_view line = lines[i];
    std::string_view t = trim_space(line);
    if (begins_with_any(t, kToolMarks) || line.starts_with(std::string_view("                    "))) continue;
    std::string_view right = line;
    while (!right.empty() && (right.back() == ' ' || right.back() == '\t')) right.remove_suffix(1);
    bool busy = RE2::FullMatch(right, patterns().spinner_line) || (t.size() <= 160 && busy_hint(t));
    if (busy) {
      std::string_view head = t.substr(0, t.find('('));
      return RE2::PartialMatch(head, patterns().compact_line) ? "compacting" : "working";
    }
    return compacting(t) ? "compacting" : "";
  }
  return "";
}

// The index of the rule that begins the input box, or -1.
long input_box(const std::vector<std::string_view>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (!trim_space(lines[i]).starts_with("❯"sv)) continue;
    if (i > 0 && rule(lines[i - 1])) return static_cast<long>(i - 1);
    return -1;
  }
  return -1;
}

bool marked(std::string_view line, std::string_view trimmed) {
  return line.find("❯"sv) != std::string_view::npos || line.find("›"sv) != std::string_view::npos ||
         trimmed.starts_with('>');
}

bool option_line(std::string_view line) {
  return RE2::PartialMatch(strip_marker(trim_space(line)), patterns().option_re);
}

bool numbered_menu(const std::vector<std::string_view>& lines, size_t idx) {
  if (!option_line(lines[idx])) return false;
  for (size_t d = 1; d <= 6; ++d) {
    if (idx >= d && option_line(lines[idx - d])) return true;
    if (idx + d < lines.size() && option_line(lines[idx + d])) return true;
  }
  return false;
}

}  // namespace

std::string strip_marker(std::string_view t) {
  for (auto m : kHighlights) {
    if (t.starts_with(m)) return std::string(trim_space(t.substr(m.size())));
  }
  for (auto m : {"❯"sv, "›"sv}) {
    size_t at = t.find(m);
    if (at == std::string_view::npos) continue;
    std::string rest(t.substr(0, at));
    rest += t.substr(at + m.size());
    return std::string(trim_space(rest));
  }
  return std::string(t);
}

bool has_word(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    bool open = at == 0 || !is_lower_letter(lower[at - 1]);
    size_t end = at + word.size();
    bool close = end >= lower.size() || !is_lower_letter(lower[end]);
    if (open && close) return true;
  }
  return false;
}

std::string_view choice_kind(std::string_view line) {
  std::string lower = str::lower(line);
  if (has_word(lower, "yes")) return "yes";
  if (has_word(lower, "no") || has_word(lower, "exit")) return "no";
  return "other";
}

std::optional<Choice> highlighted(std::string_view text) {
  std::string plain = strip_escapes(text);
  auto lines = split_lines(plain);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_space(lines[i]);
    if (t.empty() || !marked(lines[i], t)) continue;
    std::string label(clip_chars(strip_marker(t), kChoiceLabelCap));
    if (label.empty()) continue;
    std::string_view kind = choice_kind(t);
    // A marked line of another kind is only a choice inside a numbered menu; else it is
    // typed input or a quote.
    if (kind == "other" && !numbered_menu(lines, i)) continue;
    return Choice{std::string(kind), std::move(label)};
  }
  return std::nullopt;
}

std::string activity(std::string_view text) {
  if (highlighted(text)) return "";  // waiting for an answer
  std::string plain = strip_colours(text);
  std::vector<std::string_view> lines;
  for (auto line : split_lines(plain))
    if (!blank(line)) lines.push_back(line);
  long box = input_box(lines);
  if (box >= 0) return status(lines, static_cast<size_t>(box));
  size_t stop = lines.size() > 8 ? lines.size() - 8 : 0;
  for (size_t i = lines.size(); i-- > stop;) {
    std::string_view t = trim_space(lines[i]);
    if (begins_with_any(t, kPromptMarks)) continue;
    if (compacting(t)) return "compacting";
    if (t.size() > 120) continue;
    if (RE2::PartialMatch(t, patterns().interrupt_hint)) return "working";
  }
  return "";
}

}  // namespace tolvo::pane
