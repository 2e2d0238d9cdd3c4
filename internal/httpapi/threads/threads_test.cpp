#include "internal/httpapi/threads/threads.hpp"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "internal/httpapi/testing.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(RowFlags, WorkedRows) {
  struct Case {
    json row;
    int flags;
  };
  const Case cases[] = {
      {json::object(), 0},
      {{{"status", "running"}}, 1},
      {{{"status", "RUNNING"}}, 1},
      {{{"status", "idle"}, {"activityState", "working"}}, 1},
      {{{"status", "idle"}, {"activity", "working"}}, 1},
      {{{"status", "completed"}, {"activity", "working"}}, 8},
      {{{"status", "failed"}, {"activity", "compacting"}}, 1},
      {{{"activityState", "Turn_Finished"}}, 8},
      {{{"status", "finished"}}, 8},
      {{{"status", "WAITING"}}, 3},
      {{{"activityState", "waiting_for_input"}}, 3},
      {{{"status", "waiting"}, {"activityState", "working"}}, 3},
      {{{"status", "running"}, {"prompt", nullptr}}, 3},
      {{{"status", "idle"}, {"prompt", 1}}, 2},
      {{{"status", "running"}, {"limited", false}}, 0},
      {{{"status", "waiting"}, {"limited", nullptr}}, 2},
      {{{"status", "waiting_on_parent"}}, 17},
      {{{"status", "waiting_on_parent"}, {"limited", true}}, 16},
      {{{"activityState", "waiting_on_parent"}}, 17},
      {{{"status", "failed"}}, 4},
      {{{"status", "paused"}}, 32},
      {{{"status", "queued_up"}}, 1},
      {{{"status", " running"}}, 1},
      {{{"status", 5}, {"activityState", json::object()}}, 0},
      {{{"status", ""}, {"activityState", "unknown"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(row_flags(c.row), c.flags) << c.row;
  EXPECT_EQ(desk_label("WAITING_ON_INPUT", ""), "Waiting On Input");
  EXPECT_EQ(desk_label(" running", ""), " Running");
  EXPECT_EQ(desk_label("turn_finished", ""), "Turn Finished");
}

AcpMessage msg(int64_t seq, const std::string& type = "message", size_t text = 10) {
  AcpMessage m;
  m.id = "e" + std::to_string(seq);
  m.seq = seq;
  m.role = type == "tool" ? "assistant" : "user";
  m.type = type;
  m.text = std::string(text, 'x');
  return m;
}

std::vector<AcpMessage> plain(int n) {
  std::vector<AcpMessage> out;
  for (int i = 0; i < n; ++i) out.push_back(msg(i * 2 + 1));
  return out;
}

TEST(AcpWindow, Cases) {
  struct Case {
    const char* name;
    std::vector<AcpMessage> msgs;
    moxel::Window w;
    size_t start, end;
    bool reset;
  };
  std::vector<AcpMessage> tools;  // 60 turns of 5 tool calls each
  for (int t = 0; t < 60; ++t) {
    tools.push_back(msg(t * 6));
    for (int k = 1; k <= 5; ++k) tools.push_back(msg(t * 6 + k, "tool"));
  }
  std::vector<AcpMessage> many;  // 200 turns of 10 tool calls: the 600 cap
  for (int t = 0; t < 200; ++t) {
    many.push_back(msg(t * 11));
    for (int k = 1; k <= 10; ++k) many.push_back(msg(t * 11 + k, "tool"));
  }
  std::vector<AcpMessage> huge = plain(3);
  huge[2].text = std::string(400000, 'y');
  const Case cases[] = {
      {"tail of 60", plain(300), {}, 240, 300, false},
      {"turns held at 200", plain(300), {.turns = 500}, 100, 300, false},
      {"tool calls do not count", tools, {}, 0, 360, false},
      {"600 messages at most", many, {.turns = 200}, many.size() - 600, many.size(), false},
      {"before a seq", plain(300), {.turns = 0, .before = 121}, 0, 60, false},
      {"from a message", plain(300), {.turns = 0, .before = std::nullopt, .from = 591, .from_id = "e591"}, 295, 300,
       false},
      {"from by id only", plain(300), {.turns = 0, .before = std::nullopt, .from = 2, .from_id = "e591"}, 295, 300,
       false},
      {"from a gone id", plain(300), {.turns = 0, .before = std::nullopt, .from = 2, .from_id = "e2"}, 240, 300, true},
      {"a huge last message is still given", huge, {}, 2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Span s = acp_window(c.msgs, c.w);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.end, c.end);
    EXPECT_EQ(s.reset, c.reset);
  }
  // 60 messages of 8000 bytes pass the byte budget: the window keeps the newest that fit.
  std::vector<AcpMessage> heavy = plain(100);
  for (auto& m : heavy) m.text = std::string(8000, 'z');
  Span s = acp_window(heavy, {});
  auto size = [&](size_t i) { return to_json(heavy[i]).dump().size() + 1; };
  size_t sum = 0;
  for (size_t i = s.start; i < s.end; ++i) sum += size(i);
  EXPECT_GT(s.start, 40u);
  EXPECT_LE(sum, 393216u);
  EXPECT_GT(sum + size(s.start - 1), 393216u);
}

TEST(AcpMessages, EntriesAndStepLines) {
  auto tool = [](std::string name, std::string kind, std::string title, std::string input,
                 std::vector<std::string> paths = {}) {
    auto t = std::make_shared<acp::ToolInfo>();
    t->name = std::move(name);
    t->kind = std::move(kind);
    t->title = std::move(title);
    t->input = std::move(input);
    t->paths = std::move(paths);
    t->status = "failed";
    return acp::make_entry("tool", "", "", t);
  };
  std::vector<acp::Entry> entries = {
      acp::make_entry("thought", "hidden"),
      acp::make_entry("assistant", std::string(500000, 'a') + "\xc3\xa9"),
      acp::make_entry("plan", "one\ntwo"),
      tool("run tests", "", "", ""),
      tool("", "execute", "Run tests", "npm test"),
      tool("", "", "", ""),
      tool("Bash", "read", "Same", "Same"),
      tool("", "edit", "", "  ", {"/a.txt"}),
  };
  for (size_t i = 0; i < entries.size(); ++i) entries[i].seq = static_cast<int64_t>(i);
  auto m = acp_messages(entries);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].id, "e1");
  EXPECT_EQ(m[0].text.size(), 32768u);
  EXPECT_EQ(m[1].text, "Plan\none\ntwo");
  EXPECT_EQ(m[1].kind, "plan");
  EXPECT_EQ(m[1].type, "note");
  EXPECT_EQ(m[2].tool, "run_tests");
  EXPECT_EQ(m[2].text, "run_tests");
  EXPECT_TRUE(m[2].failed);
  EXPECT_EQ(m[3].text, R"(Run({"command":"npm test","description":"Run tests"}))");
  EXPECT_EQ(m[4].text, "Tool");
  EXPECT_EQ(m[5].text, R"(Bash({"description":"Same"}))");
  // Input of white space only gives no subject and no fall-back to a path.
  EXPECT_EQ(m[6].text, "Edit");
  EXPECT_EQ(to_json(m[2]).dump().find(R"({"id":"e3","seq":3,"role":"assistant","type":"tool")"), 0u);
}

TEST(TranscriptWindowQuery, Refusals) {
  struct Case {
    const char* query;
    const char* err;
  };
  const Case cases[] = {{"messages=0", "bad messages"},   {"messages=-1", "bad messages"},
                        {"messages=ten", "bad messages"}, {"before=x", "bad before"},
                        {"from=-2", "bad from"},          {"before=1&from=2", "before and from cannot be combined"}};
  for (const auto& c : cases) {
    auto w = transcript_window(net::make_request("GET", std::string("/x?") + c.query));
    ASSERT_FALSE(w) << c.query;
    EXPECT_EQ(w.error().message(), c.err);
  }
  auto w = transcript_window(net::make_request("GET", "/x?messages=900&from=4&fromId=e4"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->turns, 200);
  EXPECT_EQ(w->from, 4);
  EXPECT_EQ(w->from_id, "e4");
}

// A data folder with direct threads written as a restart finds them.
struct Threads_ {
  testing::Bridge b;
  std::shared_ptr<acp::Runtime> rt;
  std::string screen = "owner's screen";

  void log(const std::string& id, const json& meta, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<json> list;
    for (const auto& [role, text] : entries) list.push_back({{"role", role}, {"text", text}});
    log_entries(id, meta, list);
  }
  void log_entries(const std::string& id, const json& meta, const std::vector<json>& entries) {
    fs::create_directories(b.dir / "acp");
    auto p = b.dir / "acp" / (id + ".jsonl");
    std::ofstream f(p, std::ios::binary);
    json m = meta;
    m["started"] = "2026-01-01T00:00:00.250Z";
    f << json{{"op", "meta"}, {"meta", m}}.dump() << "\n";
    int seq = 0;
    for (json e : entries) {
      ++seq;
      e["seq"] = seq;
      if (!e.contains("at")) e["at"] = "2026-01-01T00:00:01Z";
      f << json{{"op", "add"}, {"seq", seq}, {"entry", e}}.dump() << "\n";
    }
    f.close();
    ::chmod(p.c_str(), 0600);
  }

  std::shared_ptr<Rows> rows;
  net::Handler h;
  void open() {
    rt = acp::Runtime::open(b.dir.string());
    b.server->acp_lookup = [rt = rt](const std::string& id) { return rt->session(id); };
    rows = std::make_shared<Rows>(Rows::Deps{.acp = rt, .has_term = [](const std::string&) { return true; }});
    b.server->groups.set(std::make_shared<Threads>(Threads::Deps{
        .rows = rows, .acp = rt, .tmux = [this](const Context&, const std::vector<std::string>&) -> Result<std::string> {
          return screen;
        }}));
    h = b.server->handler();
  }
  ~Threads_() {
    if (rt) rt->close();
  }
  json get(const std::string& target, const std::string& token) {
    net::Recorder rec;
    net::Request r = testing::phone("GET", target, token);
    h(rec, r);
    return json::parse(rec.body, nullptr, false);
  }
};

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                  kC = "cccccccccccccccccccccccccccccccc", kD = "dddddddddddddddddddddddddddddddd";

TEST(ThreadRows, NamesGoalsAndHeads) {
  Threads_ t;
  const std::string two_lines = "   first line  \nsecond line";
  t.log(kA, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, {{"assistant", "hello"}, {"user", two_lines}});
  t.log(kB, {{"agent", "gemini"}, {"cwd", "/tmp/work"}, {"continuedFrom", kA}}, {{"user", std::string(100, 'n')}});
  std::vector<std::pair<std::string, std::string>> agent_only(8, {"assistant", "a"});
  agent_only.push_back({"user", "too late"});
  t.log(kC, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, agent_only);
  t.log(kD, {{"agent", "gemini"}, {"cwd", ""}}, {{"user", std::string(100, 'n')}});
  t.open();
  json a = t.rows->acp_row(t.rt->session(kA));
  EXPECT_EQ(a["name"], "first line");
  EXPECT_EQ(a["goal"], two_lines);
  EXPECT_EQ(a["projectName"], "work");
  EXPECT_TRUE(a["updatedAt"].get<std::string>().ends_with(".000Z")) << a["updatedAt"];
  EXPECT_EQ(a["updatedAt"], a["lastActivityAt"]);
  EXPECT_EQ(a["model"], nullptr);
  EXPECT_EQ(a["flags"], 0);
  EXPECT_EQ(a["running"], false);
  // A continued thread takes the head of the thread it continues.
  json b = t.rows->acp_row(t.rt->session(kB));
  EXPECT_EQ(b["name"], "first line");
  EXPECT_EQ(b["continuedFrom"], "acp-" + kA);
  EXPECT_EQ(t.rows->acp_row(t.rt->session(kC))["goal"], "");
  json d = t.rows->acp_row(t.rt->session(kD));
  EXPECT_EQ(d["name"], std::string(80, 'n'));
  EXPECT_EQ(d["projectName"], "");
  // acp_raw: the desktop-app view, with the terminal's tmux name.
  json raw = t.rows->acp_raw("acp-" + kA);
  EXPECT_EQ(raw["tmuxSession"], "tolvo-acp-aaaaaaaaaaaa");
  EXPECT_EQ(raw["worktreePath"], "/tmp/work");
  EXPECT_TRUE(t.rows->acp_raw("acp-" + std::string(32, 'e')).is_null());
  EXPECT_EQ(thread_term_name("ABCDEF0123456789"), "");
}

// Every value's address in a row, depth first, with its text's storage.
void storage_of(const json& v, std::vector<const void*>& out) {
  out.push_back(&v);
  if (v.is_string()) out.push_back(v.get_ref<const std::string&>().data());
  if (v.is_structured()) {
    for (const auto& c : v) storage_of(c, out);
  }
}

TEST(ThreadRows, RefillsMatchFreshRowsAndKeepTheirStorage) {
  Threads_ t;
  t.log(kA, {{"agent", "gemini"}, {"cwd", "/tmp/work/"}, {"continuedTo", kB}}, {{"user", "fix the parser"}});
  t.log(kB, {{"agent", "gemini"}, {"cwd", "/tmp/work"}, {"continuedFrom", kA}, {"model", "m2"}},
        {{"user", "go on"}});
  {
    std::ofstream f(t.b.dir / "acp" / (kB + ".jsonl"), std::ios::app);
    f << json{{"op", "state"},
              {"state",
               {{"done", true},
                {"title", "  Parser fix  "},
                {"limit",
                 {{"text", "Usage limit reached."},
                  {"until", "2099-01-01T00:00:00Z"},
                  {"seen", "2026-01-01T00:00:02Z"},
                  {"source", "error"}}}}}}
             .dump()
      << "\n";
  }
  t.log(kC, {{"agent", "gemini"}, {"cwd", ""}}, {});
  t.open();
  bool terms = false;
  Rows rows(Rows::Deps{.acp = t.rt, .has_term = [&terms](const std::string&) { return terms; }});
  auto fresh = [&] {
    json all = rows.acp_rows();
    return std::vector<json>(all.begin(), all.end());
  };
  auto same_bytes = [](const std::vector<json>& a, const std::vector<json>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].dump() != b[i].dump()) return false;
    }
    return true;
  };
  // What a set holds from before: marks the hub added, wrong types, a row too many.
  std::vector<json> set = {json{{"id", 5}, {"seen", "2026-01-01T00:00:00Z"}, {"queued", {1, 2}}, {"zzz", 1}}, json("row"),
                json::array({1}), json{{"name", "gone"}}};
  rows.fill_acp_rows(set);
  ASSERT_EQ(set.size(), 3u);
  EXPECT_TRUE(same_bytes(set, fresh())) << json(set).dump();
  const json& b = set[1];
  EXPECT_EQ(b["name"], "Parser fix");
  EXPECT_EQ(b["limited"], (json{{"text", "Usage limit reached."}, {"until", "2099-01-01T00:00:00Z"}}));
  EXPECT_EQ(b["flags"], 8);
  EXPECT_EQ(b["model"], "m2");
  EXPECT_EQ(set[0]["continuedTo"], "acp-" + kB);
  EXPECT_EQ(set[0]["projectName"], "");  // a trailing "/" names no folder
  EXPECT_EQ(set[2]["goal"], "");

  // An unchanged refill keeps every value where it was; a change moves only what changed.
  std::vector<const void*> before, after;
  for (const auto& r : set) storage_of(r, before);
  rows.fill_acp_rows(set);
  for (const auto& r : set) storage_of(r, after);
  EXPECT_EQ(before, after);
  terms = true;
  rows.fill_acp_rows(set);
  EXPECT_TRUE(same_bytes(set, fresh()));
  EXPECT_EQ(set[0]["hasPane"], true);
  after.clear();
  for (const auto& r : set) storage_of(r, after);
  EXPECT_EQ(before, after);
}

TEST(ThreadPane, OwnersAndOthersKeepTheirOwnGenerations) {
  Threads_ t;
  t.log(kA, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, {{"user", "hi"}});
  t.open();
  auto member = t.b.server->keeper->device_store().add_device("Ann", "member");
  ASSERT_TRUE(member);
  const std::string pane = "/api/sessions/acp-" + kA + "/pane";
  EXPECT_EQ(t.get(pane, t.b.key), (json{{"text", "owner's screen"}, {"generation", 1}}));
  EXPECT_EQ(t.get(pane, member->token), (json{{"text", ""}, {"generation", 1}}));
  // The member's empty read did not move the owner's generation.
  EXPECT_EQ(t.get(pane + "?generation=1", t.b.key), (json{{"text", ""}, {"generation", 1}}));
  t.screen = "changed";
  EXPECT_EQ(t.get(pane + "?generation=1", t.b.key), (json{{"text", "changed"}, {"generation", 2}}));
  // Only the owner sees the terminal in the row and the run block.
  EXPECT_EQ(t.get("/api/sessions/acp-" + kA + "?live=1", member->token)["session"]["hasPane"], false);
  json own = t.get("/api/sessions/acp-" + kA + "?live=1", t.b.key)["session"];
  EXPECT_EQ(own["hasPane"], true);
  EXPECT_EQ(own["run"]["terminal"], "tolvo-acp-aaaaaaaaaaaa");
  EXPECT_EQ(own["run"]["command"], (json{"gemini", "--acp"}));
  EXPECT_EQ(own["run"]["env"], json::array());
  EXPECT_EQ(own["run"]["startedAt"], "2026-01-01T00:00:00.250Z");
}

TEST(ThreadTranscript, TailWindowsOfLongThreads) {
  Threads_ t;
  std::vector<std::pair<std::string, std::string>> sparse(1000, {"thought", "t"});
  for (int i = 0; i < 30; ++i) sparse.push_back({"user", "u" + std::to_string(i)});
  sparse.insert(sparse.end(), 300, {"thought", "t"});
  t.log(kA, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, sparse);
  std::vector<std::pair<std::string, std::string>> dense(300, {"user", "u"});
  t.log(kB, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, dense);
  t.open();
  json a = t.get("/api/sessions/acp-" + kA, t.b.key)["transcript"];
  EXPECT_EQ(a["total"], 1330);
  EXPECT_EQ(a["messages"].size(), 30u);
  EXPECT_EQ(a["messages"][0]["text"], "u0");
  EXPECT_FALSE(a.contains("more"));
  json b = t.get("/api/sessions/acp-" + kB + "?messages=100", t.b.key)["transcript"];
  EXPECT_EQ(b["messages"].size(), 100u);
  EXPECT_EQ(b["messages"][0]["seq"], 200);
  EXPECT_EQ(b["more"], true);
  json same = t.get("/api/sessions/acp-" + kB + "?generation=" + b["generation"].get<std::string>(), t.b.key);
  EXPECT_EQ(same["transcript"], (json{{"generation", b["generation"]}, {"unchanged", true}, {"total", 300}, {"more", true}}));
}

TEST(ThreadWrote, FilesFromToolCalls) {
  Threads_ t;
  auto call = [](json tool, const char* at) { return json{{"role", "tool"}, {"tool", tool}, {"at", at}}; };
  t.log_entries(kA, {{"agent", "gemini"}, {"cwd", "/tmp/work"}},
                {call({{"id", "1"}, {"kind", "edit"}, {"status", "failed"}, {"paths", {"/w/a.txt"}},
                       {"diffs", {{{"path", "/w/a.txt"}}}}},
                      "2026-01-01T00:00:01Z"),
                 call({{"id", "2"}, {"kind", "edit"}, {"status", "pending"}, {"diffs", {{{"path", "/w/n.txt"}, {"new", true}}}}},
                      "2026-01-01T00:00:02Z"),
                 call({{"id", "3"}, {"kind", "move"}, {"status", "completed"}, {"paths", {"/w/x", "/w/y"}}},
                      "2026-01-01T00:00:03Z"),
                 call({{"id", "4"}, {"kind", "read"}, {"status", "completed"}, {"paths", {"/w/r.txt"}}},
                      "2026-01-01T00:00:04Z"),
                 call({{"id", "5"}, {"kind", "edit"}, {"status", "completed"}, {"paths", {"/w/a.txt", "/w/n.txt"}}},
                      "2026-01-01T00:00:05.5Z")});
  t.log(kB, {{"agent", "gemini"}, {"cwd", "/tmp/work"}}, {{"user", "no tools"}});
  t.open();
  auto threads = t.b.server->groups.get<Threads>();
  auto wrote = threads->acp_wrote("acp-" + kA);
  ASSERT_EQ(wrote.size(), 4u);
  auto at = [](const std::string& s) { return timefmt::parse_rfc3339(s).value(); };
  EXPECT_EQ(wrote[0].path, "/w/a.txt");
  EXPECT_EQ(wrote[0].op, "edit");
  EXPECT_TRUE(wrote[0].settled);  // failed first, completed later
  EXPECT_EQ(at(wrote[0].at), at("2026-01-01T00:00:05.5Z"));
  EXPECT_EQ(wrote[1].path, "/w/n.txt");
  EXPECT_EQ(wrote[1].op, "add");
  EXPECT_EQ(wrote[2].op, "move");
  EXPECT_EQ(wrote[3].path, "/w/y");
  EXPECT_TRUE(threads->acp_wrote("acp-" + kB).empty());
  EXPECT_TRUE(threads->acp_wrote("acp-" + kC).empty());
}

TEST(AcpFailures, Texts) {
  EXPECT_EQ(acp_missing("codex", "npx").text,
            "npx is not installed on this computer, so Codex cannot start here. Install Node.js there once.");
  EXPECT_EQ(acp_missing("gemini", "gemini").status, 409);
  EXPECT_EQ(acp_names(), "claude, codex, gemini, grok, cursor");
}

}  // namespace
}  // namespace tolvo::httpapi
