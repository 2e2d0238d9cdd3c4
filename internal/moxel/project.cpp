// The projector: transcript records into the rows a phone reads.
#include <array>

#include <re2/re2.h>

#include "internal/moxel/internal.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::moxel {

namespace {

constexpr size_t kBodyCap = 32768;
constexpr size_t kStepCap = 200;
constexpr size_t kValueCap = 160;
constexpr size_t kNoticeCap = 400;
constexpr size_t kPeerCap = 600;

constexpr std::string_view kSummarized = "Earlier messages were summarized to free up context.";
constexpr std::string_view kContinued = "This session is being continued from a previous conversation";
constexpr std::string_view kPeerOpening = "Another Claude session sent a message:";
constexpr std::array<std::string_view, 10> kTelling = {"command", "file_path", "notebook_path", "pattern", "url",
                                                       "query",   "path",      "prompt",        "skill", "subject"};

const RE2& sgr() {
  static const RE2 re("\x1b\\[[0-9;]*m");
  return re;
}

bool blank(std::string_view s) { return str::trim(s).empty(); }

std::string_view trim_leading(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

void make_note(Message& row, std::string text) {
  row.type = "note";
  row.role = "system";
  row.text = std::move(text);
}

}  // namespace

std::string_view cut(std::string_view s, size_t n) { return str::cut_utf8(s, n); }

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

std::string_view call_name(std::string_view text) {
  auto open = text.find('(');
  if (open == std::string_view::npos || open == 0) return {};
  std::string_view name = text.substr(0, open);
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return {};
  }
  return name;
}

std::string step_line(std::string_view text) {
  std::string_view line = first_line(text);
  std::string_view name = call_name(line);
  auto plain = [&] { return std::string(cut(line, kStepCap)); };
  if (name.empty() || !line.ends_with(')')) return plain();
  std::string_view args = line.substr(name.size() + 1, line.size() - name.size() - 2);
  auto input = nlohmann::json::parse(args, nullptr, false);
  if (input.is_discarded() || !input.is_object()) return plain();
  nlohmann::json kept = nlohmann::json::object();
  auto keep = [&](const std::string& key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return false;
    const auto& v = it->get_ref<const std::string&>();
    if (blank(v)) return false;
    kept[key] = std::string(cut(v, kValueCap));
    return true;
  };
  keep("description");
  for (auto key : kTelling) {
    if (keep(std::string(key))) break;
  }
  if (kept.empty()) return plain();
  return fmt::format("{}({})", name, kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string_view inner(std::string_view s, std::string_view tag, bool* found) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto at = s.find(open);
  if (found) *found = at != std::string_view::npos;
  if (at == std::string_view::npos) return {};
  s = s.substr(at + open.size());
  auto end = s.find(close);
  return end == std::string_view::npos ? s : s.substr(0, end);
}

bool compact_summary(std::string_view t) {
  if (t.starts_with(kContinued)) return true;
  if (!t.starts_with('<')) return false;
  return cut(t, 1024).find(fmt::format("\n{}", kContinued)) != std::string_view::npos;
}

std::string peer_note(std::string_view t) {
  if (t.starts_with(kPeerOpening)) t.remove_prefix(kPeerOpening.size());
  std::string_view body = str::trim(t);
  if (body.starts_with('<')) {
    auto gt = body.find('>');
    if (gt != std::string_view::npos) body.remove_prefix(gt + 1);
  }
  for (std::string_view close : {"</agent-message>", "</cross-session-message>"}) {
    auto at = body.rfind(close);
    if (at != std::string_view::npos) body = body.substr(0, at);
  }
  body = str::trim(body);
  std::string_view label = "From another session";
  if (body.starts_with("[Subagent hand-back]")) {
    label = "Report from a subagent";
    constexpr std::string_view kFollows = "The report follows:";
    auto at = body.find(kFollows);
    if (at != std::string_view::npos) body = body.substr(at + kFollows.size());
  }
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    text += body[i];
    if (body[i] == '\n' && body.substr(i + 1).starts_with("  ")) i += 2;
  }
  std::string_view clean = str::trim(text);
  if (clean.empty()) return fmt::format("{}.", label);
  return fmt::format("{}: {}", label, cut(clean, kPeerCap));
}

bool wrapper(Message& row) {
  std::string_view t = trim_leading(row.text);
  if (compact_summary(t)) {
    make_note(row, std::string(kSummarized));
  } else if (t.starts_with("<local-command-caveat>")) {
    return false;
  } else if (t.starts_with("<command-name>") || t.starts_with("<command-message>")) {
    std::string_view name = str::trim(inner(t, "command-name"));
    if (name.empty()) return true;
    std::string_view args = str::trim(inner(t, "command-args"));
    make_note(row, args.empty() ? std::string(name) : fmt::format("{} {}", name, args));
  } else if (t.starts_with("<local-command-stdout>")) {
    std::string s(inner(t, "local-command-stdout"));
    RE2::GlobalReplace(&s, sgr(), "");
    std::string_view out = cut(str::trim(s), kNoticeCap);
    if (out.empty()) return false;
    make_note(row, std::string(out));
  } else if (t.starts_with("<task-notification>")) {
    std::string_view summary = str::trim(inner(t, "summary"));
    std::string_view status = str::trim(inner(t, "status"));
    if (!summary.empty()) {
      make_note(row, fmt::format("Background task: {}", summary));
    } else if (!status.empty()) {
      make_note(row, fmt::format("Background task {}", status));
    } else {
      make_note(row, "Background task finished");
    }
  } else if (t.starts_with(kPeerOpening)) {
    make_note(row, peer_note(t));
  } else if (t.starts_with("[Cross-session idle notice]")) {
    make_note(row, std::string(cut(t, kNoticeCap)));
  }
  return true;
}

void Projector::push(Message row) {
  row.seq = static_cast<int64_t>(rows_.size());
  rows_.push_back(std::move(row));
}

void Projector::add(const RawMsg& m) {
  ++n_;
  last_id_ = m.id;
  last_len_ = static_cast<int64_t>(m.text.size());
  if (m.type == "thinking" || m.type == "listing") return;
  if (m.type == "tool_use") {
    std::string name = m.tool_name.empty() ? std::string(call_name(m.text)) : m.tool_name;
    tools_[m.id] = rows_.size();
    push(Message{.id = m.id, .role = m.role, .type = "tool", .text = step_line(m.text), .at = m.at, .tool = name});
    files_.call(m);
    return;
  }
  if (m.type == "tool_result") {
    auto it = tools_.find(m.id);
    if (it != tools_.end() && m.tool_error) rows_[it->second].failed = true;
    files_.result(m.id, m.tool_error);
    return;
  }
  if (blank(m.text)) return;
  Message row{.id = m.id, .role = m.role, .type = m.type, .text = m.text, .at = m.at};
  if (m.compact) {
    make_note(row, std::string(kSummarized));
  } else if (row.role == "user") {
    if (!wrapper(row)) return;
    if (m.meta && row.role == "user") row.origin = "injected";
  }
  if (row.text.size() > kBodyCap) row.text.resize(cut(row.text, kBodyCap).size());
  push(std::move(row));
}

Session Projector::session() {
  Session s;
  s.rows = std::move(rows_);
  s.wrote = files_.done();
  if (n_ > 0) s.generation = fmt::format("v3:{}:{}:{}", n_, last_id_, last_len_);
  return s;
}

}  // namespace tolvo::moxel
