// The workspace routes of a running bridge over a real git repository with a bare origin: a
// desktop-app session's review by scope, its viewed marks, the turns the live hub records as the
// session starts and ends working, and its pull request merged through a stand-in gh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/review/testrepo.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a');
const std::string kSession = "sess-0001";

// A repository whose branch "feat" has one commit over main and uncommitted work (a rename, a
// deletion, a binary change and a new file), pushed main to a bare origin, and a bridge whose
// daemon stand-in knows one session working there.
struct World {
  review::testrepo::Repo repo;
  TempDir origin{"workspace-origin"};
  TempDir home{"workspace-home"};
  TempDir data{"workspace-data"};
  TempDir tmp{"workspace-tmp"};
  TempDir plain{"workspace-plain"};
  tolvo::testing::FakePrograms bin{"workspace-bin"};
  std::unique_ptr<fakepelkd::FakePelkd> fake;
  std::unique_ptr<Bridge> b;

  // extra: more of the bridge's environment.
  explicit World(std::vector<std::string> extra = {}) {
    repo.write("a.txt", "one\n");
    repo.write("old.txt", "a file that moves\nwith two lines\n");
    repo.write("gone.txt", "soon gone\n");
    repo.write("bin.dat", std::string("\0\1\2", 3));
    repo.commit("base");
    repo.git({"init", "-q", "--bare", origin.path().string()});
    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"remote", "set-head", "origin", "main"});
    repo.git({"checkout", "-q", "-b", "feat"});
    repo.write("a.txt", "two\n");
    repo.commit("feat");
    repo.git({"mv", "old.txt", "new.txt"});
    repo.git({"rm", "-q", "gone.txt"});
    repo.write("bin.dat", std::string("\0\3", 2));
    repo.write("u.txt", "untracked\n");

    // gh: the pull request from pr.json; "pr merge" pushes the branch into origin's main.
    bin.add("gh", "echo \"$*\" >> '" + (data.path() / "gh.log").string() + "'\n"
                  "if [ -f '" + (data.path() / "signed-out").string() + "' ]; then echo 'To get started with GitHub CLI, please run: gh auth login' >&2; exit 1; fi\n"
                  "if [ \"$1 $2\" = 'pr merge' ]; then git push -q origin HEAD:main || exit 1;"
                  " sed -i 's/\"OPEN\"/\"MERGED\"/' '" + (data.path() / "pr.json").string() + "'; exit 0; fi\n"
                  "cat '" + (data.path() / "pr.json").string() + "'\n");
    pr("OPEN", "MERGEABLE");
    write_file(data.path() / "devices.json",
               json::array({{{"id", "own1"}, {"name", "Phone"}, {"role", "owner"},
                             {"keyHash", crypto::sha256_hex(kOwner)}, {"created", "2026-01-01T00:00:00Z"}}})
                   .dump());
    fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path()});
    fake->script("projects:list", {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}, {"name", "Site"}}}}}}}});
    session(kSession, {{"worktreePath", repo.dir.string()}});
    session("sess-stack", {{"worktreePath", repo.dir.string()}, {"stackParentBranch", "feat"}});
    session("sess-plain", {{"worktreePath", plain.path().string()}});
    session("sess-nodir", {{"projectId", "proj-0001"}});
    std::vector<std::string> env = {"HOME=" + home.path().string(), "TMPDIR=" + tmp.path().string(),
                                    "PATH=" + bin.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    auto r = Bridge::start({.env = std::move(env), .dir = data.path()});
    EXPECT_TRUE(r) << r.error().message();
    if (r) b = std::move(*r);
  }

  void pr(const std::string& state, const std::string& mergeable, int number = 7) {
    write_file(data.path() / "pr.json",
               json{{"number", number}, {"state", state}, {"mergeable", mergeable}, {"title", " Add the feature "}}.dump());
  }
  json record(const std::string& id, json extra) {
    json s = {{"id", id}, {"projectId", "proj-0001"}, {"branch", "feat"}, {"status", "idle"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  void session(const std::string& id, json extra) {
    fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", record(id, extra)}}}}}, -1,
                 {{"sessionId", id}});
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Headers h;
    h.set("Authorization", "Bearer " + kOwner);
    h.set("X-Pelk-Mobile", "1");
    h.set("Content-Type", "application/json");
    auto r = b->call(method, path, body, h, 0, 30s);
    if (!r) return {0, json{{"call", r.error().message()}}};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> get(const std::string& id, const std::string& rest) {
    return call("GET", "/api/sessions/" + id + "/" + rest);
  }
};

// "status path" (with "<from" for a rename) of each listed file, in order.
std::vector<std::string> listed(const json& body) {
  std::vector<std::string> out;
  for (const auto& f : body.value("files", json::array())) {
    std::string s = f.value("status", "") + " " + f.value("path", "");
    if (f.contains("from")) s += "<" + f["from"].get<std::string>();
    if (f.value("binary", false)) s += " binary";
    out.push_back(s);
  }
  return out;
}

TEST(Workspace, ReviewScopesFilesAndViewedMarks) {
  World w;
  ASSERT_TRUE(w.b);
  struct Case {
    std::string id, scope;
    int status;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {kSession, "", 200, {"M a.txt", "M bin.dat binary", "D gone.txt", "R new.txt<old.txt", "A u.txt"}},
      {kSession, "uncommitted", 200, {"M bin.dat binary", "D gone.txt", "R new.txt<old.txt", "A u.txt"}},
      {kSession, "%20branch%20", 200, {"M a.txt"}},
      {"sess-stack", "branch", 200, {}},
      {kSession, "turn", 404, {}},
      {kSession, "turn:01", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.scope);
    auto [st, body] = w.get(c.id, "changes?scope=" + c.scope);
    ASSERT_EQ(st, c.status) << body;
    if (st == 200) {
      EXPECT_EQ(listed(body), c.files) << body;
    }
  }
  auto [st, body] = w.get("sess-plain", "changes");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body["vcs"]["reason"], "not_git") << body;
  EXPECT_EQ(w.get("sess-nodir", "changes").second["error"], "no_worktree");

  // A rename asked for by its old name is one rename, not a deletion.
  auto [fst, file] = w.get(kSession, "changes/file?scope=uncommitted&path=old.txt");
  ASSERT_EQ(fst, 200) << file;
  EXPECT_EQ(file["path"], "old.txt");
  EXPECT_NE(file["diff"].get<std::string>().find("rename to new.txt"), std::string::npos) << file;
  EXPECT_EQ(file["diff"].get<std::string>().find("deleted file"), std::string::npos) << file;
  EXPECT_EQ(w.get(kSession, "changes/file?path=nothere.txt").first, 404);
  EXPECT_EQ(w.get(kSession, "changes/file?path=a/../b").first, 400);
  EXPECT_EQ(w.get(kSession, "changes/file?path=keys/id_rsa").second["error"], "secret");

  // Viewed while the blob is the same; an edit clears it without a call.
  auto file_of = [&](const std::string& path) {
    json all = w.get(kSession, "changes").second;
    for (const auto& f : all["files"]) {
      if (f["path"] == path) return f;
    }
    return json();
  };
  const std::string blob = file_of("a.txt")["blob"];
  auto [vst, v] = w.call("POST", "/api/sessions/" + kSession + "/viewed", json{{"path", "a.txt"}, {"blob", blob}, {"on", true}}.dump());
  ASSERT_EQ(vst, 200) << v;
  auto viewed = [&] { return file_of("a.txt").value("viewed", false); };
  EXPECT_TRUE(viewed());
  w.repo.write("a.txt", "three\n");
  EXPECT_FALSE(viewed());
  EXPECT_EQ(w.call("POST", "/api/sessions/" + kSession + "/viewed", json{{"path", "a.txt"}, {"blob", "xyz"}, {"on", true}}.dump()).second["message"],
            "blob must be the file's blob hash");

  // More than 1000 files list the first 1000; a diff past 512 KiB is cut after a line.
  for (int i = 0; i < 1001; i++) w.repo.write("many/f" + std::to_string(1000 + i), "x\n");
  std::string big;
  while (big.size() < 600'000) big += std::string(99, 'b') + "\n";
  w.repo.write("big.txt", big);
  auto [mst, many] = w.get(kSession, "changes?scope=uncommitted");
  ASSERT_EQ(mst, 200);
  EXPECT_EQ(many["files"].size(), 1000u);
  EXPECT_EQ(many["truncated"], true);
  auto [bst, bigdiff] = w.get(kSession, "changes/file?scope=uncommitted&path=big.txt");
  ASSERT_EQ(bst, 200) << bigdiff.dump().substr(0, 300);
  EXPECT_EQ(bigdiff["truncated"], true);
  const std::string text = bigdiff["diff"];
  EXPECT_LE(text.size(), 524288u);
  EXPECT_EQ(text.back(), '\n');
  for (const auto& e : fs::directory_iterator(w.repo.dir / "many")) fs::remove(e.path());
  fs::remove(w.repo.dir / "big.txt");

  // The repository's own index and HEAD are as they were; no private index is left behind.
  EXPECT_EQ(w.repo.git({"status", "--porcelain"}), " M a.txt\n M bin.dat\nD  gone.txt\nR  old.txt -> new.txt\n?? u.txt\n");
  for (const auto& e : fs::directory_iterator(w.tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-review-index-")) << e.path();
  }
}

// git settings in the bridge's own environment that name another repository, its index or
// more configuration: the review routes still see the session's folder and nothing else.
TEST(Workspace, ReviewSeesOnlyTheFoldersRepository) {
  review::testrepo::Repo elsewhere;
  elsewhere.write("secret.txt", "outside\n");
  elsewhere.commit("outside");
  elsewhere.write("secret.txt", "outside, changed\n");
  const std::string git_dir = (elsewhere.dir / ".git").string();
  World w({"GIT_DIR=" + git_dir, "GIT_WORK_TREE=" + elsewhere.dir.string(),
           "GIT_INDEX_FILE=" + git_dir + "/index", "GIT_OBJECT_DIRECTORY=" + git_dir + "/objects",
           "GIT_CEILING_DIRECTORIES=/", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=status.showUntrackedFiles",
           "GIT_CONFIG_VALUE_0=no"});
  ASSERT_TRUE(w.b);
  auto [st, body] = w.get(kSession, "changes");
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(listed(body),
            (std::vector<std::string>{"M a.txt", "M bin.dat binary", "D gone.txt", "R new.txt<old.txt", "A u.txt"}));
  auto [fst, file] = w.get(kSession, "changes/file?scope=uncommitted&path=secret.txt");
  EXPECT_EQ(fst, 404) << file;
  EXPECT_EQ(file.dump().find("outside"), std::string::npos) << file;
  EXPECT_EQ(w.get(kSession, "changes/file?scope=uncommitted&path=u.txt").first, 200);
  auto [pst, plain] = w.get("sess-plain", "changes");
  EXPECT_EQ(pst, 200);
  EXPECT_EQ(plain["vcs"]["reason"], "not_git") << plain;
  EXPECT_EQ(elsewhere.git({"status", "--porcelain"}), " M secret.txt\n");
}

TEST(Workspace, MergeAfterAConfirmationThroughGh) {
  World w;
  ASSERT_TRUE(w.b);
  const std::string merge = "/api/sessions/" + kSession + "/merge";
  auto [st, first] = w.call("POST", merge, R"({"method":"squash"})");
  ASSERT_EQ(st, 200) << first;
  EXPECT_EQ(first["title"], "Merge pull request #7?");
  EXPECT_EQ(first["detail"], "Add the feature\nSquash and merge");
  // Another method with the token, and the token a second time, do not match.
  EXPECT_EQ(w.call("POST", merge, json{{"method", "merge"}, {"confirmToken", first["confirmToken"]}}.dump()).second["error"],
            "confirm_mismatch");
  EXPECT_EQ(w.call("POST", merge, json{{"method", "squash"}, {"confirmToken", first["confirmToken"]}}.dump()).second["error"],
            "confirm_mismatch");
  // A token given for #7 does not merge #8, which the branch's pull request is by the time it comes.
  auto seven = w.call("POST", merge, R"({"method":"squash"})").second;
  w.pr("OPEN", "MERGEABLE", 8);
  auto [renumbered_st, renumbered] =
      w.call("POST", merge, json{{"method", "squash"}, {"confirmToken", seven["confirmToken"]}}.dump());
  EXPECT_EQ(renumbered_st, 409) << renumbered;
  EXPECT_EQ(renumbered["error"], "confirm_mismatch");
  EXPECT_EQ(read_file(w.data.path() / "gh.log").find("pr merge"), std::string::npos);
  w.pr("OPEN", "MERGEABLE");
  EXPECT_EQ(w.call("POST", merge, R"({"method":"squash","confirm":true})").second["error"], "confirm_required");
  EXPECT_EQ(w.call("POST", merge, R"({"method":"fast"})").first, 400);

  w.pr("OPEN", "CONFLICTING");
  auto again = w.call("POST", merge, R"({"method":"squash"})").second;
  EXPECT_EQ(again["detail"], "Add the feature\nSquash and merge\nGitHub reports conflicts with the base branch.");
  auto [done_st, done] = w.call("POST", merge, json{{"method", "squash"}, {"confirm", again["confirmToken"]}}.dump());
  ASSERT_EQ(done_st, 200) << done;
  EXPECT_EQ(done, (json{{"ok", true}, {"number", 7}, {"method", "squash"}}));
  EXPECT_EQ(w.repo.git({"--git-dir", w.origin.path().string(), "log", "-1", "--format=%s", "main"}), "feat\n");
  auto closed = w.call("POST", merge, R"({"method":"squash"})");
  EXPECT_EQ(closed.first, 409);
  EXPECT_EQ(closed.second["message"], "This pull request is merged.");

  write_file(w.data.path() / "signed-out", "");
  auto [no_st, no] = w.call("POST", merge, R"({"method":"squash"})");
  EXPECT_EQ(no_st, 503);
  EXPECT_EQ(no, (json{{"error", "no_gh"}, {"message", "gh is missing or signed out on this Mac."}, {"gh", false}}));
}

TEST(Workspace, TheHubRecordsATurnWhileTheSessionWorks) {
  World w;
  ASSERT_TRUE(w.b);
  auto list = [&](const std::string& activity, bool running) {
    json s = w.record(kSession, {{"worktreePath", w.repo.dir.string()},
                                 {"status", running ? "running" : "idle"},
                                 {"activityState", activity},
                                 {"lastActivityAt", timefmt::rfc3339_seconds(std::chrono::system_clock::now())}});
    w.fake->clear();
    w.fake->script("projects:list", {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}, {"name", "Site"}}}}}}}});
    w.fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", running ? json{s} : json::array()}}}}}, -1,
                   {{"status", "running"}});
    w.fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", {s}}}}}});
    w.fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", s}}}}});
  };
  list("", false);
  // The hub runs while a phone's stream is open, and for a while after.
  net::Headers h;
  h.set("Authorization", "Bearer " + kOwner);
  h.set("X-Pelk-Mobile", "1");
  std::ignore = w.b->call("GET", "/api/stream", {}, h, 0, 500ms);
  std::this_thread::sleep_for(2s);
  list("working", true);
  auto turns = [&] { return w.get(kSession, "turns").second["turns"].size(); };
  // The start snapshot is taken as the working bit comes on; the agent then writes.
  std::this_thread::sleep_for(3s);
  w.repo.write("turn.txt", "written in the turn\n");
  list("", false);
  ASSERT_TRUE(wait_until([&] { return turns() == 1; }, 15s)) << w.b->out();
  auto [st, body] = w.get(kSession, "changes?scope=turn");
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(listed(body), std::vector<std::string>{"A turn.txt"});
  EXPECT_EQ(listed(w.get(kSession, "changes?scope=turn:1").second), listed(body));
}

// Shell programs the daemon stand-in runs in the session's folder: real git, printed as the
// daemon's replies.
const char* kJsonText = R"sh(json_text() { awk 'BEGIN{ORS=""} {gsub(/\\/,"\\\\"); gsub(/"/,"\\\""); gsub(/\t/,"\\t"); printf "%s\\n", $0}'; }
field() { printf '%s' "$FAKEPELKD_REQUEST" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
)sh";
const char* kStatus = R"sh(b=$(git rev-parse --abbrev-ref HEAD)
ahead=$(git rev-list --count origin/main..HEAD 2>/dev/null || echo 0)
printf '{"type":"git:status","status":{"branch":"%s","ahead":%s,"behind":0,"isClean":false,"files":[' "$b" "$ahead"
git status --porcelain | awk -v d="$PWD" 'BEGIN{ORS=""} {x=substr($0,1,1); y=substr($0,2,1); p=substr($0,4);
  st=(x=="?")?"?":((x!=" ")?x:y); sg=(x!=" "&&x!="?")?"true":"false";
  printf "%s{\"path\":\"%s/%s\",\"status\":\"%s\",\"staged\":%s}", (NR>1?",":""), d, p, st, sg}'
printf ']}}'
)sh";
const char* kLog = R"sh(printf '{"type":"git:log","commits":['
git log -n "3" --format='%H%x09%an%x09%s' | awk -F '\t' 'BEGIN{ORS=""} {printf "%s{\"hash\":\"%s\",\"author\":\"%s\",\"message\":\"%s\"}", (NR>1?",":""), $1, $2, $3}'
printf ']}'
)sh";
const char* kFileDiff = R"sh(printf '{"type":"git:fileDiff","unifiedDiff":"'
git diff --no-color -- "$(field file)" | json_text
printf '"}'
)sh";
const char* kRead = R"sh(printf '{"type":"files:read","content":"'
json_text < "$(field path)"
printf '"}'
)sh";
const char* kCommit = R"sh(git -c user.name=t -c user.email=t@example.com commit -qam "$(field message)" >/dev/null 2>&1
printf '{"type":"git:committed","hash":"%s"}' "$(git rev-parse HEAD)"
)sh";
const char* kPush = R"sh(if git push -q origin "$(field branch)" >/dev/null 2>&1; then
  printf '{"type":"git:pushResult","success":true,"compareUrl":"https://github.com/o/r/compare/%s"}' "$(field branch)"
else printf '{"type":"git:pushResult","success":false,"error":"push refused by /srv/git/r"}'; fi
)sh";

TEST(Workspace, DesktopGitThroughTheDaemon) {
  World w;
  ASSERT_TRUE(w.b);
  TempDir progs{"workspace-progs"};
  auto prog = [&](const std::string& type, const char* body) {
    auto p = progs.path() / (type.substr(type.find(':') + 1) + ".sh");
    write_file(p, std::string(kJsonText) + body);
    w.fake->script(type, {{{"run", {{"argv", {"sh", p.string()}}, {"in", "worktreePath"}}}}});
  };
  prog("git:status", kStatus);
  prog("git:log", kLog);
  prog("git:fileDiff", kFileDiff);
  prog("files:read", kRead);
  prog("git:commit", kCommit);
  prog("git:push", kPush);
  const std::string at = "/api/sessions/" + kSession + "/";
  w.repo.write("a.txt", "three\n");

  auto [st, git] = w.call("GET", at + "git");
  ASSERT_EQ(st, 200) << git;
  EXPECT_EQ(git["branch"], "feat");
  EXPECT_EQ(git["ahead"], 1);
  EXPECT_EQ(git["files"][0], (json{{"path", "a.txt"}, {"status", "M"}, {"staged", false}, {"diffable", true}})) << git;
  EXPECT_EQ(git["untracked"], 1);
  auto log = w.call("GET", at + "log").second;
  ASSERT_EQ(log["commits"].size(), 2u) << log;
  EXPECT_EQ(log["commits"][0]["subject"], "feat");

  auto [dst, diff] = w.call("GET", at + "diff?file=a.txt");
  ASSERT_EQ(dst, 200) << diff;
  EXPECT_NE(diff["text"].get<std::string>().find("-two\n+three"), std::string::npos) << diff;
  EXPECT_EQ(diff["staged"], false);
  EXPECT_EQ(w.call("GET", at + "diff?file=./a.txt").first, 400);
  EXPECT_EQ(w.call("GET", at + "diff?file=nothere.txt").first, 404);
  EXPECT_EQ(w.call("GET", at + "diff?file=a.txt&branch=feat").second["message"], "pick a commit or two branches");

  // The file route reads a changed file, and refuses a link to a key though its name is plain.
  fs::create_directories(w.home.path() / ".ssh");
  write_file(w.home.path() / ".ssh" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::create_symlink(w.home.path() / ".ssh" / "id_rsa", w.repo.dir / "notes.txt");
  auto [fst, file] = w.call("GET", at + "file?path=u.txt");
  ASSERT_EQ(fst, 200) << file;
  EXPECT_EQ(file, (json{{"path", "u.txt"}, {"text", "untracked\n"}, {"truncated", false}}));
  auto [kst, key] = w.call("GET", at + "file?path=notes.txt");
  EXPECT_EQ(kst, 403) << key;
  EXPECT_EQ(key["error"], "secret");
  fs::remove(w.repo.dir / "notes.txt");

  // A commit previewed, then run with its own message only.
  auto [pst, preview] = w.call("POST", at + "commit", R"({"message":"review fixes"})");
  ASSERT_EQ(pst, 200) << preview;
  EXPECT_EQ(preview["summary"], "feat \u00b7 2 staged \u00b7 2 modified \u00b7 1 untracked \u00b7 1 ahead") << preview;
  EXPECT_EQ(w.call("POST", at + "commit", json{{"message", "review fixes "}, {"confirmToken", preview["confirmToken"]}}.dump()).second["error"],
            "confirm_mismatch");
  preview = w.call("POST", at + "commit", R"({"message":"review fixes"})").second;
  auto [cst, done] = w.call("POST", at + "commit", json{{"message", "review fixes"}, {"confirmToken", preview["confirmToken"]}}.dump());
  ASSERT_EQ(cst, 200) << done;
  EXPECT_EQ(done["commit"]["shortHash"], w.repo.git({"rev-parse", "--short=7", "HEAD"}).substr(0, 7));
  EXPECT_EQ(w.repo.git({"log", "-1", "--format=%s"}), "review fixes\n");

  // A push previewed on one branch runs on the branch current when it runs.
  auto push = w.call("POST", at + "push").second;
  EXPECT_EQ(push["branch"], "feat") << push;
  w.repo.git({"checkout", "-q", "-b", "feat2"});
  auto [rst, pushed] = w.call("POST", at + "push", json{{"confirmToken", push["confirmToken"]}}.dump());
  ASSERT_EQ(rst, 200) << pushed;
  EXPECT_EQ(pushed, (json{{"ok", true}, {"branch", "feat2"}, {"compareUrl", "https://github.com/o/r/compare/feat2"}}));
  EXPECT_FALSE(w.repo.git({"--git-dir", w.origin.path().string(), "rev-parse", "feat2"}).empty());
}

}  // namespace
}  // namespace tolvo::test
