// Idle pane reads: on the hub's full passes, the panes of idle desktop-app sessions that were
// active lately, or that waited or worked at the last look, are read into their rows, since
// the desktop app's lists do not say what an idle session's terminal shows.
#include <algorithm>

#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

constexpr auto kIdleAge = std::chrono::minutes(30);
constexpr size_t kIdleReads = 12;
constexpr auto kNameFresh = std::chrono::minutes(5);
constexpr size_t kNamesMax = 256;
constexpr std::chrono::milliseconds kNameWait{2000};

struct Candidate {
  json* row;
  Sessions::Time at;
  bool watched;
};

bool true_key(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Sessions::Time row_time(const json& row) {
  Sessions::Time best{};
  for (const char* key : {"lastActivityAt", "updatedAt"}) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) continue;
    if (auto t = timefmt::parse_rfc3339(it->get<std::string>()); t && *t > best) best = *t;
  }
  return best;
}

std::string Sessions::tmux_name_of(const Context& ctx, const std::string& id, Time t) {
  {
    std::lock_guard lock(mu_);
    if (auto it = tmux_names_.find(id); it != tmux_names_.end() && t - it->second.at < kNameFresh) {
      return it->second.name;
    }
  }
  Context c = ctx.with_timeout(kNameWait);
  auto reply = call(c, {{"type", "session:get"}, {"sessionId", id}}, kNameWait);
  if (!reply) return "";  // not cached: the next pass asks again
  std::string name;
  if (auto s = reply->find("session"); s != reply->end() && s->is_object()) name = str(*s, "tmuxSession");
  std::lock_guard lock(mu_);
  if (tmux_names_.size() > kNamesMax) tmux_names_.clear();
  tmux_names_[id] = {name, t};
  return name;
}

void Sessions::read_idle(const Context& ctx, std::vector<json>& rows, Time t) {
  std::set<std::string> watched;
  {
    std::lock_guard lock(mu_);
    watched = watched_;
  }
  std::set<std::string> present;
  std::vector<Candidate> cands;
  for (auto& row : rows) {
    if (!row.is_object() || true_key(row, "running") || !true_key(row, "hasPane") || str(row, "runtime") == "acp" ||
        row.contains("prompt")) {
      continue;
    }
    const std::string id = str(row, "id");
    present.insert(id);
    Time at = row_time(row);
    bool w = watched.contains(id);
    if (w || (at != Time{} && t - at <= kIdleAge)) cands.push_back({&row, at, w});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.watched != b.watched) return a.watched;
    return a.at > b.at;
  });
  if (cands.size() > kIdleReads) cands.resize(kIdleReads);

  // Each task writes only its own row and its own result.
  std::vector<char> busy(cands.size(), 0);
  {
    TaskGroup reads;
    for (size_t i = 0; i < cands.size(); i++) {
      reads.start("pane-idle-read", [&, i] {
        json& row = *cands[i].row;
        const std::string id = str(row, "id");
        std::string name = tmux_name_of(ctx, id, t);
        if (!pane::valid_target(name)) return;
        auto text = pane::tail(ctx, deps_.tmux, name);
        if (!text) return;
        note_pane(id, *text, row);
        row["flags"] = row_flags(row);
        busy[i] = row.contains("prompt") || str(row, "activity") == "working";
      });
    }
  }
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < cands.size(); i++) {
    const std::string id = str(*cands[i].row, "id");
    if (busy[i]) {
      watched_.insert(id);
    } else {
      watched_.erase(id);
    }
  }
  std::erase_if(watched_, [&](const std::string& id) { return !present.contains(id); });
}

}  // namespace tolvo::httpapi
