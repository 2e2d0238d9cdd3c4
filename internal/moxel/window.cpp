// The transcript window: the slice of rows one answer carries, under a byte budget.
#include <algorithm>

#include "internal/moxel/internal.hpp"

namespace tolvo::moxel {

namespace {

constexpr int64_t kDefaultTurns = 60;
constexpr int64_t kMostTurns = 200;
constexpr size_t kMostRows = 600;
constexpr size_t kBudget = 393216;
constexpr size_t kMostFollow = 5000;

template <class J>
void put(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

nlohmann::ordered_json to_json(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "id", m.id);
  j["seq"] = m.seq;
  put(j, "role", m.role);
  put(j, "type", m.type);
  put(j, "text", m.text);
  put(j, "ts", m.at);
  put(j, "tool", m.tool);
  if (m.failed) j["failed"] = true;
  put(j, "origin", m.origin);
  return j;
}

nlohmann::ordered_json to_json(const Transcript& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!t.messages.empty()) {
    auto& rows = j["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : t.messages) rows.push_back(to_json(m));
  }
  put(j, "unavailable", t.unavailable);
  put(j, "generation", t.generation);
  if (t.unchanged) j["unchanged"] = true;
  j["total"] = t.total;
  if (t.more) j["more"] = true;
  if (t.reset) j["reset"] = true;
  put(j, "model", t.model);
  if (t.context_used != 0) j["contextUsed"] = t.context_used;
  if (t.context_window != 0) j["contextWindow"] = t.context_window;
  return j;
}

size_t row_size(const Message& m) {
  std::string text;
  try {
    text = to_json(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // The answer's encoder writes <, > and & as six-byte escapes, and U+2028 and U+2029 too.
  size_t size = text.size() + 1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') {
      size += 5;
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      size += 3;
    }
  }
  return size;
}

size_t budget_start(const std::vector<Message>& rows, size_t start, size_t end, size_t budget) {
  size_t total = 0;
  for (size_t i = end; i > start; --i) {
    total += row_size(rows[i - 1]);
    if (total > budget) return std::min(i, end - 1);
  }
  return start;
}

bool fits(const std::vector<Message>& rows, size_t from, size_t budget) {
  size_t total = 0;
  for (size_t i = from; i < rows.size(); ++i) {
    total += row_size(rows[i]);
    if (total > budget) return false;
  }
  return true;
}

size_t tail_start(const std::vector<Message>& rows, size_t end, int64_t turns) {
  int64_t count = 0;
  for (size_t i = end; i > 0; --i) {
    if (rows[i - 1].type != "tool" && ++count >= turns) return i - 1;
  }
  return 0;
}

int64_t find_row(const std::vector<Message>& rows, int64_t seq, std::string_view id) {
  if (id.empty()) return -1;
  auto n = static_cast<int64_t>(rows.size());
  if (seq >= 0 && seq < n && rows[static_cast<size_t>(seq)].id == id) return seq;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id == id) return static_cast<int64_t>(i);
  }
  return -1;
}

Transcript Session::window(const Window& w) const {
  size_t n = rows.size();
  Transcript t{.generation = generation, .total = static_cast<int64_t>(n), .model = model,
               .context_used = context_used, .context_window = context_window};
  int64_t turns = w.turns <= 0 ? kDefaultTurns : std::min(w.turns, kMostTurns);
  auto answer = [&](size_t start, size_t end) {
    t.messages.assign(rows.begin() + static_cast<ptrdiff_t>(start), rows.begin() + static_cast<ptrdiff_t>(end));
    t.more = start > 0;
  };
  auto page = [&](size_t end) {
    size_t start = tail_start(rows, end, turns);
    if (end - start > kMostRows) start = end - kMostRows;
    answer(budget_start(rows, start, end, kBudget), end);
  };
  if (w.before) {
    // A page carries no generation, so the phone never takes it for the tail's.
    t.generation.clear();
    page(static_cast<size_t>(std::clamp<int64_t>(*w.before, 0, static_cast<int64_t>(n))));
    return t;
  }
  if (w.from) {
    int64_t idx = find_row(rows, *w.from, w.from_id);
    if (idx >= 0 && n - static_cast<size_t>(idx) <= kMostFollow && fits(rows, static_cast<size_t>(idx), kBudget)) {
      answer(static_cast<size_t>(idx), n);
      return t;
    }
    t.reset = true;
  }
  page(n);
  return t;
}

Error unavailable(std::string code) {
  std::string text = "moxel: " + code;
  return Error::with_detail(std::move(text), Unavailable{std::move(code)});
}

std::string code(const Error& e) {
  const auto* u = e.detail<Unavailable>();
  return u ? u->code : "PARSE_FAILED";
}

}  // namespace tolvo::moxel
