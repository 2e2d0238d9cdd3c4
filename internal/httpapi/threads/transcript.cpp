// The single-thread answer: the row with the open thread's details, and a window of its
// transcript as phone messages; the pane read; the files a thread wrote.
#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "internal/accounts/env.hpp"
#include "internal/accounts/store.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {

namespace {

constexpr int64_t kDefaultTurns = 60;
constexpr int64_t kMostTurns = 200;
constexpr size_t kMostMessages = 600;
constexpr size_t kBudget = 393216;
constexpr size_t kMostFollow = 5000;
constexpr size_t kTextBytes = 32768;
constexpr size_t kToolChars = 60;
constexpr size_t kStepChars = 300;
constexpr size_t kGenerationBytes = 200;
constexpr size_t kFromIdBytes = 200;
constexpr size_t kMostWrote = 5000;
// Least entries converted first for a tail window (else twice the turns); four times more each
// time it does not suffice.
constexpr int64_t kTailChunk = 64;

std::string cut_text(std::string_view s) {
  if (s.size() <= kTextBytes) return std::string(s);
  return std::string(str::cut_utf8(s, kTextBytes));
}

// A decimal integer of the whole text; none for anything else.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

size_t row_size(const AcpMessage& m) {
  try {
    return to_json(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size() + 1;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

size_t tail_start(const std::vector<AcpMessage>& msgs, size_t end, int64_t turns) {
  int64_t counted = 0;
  for (size_t i = end; i > 0; --i) {
    if (msgs[i - 1].type == "tool") continue;
    if (++counted == turns) return i - 1;
  }
  return 0;
}

// At least the encoded size: every byte escaped as \u00XX, and room for the keys.
size_t size_bound(const AcpMessage& m) {
  size_t n = m.id.size() + m.role.size() + m.type.size() + m.text.size() + m.ts.size() + m.tool.size() +
             m.title.size() + m.kind.size() + m.status.size() + m.input.size() + m.output.size() + m.origin.size();
  for (const auto& p : m.paths) n += p.size() + 3;
  return 6 * n + 256;
}

size_t budget_start(const std::vector<AcpMessage>& msgs, size_t start, size_t end) {
  // Most windows are far below the budget; only a window that might pass it is encoded.
  size_t bound = 0;
  for (size_t i = start; i < end && bound <= kBudget; ++i) bound += size_bound(msgs[i]);
  if (bound <= kBudget) return start;
  size_t sum = 0;
  for (size_t i = end; i > start; --i) {
    sum += row_size(msgs[i - 1]);
    if (sum > kBudget) return std::min(i, end - 1);
  }
  return start;
}

bool fits(const std::vector<AcpMessage>& msgs, size_t from) {
  size_t sum = 0;
  for (size_t i = from; i < msgs.size(); ++i) {
    sum += row_size(msgs[i]);
    if (sum > kBudget) return false;
  }
  return true;
}

size_t lower_seq(const std::vector<AcpMessage>& msgs, int64_t seq) {
  return std::lower_bound(msgs.begin(), msgs.end(), seq, [](const AcpMessage& m, int64_t s) { return m.seq < s; }) -
         msgs.begin();
}

int64_t find_row(const std::vector<AcpMessage>& msgs, int64_t seq, const std::string& id) {
  if (id.empty()) return -1;
  size_t i = lower_seq(msgs, seq);
  if (i < msgs.size() && msgs[i].seq == seq && msgs[i].id == id) return static_cast<int64_t>(i);
  for (size_t k = 0; k < msgs.size(); ++k)
    if (msgs[k].id == id) return static_cast<int64_t>(k);
  return -1;
}

}  // namespace

nlohmann::ordered_json to_json(const AcpMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["seq"] = m.seq;
  auto put = [&j](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("role", m.role);
  put("type", m.type);
  put("text", m.text);
  put("ts", m.ts);
  put("tool", m.tool);
  if (m.failed) j["failed"] = true;
  put("title", m.title);
  put("kind", m.kind);
  put("status", m.status);
  if (!m.paths.empty()) j["paths"] = m.paths;
  put("input", m.input);
  put("output", m.output);
  put("origin", m.origin);
  return j;
}

nlohmann::ordered_json to_json(const AcpTranscript& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!t.messages.empty()) {
    auto& list = j["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : t.messages) list.push_back(to_json(m));
  }
  if (!t.generation.empty()) j["generation"] = t.generation;
  if (t.unchanged) j["unchanged"] = true;
  j["total"] = t.total;
  if (t.more) j["more"] = true;
  if (t.reset) j["reset"] = true;
  return j;
}

std::string call_safe(std::string_view s) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < kToolChars; ++chars) {
    char32_t cp;
    size_t n = str::decode_utf8(s, i, cp);
    char c = s[i];
    bool ok = n == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    out += ok ? c : '_';
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string acp_tool_name(const acp::ToolInfo& t) {
  if (std::string n = call_safe(t.name); !n.empty()) return n;
  static const std::map<std::string, std::string, std::less<>> kKinds = {
      {"read", "Read"},     {"edit", "Edit"},   {"delete", "Delete"}, {"move", "Move"},       {"search", "Search"},
      {"execute", "Run"},   {"think", "Think"}, {"fetch", "Fetch"},   {"switch_mode", "Mode"}};
  auto it = kKinds.find(t.kind);
  return it == kKinds.end() ? "Tool" : it->second;
}

std::string acp_step_line(const std::string& name, const acp::ToolInfo& t) {
  nlohmann::json args = nlohmann::json::object();
  std::string title(str::trim(t.title));
  if (!title.empty()) args["description"] = first_chars(title, kStepChars);
  std::string subject(str::trim(!t.input.empty() ? t.input : (t.paths.empty() ? std::string() : t.paths.front())));
  if (!subject.empty() && subject != title) {
    const char* key = "path";
    if (t.kind == "edit" || t.kind == "move" || t.kind == "read" || t.kind == "delete") {
      key = "file_path";
    } else if (t.kind == "fetch") {
      key = "url";
    } else if (t.kind == "search") {
      key = "query";
    } else if (t.kind == "execute") {
      key = "command";
    }
    args[key] = first_chars(subject, kStepChars);
  }
  if (args.empty()) return name;
  return name + "(" + json_text(args) + ")";
}

std::vector<AcpMessage> acp_messages(const std::vector<acp::Entry>& entries) {
  std::vector<AcpMessage> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.role == "thought") continue;
    AcpMessage m;
    m.id = "e" + std::to_string(e.seq);
    m.seq = e.seq;
    m.ts = acp_stamp(e.at);
    if (e.role == "user" || e.role == "assistant") {
      m.role = e.role;
      m.type = "message";
      m.text = cut_text(e.text);
      m.origin = e.origin;
    } else if (e.role == "tool" && e.tool) {
      const auto& t = *e.tool;
      m.role = "assistant";
      m.type = "tool";
      m.tool = acp_tool_name(t);
      m.text = acp_step_line(m.tool, t);
      m.failed = t.status == "failed";
      m.title = t.title;
      m.kind = t.kind;
      m.status = t.status;
      m.paths = t.paths;
      m.input = t.input;
      m.output = t.output;
    } else if (e.role == "plan") {
      m.role = "system";
      m.type = "note";
      m.kind = "plan";
      m.text = cut_text("Plan\n" + e.text);
    } else {
      m.role = "system";
      m.type = "note";
      m.text = cut_text(e.text);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Span acp_window(const std::vector<AcpMessage>& msgs, const moxel::Window& w) {
  int64_t turns = w.turns <= 0 ? kDefaultTurns : std::min(w.turns, kMostTurns);
  const size_t n = msgs.size();
  auto tail = [&](size_t end) {
    size_t start = tail_start(msgs, end, turns);
    if (end > kMostMessages && start < end - kMostMessages) start = end - kMostMessages;
    return Span{budget_start(msgs, start, end), end, false};
  };
  if (w.before) return tail(lower_seq(msgs, *w.before));
  if (w.from) {
    int64_t idx = find_row(msgs, *w.from, w.from_id);
    if (idx >= 0 && n - static_cast<size_t>(idx) <= kMostFollow && fits(msgs, static_cast<size_t>(idx))) {
      return Span{static_cast<size_t>(idx), n, false};
    }
    Span s = tail(n);
    s.reset = true;
    return s;
  }
  return tail(n);
}

Result<moxel::Window> transcript_window(const net::Request& r) {
  moxel::Window w;
  if (std::string m = r.query("messages"); !m.empty()) {
    auto v = decimal(m);
    if (!v || *v <= 0) return fail("bad messages");
    w.turns = std::min(*v, kMostTurns);
  }
  for (const char* key : {"before", "from"}) {
    std::string v = r.query(key);
    if (v.empty()) continue;
    auto n = decimal(v);
    if (!n || *n < 0) return fail(std::string("bad ") + key);
    (std::string_view(key) == "before" ? w.before : w.from) = *n;
  }
  if (w.before && w.from) return fail("before and from cannot be combined");
  if (std::string id = r.query("fromId"); id.size() <= kFromIdBytes) w.from_id = id;
  return w;
}

bool pane_query(net::ResponseWriter& w, const net::Request& r, std::optional<int64_t>& gen) {
  gen.reset();
  std::string v = r.query("generation");
  if (v.empty()) return true;
  auto n = decimal(v);
  if (!n || *n < 0) {
    write_err(w, r, 400, "bad_request", "bad generation");
    return false;
  }
  gen = *n;
  return true;
}

AcpTranscript Threads::acp_reply(const ThreadPtr& s, const moxel::Window& w, const std::string& have) {
  acp::State st = s->state();
  std::string generation = "acp1:" + process_tag_ + ":" + std::to_string(st.rev);
  AcpTranscript t;
  std::vector<AcpMessage> msgs;
  Span span;
  if (w.before || w.from) {
    auto entries = s->transcript(0);
    t.total = static_cast<int64_t>(entries.size());
    msgs = acp_messages(entries);
    span = acp_window(msgs, w);
  } else {
    // The tail window only looks back from the end: convert a growing tail of the transcript
    // until the window starts inside it, so a long thread costs what its window holds.
    const int64_t turns = w.turns <= 0 ? kDefaultTurns : std::min(w.turns, kMostTurns);
    for (int64_t chunk = std::max(kTailChunk, 2 * turns);; chunk *= 4) {
      int64_t begin = std::max<int64_t>(0, st.entries - chunk);
      auto entries = s->transcript(begin);
      t.total = begin + static_cast<int64_t>(entries.size());
      msgs = acp_messages(entries);
      span = acp_window(msgs, w);
      if (span.start > 0 || begin == 0) break;
    }
  }
  t.more = span.start > 0;
  t.reset = span.reset;
  if (!w.before) t.generation = generation;
  if (!w.before && !span.reset && !have.empty() && have == generation) {
    t.unchanged = true;
    return t;
  }
  t.messages.assign(std::make_move_iterator(msgs.begin() + span.start), std::make_move_iterator(msgs.begin() + span.end));
  return t;
}

nlohmann::ordered_json Threads::acp_run(const ThreadPtr& s, const acp::State& st, bool owner) {
  nlohmann::ordered_json run;
  run["runtime"] = "acp";
  run["agent"] = st.agent;
  if (!st.model.empty()) {
    run["modelId"] = st.model;
    run["model"] = acp_model_shown(st);
  }
  if (!owner) return run;
  std::vector<std::string> command = st.command;
  if (command.empty()) {
    if (auto spec = spec_for(st.agent)) command = acp::shown_command(spec->command);
  }
  run["command"] = command;
  std::vector<std::string> env = st.env_names;
  std::optional<accounts::Account> account;
  if (!st.account.empty() && deps_.accounts) account = deps_.accounts->get(st.account);
  if (env.empty() && account) env = acp::env_names(accounts::env(*account, "placeholder"));
  run["env"] = env;
  run["folder"] = st.cwd;
  run["startedAt"] = acp_stamp(st.started);
  run["live"] = st.live;
  if (deps_.rows->acp_has_term(s->id())) run["terminal"] = thread_term_name(s->id());
  if (!st.account.empty()) {
    nlohmann::ordered_json a;
    a["id"] = st.account;
    if (account) {
      a["label"] = account->label;
      a["kind"] = account->kind;
      a["provider"] = account->provider;
      if (account->bedrock) a["region"] = account->bedrock->region;
    }
    run["account"] = a;
  }
  return run;
}

void Threads::acp_session_get(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string&) {
  auto window = transcript_window(r);
  if (!window) {
    write_err(w, r, 400, "bad_request", window.error().message());
    return;
  }
  nlohmann::json row = deps_.rows->acp_row_for(r, s);
  acp::State st = s->state();
  row["goal"] = deps_.rows->acp_head_hop(s, st, 0);
  if (st.usage && !st.usage->zero()) {
    nlohmann::ordered_json u;
    u["turns"] = st.usage->turns;
    u["tokens"] = st.usage->total.total;
    u["lastTokens"] = st.usage->last.total;
    if (st.usage->context_size > 0) {
      u["contextUsed"] = st.usage->context_used;
      u["contextSize"] = st.usage->context_size;
    }
    if (st.usage->total.costed) u["costUSD"] = st.usage->total.cost_usd;
    row["usage"] = u;
  }
  auto [models, current] = s->models();
  if (!models.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : models) list.push_back(acp::model_json(m));
    row["models"] = list;
    row["modelId"] = current;
  }
  auto id = caller(r);
  row["run"] = acp_run(s, st, id && id->role == "owner");
  if (r.query("live") == "1") {
    write_json(w, 200, nlohmann::json{{"session", row}});
    return;
  }
  std::string have = r.query("generation");
  if (have.size() > kGenerationBytes) have.clear();
  AcpTranscript t = acp_reply(s, *window, have);
  // Built by hand so the messages keep their key order inside the sorted answer.
  std::string body = R"({"session":)" + json_text(row) + R"(,"transcript":)" + json_text(to_json(t)) + "}";
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  std::ignore = w.write(body + "\n");
}

void Threads::acp_pane(net::ResponseWriter& w, net::Request& r, const ThreadPtr& s, const std::string& id) {
  std::optional<int64_t> gen;
  if (!pane_query(w, r, gen)) return;
  std::string name = term_for(r, s);
  std::string text;
  if (!name.empty()) {
    auto got = pane::capture(r.ctx, deps_.tmux, name);
    if (got) text = *got;
  }
  // Owners and others keep their own generations: a member's empty read must not move the
  // owner's number.
  auto who = caller(r);
  std::string key = id + (who && who->role == "owner" ? "\x1fowner" : "\x1fother");
  auto seen = panes_.observe(key, text, gen);
  write_json(w, 200, nlohmann::json{{"text", seen.text}, {"generation", seen.gen}});
}

std::vector<moxel::Wrote> Threads::acp_wrote(const std::string& id) {
  std::vector<moxel::Wrote> out;
  if (!is_acp(id) || !deps_.acp) return out;
  auto s = deps_.acp->session(id.substr(4));
  if (!s) return out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& e : s->transcript(0)) {
    if (e.role != "tool" || !e.tool) continue;
    const auto& t = *e.tool;
    const std::string at = timefmt::rfc3339_local(e.at);
    const bool settled = t.status == "completed";
    auto note = [&](const std::string& path, const std::string& op) {
      if (path.empty()) return;
      if (auto it = index.find(path); it != index.end()) {
        out[it->second].at = at;
        out[it->second].settled = out[it->second].settled || settled;
        return;
      }
      if (out.size() >= kMostWrote) return;
      index[path] = out.size();
      out.push_back(moxel::Wrote{.path = path, .op = op, .from = "", .at = at, .settled = settled});
    };
    for (const auto& d : t.diffs) note(d.path, d.is_new ? "add" : "edit");
    if (t.kind == "edit" || t.kind == "move" || t.kind == "delete")
      for (const auto& p : t.paths) note(p, t.kind);
  }
  return out;
}

}  // namespace tolvo::httpapi
