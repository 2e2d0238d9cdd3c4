#pragma once
// The first prompt of an agent that takes a thread over from another agent or account.
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/runtime_seam.hpp"

namespace tolvo::accounts {

struct Thread {
  std::string agent{};
  std::string label{};
  std::string why{};  // completes "It stopped: ..."; empty: "the person switched"
  std::string goal{};
  std::vector<TranscriptEntry> entries{};  // oldest first
  bool in_git = false;
  std::string git_status{};
};

std::string handoff(const Thread& t);
// The entry's conversation line, or empty when it gives none.
std::string entry_line(const TranscriptEntry& e);
// text cut at whole lines to at most n characters, with a count of the lines left out.
std::string clip_lines(std::string_view text, size_t n);
// At most n characters, the last one "…" when it was cut.
std::string clip(std::string_view text, size_t n);

}  // namespace tolvo::accounts
