#include "internal/httpapi/threads/rows.hpp"

#include <fmt/format.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/spec.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kNameChars = 80;
constexpr size_t kGoalChars = 240;
constexpr size_t kHeadChars = 8000;
constexpr int64_t kHeadEntries = 8;
constexpr int kMostHops = 16;
constexpr size_t kPromptOptions = 9;

std::string text_of(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

acp::Time whole_seconds(acp::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

std::string capital_words(std::string_view s) {
  std::string low = str::lower(s);
  std::string out;
  bool start = true;
  for (size_t i = 0; i < low.size();) {
    char32_t cp;
    size_t n = str::decode_utf8(low, i, cp);
    if (n == 0) {
      out += low[i++];
      start = false;
      continue;
    }
    if (cp == ' ') {
      out += ' ';
      start = true;
    } else if (start && cp < 0x80) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(cp)));
      start = false;
    } else {
      out.append(low, i, n);
      start = false;
    }
    i += n;
  }
  return out;
}

std::string desk_label(std::string_view status, std::string_view activity_state) {
  static const std::map<std::string, std::string, std::less<>> kStates = {
      {"idle", "Idle"},         {"working", "Working"},      {"waiting_for_input", "Waiting for you"},
      {"waiting_on_parent", "Waiting on another session"},   {"turn_finished", "Turn done"},
      {"completed", "Done"},    {"failed", "Failed"},        {"paused", "Paused"}};
  static const std::map<std::string, std::string, std::less<>> kStatuses = {
      {"", "Idle"},              {"idle", "Idle"},       {"running", "Working"}, {"waiting", "Waiting for you"},
      {"waiting_on_parent", "Waiting on another session"}, {"finished", "Turn done"},
      {"completed", "Done"},     {"failed", "Failed"},   {"paused", "Paused"}};
  if (auto it = kStates.find(str::lower(activity_state)); it != kStates.end()) return it->second;
  if (auto it = kStatuses.find(str::lower(status)); it != kStatuses.end()) return it->second;
  std::string words(status);
  for (char& c : words)
    if (c == '_') c = ' ';
  return capital_words(words);
}

std::string session_label(std::string_view status, std::string_view activity, std::string_view activity_state) {
  std::string a = str::lower(activity);
  if (a == "compacting") return "Compacting";
  std::string label = desk_label(status, activity_state);
  if (a == "working" && (label == "Idle" || label == "Turn done" || label == "Working")) return "Working";
  return label;
}

int row_flags(const nlohmann::json& row) {
  std::string status = text_of(row, "status");
  std::string state = text_of(row, "activityState");
  std::string label = session_label(status, text_of(row, "activity"), state);
  int flags = kFlagWorking;
  if (label == "Done" || label == "Idle" || label == "Failed" || label == "Paused" || label == "Turn done") flags = 0;
  if (str::iequals(state, "waiting_for_input") || str::iequals(status, "waiting")) flags |= kFlagInput;
  if (row.is_object() && row.contains("prompt")) flags |= kFlagInput;
  if (row.is_object() && row.contains("limited")) flags &= ~kFlagWorking;
  if (label == "Done" || label == "Turn done") flags |= kFlagDone;
  if (label == "Failed") flags |= kFlagFailed;
  if (label == "Paused") flags |= kFlagPaused;
  if (label == "Waiting on another session") flags |= kFlagParent;
  return flags;
}

std::string acp_stamp(acp::Time t) {
  if (t == acp::Time{}) return "";
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::string whole = timefmt::rfc3339_seconds(secs);  // "...Z"
  whole.pop_back();
  return fmt::format("{}.{:03}Z", whole, (ms - secs).count());
}

std::string thread_term_name(std::string_view bare_id) {
  if (bare_id.size() < 12) return "";
  std::string_view head = bare_id.substr(0, 12);
  if (head.find_first_not_of("0123456789abcdef") != std::string_view::npos) return "";
  return "tolvo-acp-" + std::string(head);
}

nlohmann::json acp_model_name(const std::string& model, const std::vector<acp::Model>& offered) {
  if (model.empty()) return nullptr;
  for (const auto& m : offered)
    if (m.id == model && !m.name.empty()) return m.name;
  return model;
}

void AcpFail::write(net::ResponseWriter& w, const net::Request& r) const { write_err(w, r, status, code, message); }

AcpFail acp_missing(std::string_view agent, std::string_view command) {
  std::string msg = fmt::format("{} is not installed on this computer, so {} cannot start here.", command,
                                accounts::title(agent));
  if (command == "npx") msg += " Install Node.js there once.";
  return {409, "agent_missing", msg};
}

std::string acp_names() {
  std::string out;
  for (const auto& s : acp::known()) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

void Rows::keep_head(const std::string& bare_id, const std::string& head) {
  std::lock_guard lock(mu_);
  heads_.emplace(bare_id, head);
}

std::string Rows::acp_head_hop(const acp::SessionPtr& s, const acp::State& st, int hops) {
  {
    std::lock_guard lock(mu_);
    if (auto it = heads_.find(s->id()); it != heads_.end()) return it->second;
  }
  if (!st.continued_from.empty() && hops < kMostHops && deps_.acp) {
    if (auto from = deps_.acp->session(st.continued_from)) {
      std::string head = acp_head_hop(from, from->state(), hops + 1);
      if (!head.empty()) {
        keep_head(s->id(), head);
        return head;
      }
    }
  }
  if (st.entries == 0) return "";
  auto first = s->range(0, kHeadEntries);
  for (const auto& e : first) {
    if (e.role == "user" && !str::trim(e.text).empty()) {
      std::string head = first_chars(e.text, kHeadChars);
      keep_head(s->id(), head);
      return head;
    }
  }
  if (static_cast<int64_t>(first.size()) < kHeadEntries && st.entries < kHeadEntries) return "";
  keep_head(s->id(), "");
  return "";
}

nlohmann::json Rows::acp_row(const acp::SessionPtr& s) {
  acp::State st = s->state();
  std::string head = acp_head_hop(s, st, 0);
  std::string name(str::trim(st.title));
  if (name.empty()) {
    std::string_view h = str::trim(head);
    name = first_chars(str::trim(h.substr(0, h.find('\n'))), kNameChars);
  }
  const char* status = "idle";
  const char* activity = "idle";
  bool running = st.live || st.starting || st.asleep;
  if (st.starting) {
    status = activity = "starting";
  } else if (st.prompt) {
    status = "waiting";
    activity = "waiting_for_input";
  } else if (st.working && st.live) {
    status = "running";
    activity = "working";
  } else if (st.failed) {
    status = activity = "failed";
  } else if (st.done && !running) {
    status = "completed";
    activity = "turn_finished";
  } else if (st.done) {
    activity = "turn_finished";
  }
  std::string stamp = acp_stamp(whole_seconds(st.updated != acp::Time{} ? st.updated : st.started));
  if (st.updated == acp::Time{} && st.started == acp::Time{}) stamp.clear();
  std::string folder_name;
  if (!st.cwd.empty()) folder_name = std::filesystem::path(st.cwd).filename().string();
  auto [offered, current] = s->models();

  nlohmann::json row = {
      {"id", "acp-" + s->id()},
      {"projectId", st.project},
      {"projectName", folder_name},
      {"name", name},
      {"goal", first_chars(head, kGoalChars)},
      {"status", status},
      {"workflowStatus", ""},
      {"activityState", activity},
      {"mode", ""},
      {"branch", ""},
      {"worktreeName", ""},
      {"agent", st.agent},
      {"model", acp_model_name(st.model, offered)},
      {"hasPane", acp_has_term(s->id())},
      {"source", "acp"},
      {"forkable", false},
      {"git", false},
      {"runtime", "acp"},
      {"updatedAt", stamp},
      {"lastActivityAt", stamp},
      {"running", running},
  };
  Project p{st.project, ""};
  if (deps_.project) p = deps_.project(s, st);
  if (!p.id.empty()) {
    row["projectId"] = p.id;
    if (!p.name.empty()) row["projectName"] = p.name;
  } else {
    row["projectId"] = "";
  }
  if (st.prompt) {
    nlohmann::json options = nullptr;
    for (size_t i = 0; i < st.prompt->options.size() && i < kPromptOptions; ++i) {
      const auto& o = st.prompt->options[i];
      options.push_back({{"n", i + 1}, {"label", o.label}, {"kind", o.kind}});
    }
    row["prompt"] = {{"id", st.prompt->id}, {"question", st.prompt->question}, {"options", options}, {"selected", 0}};
  }
  if (!st.account.empty() && deps_.accounts) {
    if (auto a = deps_.accounts->get(st.account)) {
      row["account"] = {{"id", a->id}, {"label", a->label}, {"provider", a->provider}};
    }
  }
  if (st.limit) {
    row["limited"] = {{"text", st.limit->text},
                      {"until", st.limit->until ? timefmt::rfc3339_seconds(*st.limit->until) : std::string()}};
  }
  if (!st.continued_from.empty()) row["continuedFrom"] = "acp-" + st.continued_from;
  if (!st.continued_to.empty()) row["continuedTo"] = "acp-" + st.continued_to;
  row["flags"] = row_flags(row);
  return row;
}

nlohmann::json Rows::acp_rows() {
  if (!deps_.acp) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : deps_.acp->sessions()) out.push_back(acp_row(s));
  return out;
}

nlohmann::json Rows::acp_row_for(const net::Request& r, const acp::SessionPtr& s) {
  nlohmann::json row = acp_row(s);
  auto id = caller(r);
  if ((!id || id->role != "owner") && row.value("hasPane", false)) row["hasPane"] = false;
  if (deps_.guest_row) row = deps_.guest_row(r, std::move(row));
  return row;
}

nlohmann::json Rows::acp_raw(const std::string& id) {
  if (!is_acp(id) || !deps_.acp) return nullptr;
  auto s = deps_.acp->session(id.substr(4));
  if (!s) return nullptr;
  acp::State st = s->state();
  nlohmann::json raw = {
      {"id", id}, {"worktreePath", st.cwd}, {"currentAgent", st.agent}, {"name", st.title}, {"runtime", "acp"}};
  if (acp_has_term(s->id())) raw["tmuxSession"] = thread_term_name(s->id());
  return raw;
}

}  // namespace tolvo::httpapi
