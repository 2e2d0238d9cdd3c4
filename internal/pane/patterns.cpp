#include "internal/pane/patterns.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolvo::pane {

namespace {

const Patterns& compiled() {
  static const Patterns p{
      RE2(R"((?i)(^|[^a-z])compacting([^a-z]|$))"),
      RE2(R"(^[^\p{L}\p{N}\s⏺•\-]{1,2} +\p{Lu}[^()]{0,80}?(…|\.\.\.)( +\(.*\))?$)"),
      RE2(R"((?i)\b(esc|ctrl\+c) to interrupt\b)"),
      RE2(R"(\x1b\[[0-9;]*[A-Za-z])"),
      RE2(R"(\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][A-Za-z0-9])"),
      RE2(R"(^[0-9]{1,2}[.)] \S)"),
      RE2(R"((?i)(usage limit|limit reached|hit your usage limit|rate limit reached|hit your session limit|weekly limit|opus limit|hit the rate limit|out of credits|resource_exhausted))"),
      RE2(R"(limit reached\|([0-9]{9,11}))"),
      RE2(R"((?i)(?:resets(?: at)?|try again at)\s+([0-9]{1,2})(?::([0-9]{2}))?\s*([ap]\.?m\.?)?)"),
      RE2(R"((?i)(?:try again|resets) in\s+(?:([0-9]+)\s*(?:h|hours?))?\s*(?:([0-9]+)\s*(?:m|min|minutes?))?)"),
      RE2(R"((?i)resets\s+(?:on\s+)?(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+([0-9]{1,2})(?:st|nd|rd|th)?,?(?:\s+(?:at\s+)?([0-9]{1,2})(?::([0-9]{2}))?\s*([ap]\.?m\.?)?)?)"),
      RE2(R"(\(((?:[A-Za-z_]+/)+[A-Za-z_]+|UTC)\))"),
      RE2(R"((?i)^type something\.?$)"),
      RE2(R"(^enter submit\b.*\bskip\b)"),
      RE2(R"(^• Queued follow-up inputs$)"),
      RE2(R"(^\? ([0-9]+) questions?\b)"),
      RE2(R"(^⇧← to answer$)"),
      RE2(R"(^([0-9]{1,2})[.)] (.+)$)"),
      RE2(R"(^[\s─━═╭╮╰╯┌┐└┘├┤┬┴┼│┃|+\-]*$)"),
      RE2(R"(^[A-Za-z0-9][A-Za-z0-9_.:@+-]{0,200}$)"),
  };
  return p;
}

// A pattern that does not compile is a fault of this file: stop at start, not at the first read.
const Patterns& checked(const Patterns& p) {
  for (const RE2* re : {&p.compact_line, &p.spinner_line, &p.interrupt_hint, &p.ansi, &p.ansi_re, &p.option_re,
                        &p.limit_line_re, &p.limit_epoch_re, &p.limit_clock_re, &p.limit_in_re, &p.limit_date_re,
                        &p.limit_zone_re, &p.free_text_re, &p.codex_footer_re, &p.codex_queue_re, &p.codex_asked_re,
                        &p.codex_open_re, &p.numbered_re, &p.border_re, &p.target_re}) {
    if (!re->ok()) {
      std::fprintf(stderr, "pane: bad pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
      std::abort();
    }
  }
  return p;
}

}  // namespace

const Patterns& patterns() {
  static const Patterns& p = checked(compiled());
  return p;
}

// Compiled while the program starts, before any request reads a pane.
[[maybe_unused]] const Patterns& kAtStart = patterns();

}  // namespace tolvo::pane
