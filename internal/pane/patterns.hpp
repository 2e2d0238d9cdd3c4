#pragma once
// Every pattern of the pane package, compiled once when the program starts and shared,
// read-only, by all readers.
#include <re2/re2.h>

namespace tolvo::pane {

struct Patterns {
  RE2 compact_line;
  RE2 spinner_line;
  RE2 interrupt_hint;
  RE2 ansi;     // colour and cursor sequences only
  RE2 ansi_re;  // also operating-system commands and character-set selections
  RE2 option_re;
  RE2 limit_line_re;
  RE2 limit_epoch_re;
  RE2 limit_clock_re;
  RE2 limit_in_re;
  RE2 limit_date_re;
  RE2 limit_zone_re;
  RE2 free_text_re;
  RE2 codex_footer_re;
  RE2 codex_queue_re;
  RE2 codex_asked_re;
  RE2 codex_open_re;
  RE2 numbered_re;
  RE2 border_re;
  RE2 target_re;
};

const Patterns& patterns();

}  // namespace tolvo::pane
