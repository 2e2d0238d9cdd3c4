#include "internal/accounts/handoff.hpp"

#include <fmt/format.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::accounts {

namespace {

// Characters are code points; a byte that is not UTF-8 counts as one.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    size_t len = str::decode_utf8(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

constexpr const char* kConversationHeading = "The latest conversation, oldest first:";

}  // namespace

std::string clip(std::string_view text, size_t n) {
  if (chars(text) <= n) return std::string(text);
  return text::first_points(text, n - 1) + "…";
}

std::string clip_lines(std::string_view text, size_t n) {
  if (chars(text) <= n) return std::string(text);
  auto lines = str::split(text, '\n');
  std::string out;
  size_t used = 0, taken = 0;
  for (const auto& l : lines) {
    size_t cost = chars(l) + 1;
    if (used + cost > n - 40) break;
    out += (taken ? "\n" : "") + l;
    used += cost;
    ++taken;
  }
  return out + fmt::format("\n… and {} more", lines.size() - taken);
}

std::string entry_line(const TranscriptEntry& e) {
  std::string text = clip(text::trim_space(e.text), 1500);
  if (e.role == "user") return text.empty() ? "" : "User: " + text;
  if (e.role == "assistant") return text.empty() ? "" : "Agent: " + text;
  if (e.role == "tool") {
    std::string name = "a tool";
    if (e.tool_title && !text::trim_space(*e.tool_title).empty()) name = one_line(clip(text::trim_space(*e.tool_title), 200));
    return "[tool: " + name + "]";
  }
  if (e.role == "note" && e.text.starts_with("Continued on ")) return "[" + one_line(e.text) + "]";
  return {};
}

std::string handoff(const Thread& t) {
  std::string who = title(t.agent);
  if (!t.label.empty()) who += ", account " + str::quote(t.label);
  const std::string opening = fmt::format(
      "You are continuing a coding thread that another agent ({}) worked on in this folder. It stopped: {}.", who,
      t.why.empty() ? "the person switched" : t.why);
  const std::string goal = "The thread's goal:\n" + clip(text::trim_space(t.goal), 4000);

  std::string closing =
      "Carry on from where it stopped. What it did is already in this folder: check before you change a file, and "
      "don't redo or undo finished work.";
  for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
    if (it->role == "user" && !text::trim_space(it->text).empty()) {
      closing += " The last request was:\n" + clip(text::trim_space(it->text), 2000);
      break;
    }
  }

  std::string changes;
  if (t.in_git) {
    std::string status = t.git_status;
    while (!status.empty() && status.back() == '\n') status.pop_back();
    if (text::trim_space(status).empty()) status = "(none)";
    changes = "Uncommitted changes (git status --short):\n" + clip_lines(status, 1500);
  }

  long budget = 11997 - static_cast<long>(chars(opening) + chars(goal) + chars(closing)) - 4 - 38;
  if (!changes.empty()) budget -= static_cast<long>(chars(changes)) + 2;
  std::vector<std::string> lines;
  for (auto it = t.entries.rbegin(); it != t.entries.rend() && budget > 0; ++it) {
    std::string line = entry_line(*it);
    if (line.empty()) continue;
    long cost = static_cast<long>(chars(line)) + 1;
    if (budget < cost) break;
    lines.push_back(std::move(line));
    budget -= cost;
  }

  std::string out = opening + "\n\n" + goal;
  if (!lines.empty()) {
    out += "\n\n" + std::string(kConversationHeading) + "\n";
    for (size_t i = lines.size(); i-- > 0;) out += lines[i] + (i ? "\n" : "");
  }
  if (!changes.empty()) out += "\n\n" + changes;
  return out + "\n\n" + closing;
}

}  // namespace tolvo::accounts
