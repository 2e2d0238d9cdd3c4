#include "internal/httpapi/threads/rows.hpp"

#include <fmt/format.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/spec.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kNameChars = 80;
constexpr size_t kGoalChars = 240;
constexpr size_t kHeadChars = 8000;
constexpr int64_t kHeadEntries = 8;
constexpr int kMostHops = 16;
constexpr size_t kPromptOptions = 9;

using tolvo::json::string_or_empty;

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

int row_flags(std::string_view status, std::string_view activity, std::string_view activity_state, bool prompt,
              bool limited) {
  std::string label = session_label(status, activity, activity_state);
  int flags = kFlagWorking;
  if (label == "Done" || label == "Idle" || label == "Failed" || label == "Paused" || label == "Turn done") flags = 0;
  if (str::iequals(activity_state, "waiting_for_input") || str::iequals(status, "waiting")) flags |= kFlagInput;
  if (prompt) flags |= kFlagInput;
  if (limited) flags &= ~kFlagWorking;
  if (label == "Done" || label == "Turn done") flags |= kFlagDone;
  if (label == "Failed") flags |= kFlagFailed;
  if (label == "Paused") flags |= kFlagPaused;
  if (label == "Waiting on another session") flags |= kFlagParent;
  return flags;
}

int row_flags(const nlohmann::json& row) {
  const bool object = row.is_object();
  return row_flags(string_or_empty(row, "status"), string_or_empty(row, "activity"),
                   string_or_empty(row, "activityState"), object && row.contains("prompt"),
                   object && row.contains("limited"));
}

void append_acp_stamp(std::string& out, acp::Time t) {
  if (t == acp::Time{}) return;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  timefmt::append_rfc3339_seconds_bare(out, secs);
  fmt::format_to(std::back_inserter(out), ".{:03}Z", (ms - secs).count());
}

std::string acp_stamp(acp::Time t) {
  std::string out;
  append_acp_stamp(out, t);
  return out;
}

std::string thread_term_name(std::string_view bare_id) {
  if (bare_id.size() < 12) return "";
  std::string_view head = bare_id.substr(0, 12);
  if (head.find_first_not_of("0123456789abcdef") != std::string_view::npos) return "";
  return "tolvo-acp-" + std::string(head);
}

std::string_view acp_model_shown(const acp::State& st) {
  return st.model_name.empty() ? std::string_view(st.model) : std::string_view(st.model_name);
}

Refusal acp_missing(std::string_view agent, std::string_view command) {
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

void prefetch_bytes(const void* p, size_t n) {
  const char* at = static_cast<const char*>(p);
  for (size_t off = 0; off < n; off += 64) __builtin_prefetch(at + off);
}

void prefetch_row(const nlohmann::json& row) {
  if (!row.is_object()) return;
  const auto& obj = row.get_ref<const nlohmann::json::object_t&>();
  // A key's node with its value, and about one text in two stored apart.
  prefetch_bytes(&obj, std::min<size_t>(8192, 128 + 112 * obj.size()));
}

std::string_view Rows::keep_head(const std::string& bare_id, std::string head) {
  std::lock_guard lock(mu_);
  // Heads are never replaced or forgotten, so a view of one stays good for the life of Rows.
  return heads_.emplace(bare_id, std::move(head)).first->second;
}

std::string_view Rows::acp_head_hop(const acp::SessionPtr& s, const acp::State& st, int hops) {
  {
    std::lock_guard lock(mu_);
    if (auto it = heads_.find(s->id()); it != heads_.end()) return it->second;
  }
  if (!st.continued_from.empty() && hops < kMostHops && deps_.acp) {
    if (auto from = deps_.acp->session(st.continued_from)) {
      std::string_view head = acp_head_hop(from, from->state(), hops + 1);
      if (!head.empty()) return keep_head(s->id(), std::string(head));
    }
  }
  if (st.entries == 0) return "";
  auto first = s->range(0, kHeadEntries);
  for (const auto& e : first) {
    if (e.role == "user" && !str::trim(e.text).empty()) return keep_head(s->id(), first_chars(e.text, kHeadChars));
  }
  if (static_cast<int64_t>(first.size()) < kHeadEntries && st.entries < kHeadEntries) return "";
  return keep_head(s->id(), "");
}

namespace {

void put_text(nlohmann::json& slot, std::string_view v) {
  if (slot.is_string()) {
    auto& to = slot.get_ref<std::string&>();
    if (to != v) to.assign(v);
  } else {
    slot = std::string(v);
  }
}

// Writes an object's keys, in byte order, into an object that may hold them from an earlier
// fill: a value equal to the one there is left as it is and the keys not written are dropped at
// the end, so refilling an unchanged row takes and frees nothing.
class Fields {
 public:
  explicit Fields(nlohmann::json& obj) {
    if (!obj.is_object()) obj = nlohmann::json::object();
    map_ = &obj.get_ref<nlohmann::json::object_t&>();
    at_ = map_->begin();
  }
  ~Fields() { map_->erase(at_, map_->end()); }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  nlohmann::json& slot(std::string_view key) {
    while (at_ != map_->end() && std::string_view(at_->first) < key) at_ = map_->erase(at_);
    if (at_ != map_->end() && at_->first == key) return (at_++)->second;
    return map_->emplace_hint(at_, std::string(key), nullptr)->second;
  }
  void text(std::string_view key, std::string_view v) { put_text(slot(key), v); }
  void boolean(std::string_view key, bool v) { slot(key) = v; }
  void integer(std::string_view key, int64_t v) { slot(key) = v; }

 private:
  nlohmann::json::object_t* map_;
  nlohmann::json::object_t::iterator at_;
};

// The last part of a folder path, as std::filesystem names it ("" after a trailing "/").
std::string_view folder_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

nlohmann::json Rows::acp_row(const acp::SessionPtr& s) {
  nlohmann::json row = nlohmann::json::object();
  Scratch x;
  fill_acp_row(row, s, x);
  return row;
}

void Rows::fill_acp_row(nlohmann::json& into, const acp::SessionPtr& s, Scratch& x) {
  acp::State& st = x.st;
  s->state_into(st);
  // "acp-" and an id, in the scratch text.
  auto acp_id = [&x](std::string_view id) -> std::string_view {
    x.text.assign("acp-");
    x.text += id;
    return x.text;
  };
  const std::string_view head = acp_head_hop(s, st, 0);
  std::string_view name = str::trim(st.title);
  if (name.empty()) {
    std::string_view h = str::trim(head);
    name = pane::clip_chars(str::trim(h.substr(0, h.find('\n'))), kNameChars);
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
  x.stamp.clear();
  if (st.updated != acp::Time{} || st.started != acp::Time{}) {
    append_acp_stamp(x.stamp, whole_seconds(st.updated != acp::Time{} ? st.updated : st.started));
  }
  std::string_view project_id = st.project, project_name = folder_name(st.cwd);
  Project p;
  if (deps_.project) {
    p = deps_.project(s, st);
    project_id = p.id;
    if (!p.id.empty() && !p.name.empty()) project_name = p.name;
  }
  std::optional<accounts::Account> account;
  if (!st.account.empty() && deps_.accounts) account = deps_.accounts->get(st.account);
  const bool has_pane = acp_has_term(s->id());

  // Keys in byte order.
  Fields row(into);
  if (account) {
    Fields a(row.slot("account"));
    a.text("id", account->id);
    a.text("label", account->label);
    a.text("provider", account->provider);
  }
  row.text("activityState", activity);
  row.text("agent", st.agent);
  row.text("branch", "");
  if (!st.continued_from.empty()) row.text("continuedFrom", acp_id(st.continued_from));
  if (!st.continued_to.empty()) row.text("continuedTo", acp_id(st.continued_to));
  row.integer("flags", row_flags(status, "", activity, st.prompt.has_value(), st.limit.has_value()));
  row.boolean("forkable", false);
  row.boolean("git", false);
  row.text("goal", pane::clip_chars(head, kGoalChars));
  row.boolean("hasPane", has_pane);
  row.text("id", acp_id(s->id()));
  row.text("lastActivityAt", x.stamp);
  if (st.limit) {
    Fields l(row.slot("limited"));
    l.text("text", st.limit->text);
    x.text.clear();
    if (st.limit->until) {
      timefmt::append_rfc3339_seconds_bare(x.text, *st.limit->until);
      x.text += 'Z';
    }
    l.text("until", x.text);
  }
  row.text("mode", "");
  if (std::string_view model = acp_model_shown(st); model.empty()) {
    row.slot("model") = nullptr;
  } else {
    row.text("model", model);
  }
  row.text("name", name);
  row.text("projectId", project_id);
  row.text("projectName", project_name);
  if (st.prompt) {
    Fields q(row.slot("prompt"));
    q.text("id", st.prompt->id);
    auto& options = q.slot("options");
    const size_t n = std::min(st.prompt->options.size(), kPromptOptions);
    if (n == 0) {
      options = nullptr;
    } else {
      if (!options.is_array()) options = nlohmann::json::array();
      auto& list = options.get_ref<nlohmann::json::array_t&>();
      list.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const auto& o = st.prompt->options[i];
        Fields f(list[i]);
        f.text("kind", o.kind);
        f.text("label", o.label);
        f.slot("n") = i + 1;
      }
    }
    q.text("question", st.prompt->question);
    q.integer("selected", 0);
  }
  row.boolean("running", running);
  row.text("runtime", "acp");
  row.text("source", "acp");
  row.text("status", status);
  row.text("updatedAt", x.stamp);
  row.text("workflowStatus", "");
  row.text("worktreeName", "");
}

nlohmann::json Rows::acp_rows() {
  if (!deps_.acp) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : deps_.acp->sessions()) out.push_back(acp_row(s));
  return out;
}

void Rows::fill_acp_rows(std::vector<nlohmann::json>& set) {
  if (!deps_.acp) {
    set.clear();
    return;
  }
  auto sessions = deps_.acp->sessions();
  set.resize(sessions.size());
  std::lock_guard lock(fill_mu_);
  for (size_t i = 0; i < sessions.size(); ++i) {
    // The next thread's state and row are asked for while this one is filled.
    if (i + 1 < sessions.size()) {
      prefetch_bytes(sessions[i + 1].get(), sizeof(acp::Session));
      prefetch_row(set[i + 1]);
    }
    fill_acp_row(set[i], sessions[i], fill_);
  }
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

std::string acp_text(const Error& err, const Redact& redact) {
  // Home-folder paths and secrets never reach a phone.
  std::string t = redact ? redact(acp::err_text(err)) : folders::redact_git(acp::err_text(err));
  t = std::string(str::trim(t));
  return t.empty() ? "The agent did not answer." : t;
}

Refusal acp_refusal(const Error& err, const Redact& redact) {
  if (err.is(acp::ErrStopped)) return {409, "stopped", "This agent is not running. Resume it to go on."};
  if (err.is(acp::ErrEmpty)) return {400, "bad_request", "text is required"};
  if (err.is(acp::ErrBusy)) return {409, "busy", "The agent is still working."};
  if (err.is(acp::ErrFrozen)) return {409, "switching", kThreadSwitching};
  return {502, "acp", acp_text(err, redact)};
}

void write_acp_err(net::ResponseWriter& w, const net::Request& r, const Error& err, const Redact& redact) {
  write_refusal(w, r, acp_refusal(err, redact));
}

}  // namespace tolvo::httpapi
