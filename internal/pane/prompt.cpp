#include "internal/pane/prompt.hpp"

#include <deque>

#include "internal/pane/choice.hpp"
#include "internal/pane/patterns.hpp"
#include "internal/pane/text.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pane {

namespace {

using namespace std::string_view_literals;

constexpr size_t kWindow = 30;    // non-empty lines from the bottom searched for a marker
constexpr size_t kSpan = 24;      // lines on each side of the marked line an option block spans
constexpr size_t kQuestionLines = 6;
constexpr size_t kFooterLines = 3;

struct Screen {
  std::string plain;
  std::vector<std::string_view> raw;
  std::vector<std::string_view> lines;  // cleaned
};

Screen lines_of(std::string_view text) {
  Screen s;
  s.plain = strip_escapes(text);
  s.raw = split_lines(trim_newlines(s.plain));
  s.lines.reserve(s.raw.size());
  for (auto r : s.raw) s.lines.push_back(clean(r));
  return s;
}

// Leading characters of a raw line that draw indentation or markers (a tab does not count).
size_t indent(std::string_view raw) {
  size_t n = 0;
  for (;;) {
    if (raw.starts_with(' ') || raw.starts_with('>')) {
      raw.remove_prefix(1);
    } else if (raw.starts_with("│"sv) || raw.starts_with("┃"sv) || raw.starts_with("❯"sv) ||
               raw.starts_with("›"sv)) {
      raw.remove_prefix(3);  // each is three bytes long
    } else {
      return n;
    }
    ++n;
  }
}

bool border(std::string_view line) { return RE2::FullMatch(line, patterns().border_re); }

class Reader {
 public:
  explicit Reader(const Screen& s) : s_(s), n_(s.lines.size()) {}

  std::optional<Prompt> read() {
    size_t start = window_start();
    auto marked = marked_line(start);
    if (!marked) return read_folded(start);
    size_t first = upward(*marked), last = downward(*marked);
    bool codex = false;
    for (size_t i = last + 1; i <= last + kFooterLines && i < n_; ++i)
      if (RE2::PartialMatch(s_.lines[i], patterns().codex_footer_re)) codex = true;

    Prompt p;
    for (size_t i = first; i <= last; ++i) {
      std::string stripped = strip_marker(s_.lines[i]);
      int num = 0;
      std::string label;
      if (!RE2::FullMatch(stripped, patterns().numbered_re, &num, &label)) continue;
      if (num != static_cast<int>(p.options.size()) + 1) return std::nullopt;
      Option o{num, std::string(clip_chars(trim_space(label), kLabelCap)), ""};
      if (RE2::FullMatch(o.label, patterns().free_text_re) || (codex && o.label == "Other")) {
        o.kind = "text";
      } else {
        o.kind = choice_kind(o.label);
      }
      if (i == *marked) p.selected = num;
      p.options.push_back(std::move(o));
    }
    if (p.options.size() < 2) return std::nullopt;
    p.question = question(first);
    p.id = prompt_id(p);
    return p;
  }

 private:
  bool option(size_t i) const { return RE2::FullMatch(strip_marker(s_.lines[i]), patterns().numbered_re); }

  size_t window_start() const {
    size_t seen = 0;
    for (size_t i = n_; i-- > 0;) {
      if (!s_.lines[i].empty() && ++seen == kWindow) return i;
    }
    return 0;
  }

  std::optional<size_t> marked_line(size_t start) const {
    for (size_t i = n_; i-- > start;) {
      if (!s_.lines[i].empty() && marked1(s_.lines[i]) && option(i)) return i;
    }
    return std::nullopt;
  }

  size_t upward(size_t marked) const {
    size_t first = marked;
    for (size_t i = marked; i-- > 0 && marked - i <= kSpan;) {
      if (option(i)) {
        first = i;
      } else if (s_.lines[i].empty() || border(s_.lines[i])) {
        break;
      } else if (indent(s_.raw[i]) <= indent(s_.raw[first])) {
        break;  // deeper lines are wrapped parts of an option
      }
    }
    return first;
  }

  size_t downward(size_t marked) const {
    size_t last = marked;
    for (size_t i = marked + 1; i < n_ && i - marked <= kSpan; ++i) {
      if (option(i)) {
        last = i;
      } else if (s_.lines[i].empty()) {
        break;
      } else if (border(s_.lines[i])) {
        if (i + 1 < n_ && option(i + 1)) continue;  // a rule between two options
        break;
      } else if (indent(s_.raw[i]) <= indent(s_.raw[last])) {
        break;
      }
    }
    return last;
  }

  // At most two paragraphs and six lines right above the options.
  std::string question(size_t first) const {
    std::deque<std::string_view> taken;
    int blocks = 0;
    for (size_t i = first; i-- > 0 && taken.size() < kQuestionLines;) {
      std::string_view line = s_.lines[i];
      if (line.empty()) {
        if (blocks == 2) break;
        continue;
      }
      if (border(line) || RE2::FullMatch(line, patterns().codex_queue_re)) break;
      if (taken.empty() || (i + 1 < n_ && s_.lines[i + 1].empty())) {
        if (++blocks > 2) break;
      }
      taken.push_front(line);
    }
    std::string q;
    for (size_t k = 0; k < taken.size(); ++k) {
      if (k > 0) q += '\n';
      q += taken[k];
    }
    return std::string(clip_chars(q, kQuestionCap));
  }

  // The folded form: questions and their options as bullet lines above the queue heading and
  // the hint that Shift-Left opens them.
  std::optional<Prompt> read_folded(size_t start) const {
    std::optional<size_t> hint;
    for (size_t i = n_; i-- > start;) {
      if (RE2::FullMatch(s_.lines[i], patterns().codex_open_re)) {
        hint = i;
        break;
      }
    }
    if (!hint) return std::nullopt;
    std::optional<size_t> queue;
    for (size_t i = *hint; i-- > start && *hint - i <= 3;) {
      std::string_view line = s_.lines[i];
      if (RE2::FullMatch(line, patterns().codex_queue_re)) {
        queue = i;
        break;
      }
      if (!line.empty() && !RE2::PartialMatch(line, patterns().codex_asked_re)) break;
    }
    if (!queue) return std::nullopt;

    std::deque<std::string> opts;
    std::optional<Prompt> found;
    for (size_t i = *queue; i-- > start;) {
      std::string_view line = s_.lines[i];
      if (line.empty()) continue;
      bool bullet = line.starts_with("• "sv);
      bool indented = s_.raw[i].starts_with(' ');
      if (bullet && indented) {
        opts.emplace_front(trim_space(line.substr(("• "sv).size())));
      } else if (bullet && opts.size() >= 2) {
        Prompt p;
        p.question = clip_chars(trim_space(line.substr(("• "sv).size())), kQuestionCap);
        p.folded = true;
        for (size_t k = 0; k < opts.size(); ++k) {
          std::string label(clip_chars(opts[k], kLabelCap));
          std::string kind(choice_kind(label));
          p.options.push_back(Option{static_cast<int>(k) + 1, std::move(label), std::move(kind)});
        }
        found = std::move(p);  // the highest question on the screen wins
        opts.clear();
      } else if (!found && opts.empty() && (bullet || line.starts_with("└"sv))) {
        continue;
      } else {
        break;
      }
    }
    if (!found) return std::nullopt;
    found->id = prompt_id(*found);
    return found;
  }

  const Screen& s_;
  size_t n_;
};

}  // namespace

std::string_view clean(std::string_view line) {
  line = trim_space(line);
  for (auto edge : {"│"sv, "┃"sv, "|"sv}) {
    if (line.starts_with(edge)) line = line.substr(edge.size());
    line = trim_space(line);
    if (line.ends_with(edge)) line.remove_suffix(edge.size());
    line = trim_space(line);
  }
  return line;
}

bool marked1(std::string_view cleaned) {
  return cleaned.find("❯"sv) != std::string_view::npos || cleaned.find("›"sv) != std::string_view::npos ||
         cleaned.starts_with('>');
}

std::string prompt_id(const Prompt& p) {
  std::string in = p.question;
  for (const auto& o : p.options) {
    in += '\n';
    in += o.label;
  }
  if (p.folded) in += "\nfolded";
  return crypto::sha256_hex(in).substr(0, 16);
}

std::optional<Prompt> read_prompt(std::string_view text) {
  Screen s = lines_of(text);
  return Reader(s).read();
}

}  // namespace tolvo::pane
