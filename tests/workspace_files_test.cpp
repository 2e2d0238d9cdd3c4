// A running bridge's Code, Files, pin, upload and search routes over a real git repository
// that a desktop-app session works in: the traps a folder can hold (links out, a link swapped
// while it is read, a named pipe, a set-user-id file, hard links), saves against the version read, the
// Files list with pins, uploads over the end-to-end link, and title search.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using json = nlohmann::json;
using tolvo::testing::read_file;
using tolvo::testing::write_file;

const std::string kSecret(64, '7');
const std::string kSession = "sess-0001";
const std::string kOutside = "outside bytes";
const std::string kThread = "cccccccccccccccccccccccccccccccc";  // a direct thread, "acp-" + this

struct World {
  review::testrepo::Repo repo;
  TempDir home{"files-home"};
  TempDir data{"files-data"};
  TempDir outside{"files-outside"};
  std::unique_ptr<fakepelkd::FakePelkd> fake;
  std::unique_ptr<Bridge> b;
  std::string owner, member, guest;

  explicit World(std::vector<std::string> env = {}) {
    // The session's Claude transcript, where the transcript reader looks for it.
    fs::create_directories(home.path() / ".moxel" / "sessions");
    write_file(home.path() / "t.jsonl",
               R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T00:00:00Z","message":{"content":"the flamingo migration broke"}})"
               "\n");
    write_file(home.path() / ".moxel" / "sessions" / (kSession + ".json"),
               json{{"currentPath", (home.path() / "t.jsonl").string()}, {"currentAgent", "claude"}}.dump());
    repo.write("a.txt", "one\n");
    repo.write("src/main.c", "int main() {}\n");
    repo.write("run.sh", "#!/bin/sh\n");
    repo.write("suid.sh", "#!/bin/sh\n");
    repo.write("swap.txt", "inside\n");
    repo.commit("base");
    repo.write("a.txt", "two\n");
    repo.write(".env", "TOKEN=x\n");
    ::chmod((repo.dir / "run.sh").c_str(), 0755);
    ::chmod((repo.dir / "suid.sh").c_str(), 04755);
    write_file(outside.path() / "secret.txt", kOutside);
    fs::create_directories(home.path() / ".ssh");
    write_file(home.path() / ".ssh" / "id_rsa", kOutside);
    fs::create_symlink(outside.path(), repo.dir / "out");
    fs::create_symlink(home.path() / ".ssh" / "id_rsa", repo.dir / "key.txt");
    fs::create_symlink(".env", repo.dir / "notes.txt");
    ::mkfifo((repo.dir / "pipe").c_str(), 0644);

    // A direct thread restored from its log: it asked, and its agent edited a.txt, made n.txt
    // (still running) and made gone.txt, which is not there any more.
    fs::create_directories(data.path() / "acp");
    std::ofstream log(data.path() / "acp" / (kThread + ".jsonl"), std::ios::binary);
    log << json{{"op", "meta"}, {"meta", {{"agent", "gemini"}, {"cwd", repo.dir.string()}, {"name", "Pelican deploy"},
                                          {"started", "2026-01-01T00:00:00Z"}}}}.dump() << "\n";
    auto tool = [&](int seq, json t) {
      json e = {{"role", "tool"}, {"tool", t}, {"at", "2026-01-01T00:00:0" + std::to_string(seq) + "Z"}, {"seq", seq}};
      return json{{"op", "add"}, {"seq", seq}, {"entry", e}}.dump() + "\n";
    };
    log << json{{"op", "add"}, {"seq", 1},
                {"entry", {{"role", "user"}, {"text", "ship the pelican banner"}, {"at", "2026-01-01T00:00:01Z"}, {"seq", 1}}}}
               .dump() << "\n";
    log << tool(2, {{"id", "1"}, {"kind", "edit"}, {"status", "completed"}, {"paths", {(repo.dir / "src/main.c").string()}}});
    log << tool(3, {{"id", "2"}, {"kind", "edit"}, {"status", "completed"},
                    {"diffs", {{{"path", (repo.dir / "gone.txt").string()}, {"new", true}}}}});
    log << tool(4, {{"id", "3"}, {"kind", "edit"}, {"status", "completed"}, {"paths", {(repo.dir / ".env").string()}}});
    log.close();
    ::chmod((data.path() / "acp" / (kThread + ".jsonl")).c_str(), 0600);

    fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path()});
    json rec = {{"id", kSession}, {"name", "Checkout flow"}, {"projectId", "proj-0001"}, {"branch", "main"},
                {"status", "idle"}, {"worktreePath", repo.dir.string()}, {"updatedAt", "2026-01-02T00:00:00Z"}};
    fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", rec}}}}}, -1,
                 {{"sessionId", kSession}});
    json at_home = rec;
    at_home["id"] = "sess-home";
    at_home["worktreePath"] = home.path().string();
    fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", at_home}}}}}, -1,
                 {{"sessionId", "sess-home"}});
    fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", {rec}}}}}}, -1);
    fake->script("projects:list",
                 {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}, {"name", "Shop"}}}}}}}}, -1);
    // Saves run under umask 077: a saved file keeps its own permission bits.
    env.push_back("HOME=" + home.path().string());
    env.push_back("TOLVO_TEST_CHANNEL_SECRET=" + kSecret);
    auto r = Bridge::start({.env = env,
                            .wrapper = {"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh"},
                            .dir = data.path()});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return;
    b = std::move(*r);
    auto keeper = pair::Keeper::load(b->dir(), "");
    EXPECT_TRUE(keeper);
    auto o = (*keeper)->device_store().add_device("Owner phone", "owner");
    auto m = (*keeper)->device_store().add_device("Member phone", "member");
    pair::Guest limits{.projects = {"proj-other"}, .sessions = {}, .mode = "watch",
                       .ends = pair::Clock::now() + std::chrono::hours(1)};
    auto g = (*keeper)->guest_store().add_guest("Guest phone", limits);
    EXPECT_TRUE(o && m && g);
    owner = o->token;
    member = m->token;
    guest = g->token;
  }

  struct Got {
    int status = 0;
    json body;
    std::string cache;
  };
  Got call(const std::string& method, const std::string& path, const std::string& body = "", bool channel = true,
           const std::string& token = "") {
    net::Headers h = channel ? channel_headers(kSecret, token.empty() ? owner : token)
                             : bearer_headers(token.empty() ? owner : token);
    h.set("Content-Type", "application/json");
    auto r = b->call(method, path, body, h, 0, 30s);
    if (!r) return {0, json{{"call", r.error().message()}}, ""};
    return {r->status, json::parse(r->body, nullptr, false), r->headers.value("Cache-Control")};
  }
  Got get(const std::string& rest, bool channel = true) {
    return call("GET", "/api/sessions/" + kSession + "/" + rest, "", channel);
  }
  Got write(const std::string& path, const std::string& text, const std::string& base, bool channel = true) {
    return call("POST", "/api/sessions/" + kSession + "/code/write",
                json{{"path", path}, {"text", text}, {"base", base}}.dump(), channel);
  }
  Got pin(const std::string& path, bool pin) {
    return call("POST", "/api/sessions/" + kSession + "/files/pin", json{{"path", path}, {"pin", pin}}.dump());
  }
};

std::string q(std::string_view s) { return net::escape_query(s); }

TEST(WorkspaceFiles, TrapsNeverYieldOutsideBytes) {
  World w;
  ASSERT_TRUE(w.b);
  struct Case {
    std::string path;
    int read, write, pin;
  };
  const Case cases[] = {
      {"out/secret.txt", 404, 404, 404},  // a link out of the folder
      {"key.txt", 404, 400, 404},         // a link to a key in home; a save never follows a link
      {"pipe", 404, 400, 404},            // a named pipe: never waited on
      {"../a.txt", 400, 400, 400},
      {".git/config", 400, 400, 400},
  };
  for (const auto& c : cases) {
    auto r = w.get("code/read?path=" + q(c.path));
    EXPECT_EQ(r.status, c.read) << c.path << " " << r.body.dump();
    EXPECT_EQ(r.body.dump().find(kOutside), std::string::npos) << c.path;
    auto wr = w.write(c.path, "x", std::string(64, '0'));
    EXPECT_EQ(wr.status, c.write) << c.path << " " << wr.body.dump();
    EXPECT_EQ(w.pin(c.path, true).status, c.pin) << c.path;
    auto fr = w.get("files/read?path=" + q(c.path));
    EXPECT_TRUE(fr.status == 400 || fr.status == 404) << c.path << " " << fr.status;
  }
  EXPECT_EQ(read_file(w.outside.path() / "secret.txt"), kOutside);
  EXPECT_FALSE(fs::exists(w.outside.path() / "x"));
  auto tree = w.get("code/tree?path=out");
  EXPECT_TRUE(tree.status == 400 || tree.status == 404) << tree.body.dump();
  EXPECT_EQ(w.get("code/tree?path=.ssh").status, 400);

  // A harmless name whose real place is guarded opens only over a private link.
  auto plain = w.get("code/read?path=notes.txt", false);
  auto priv = w.get("code/read?path=notes.txt");
  if (plain.status == 403) {
    EXPECT_EQ(plain.body["error"], "private_link");
  }
  ASSERT_EQ(priv.status, 200) << priv.body.dump();
  EXPECT_EQ(priv.body["guarded"], true);
  EXPECT_EQ(priv.cache, "no-store");

  // A set-user-id file reads but is never editable, nor saved over.
  auto suid = w.get("code/read?path=suid.sh");
  ASSERT_EQ(suid.status, 200);
  EXPECT_EQ(suid.body["editable"], false);
  EXPECT_EQ(w.write("suid.sh", "x", suid.body["version"]).body["error"], "read_only");

  // Another user's file is never editable (only root can make one here).
  if (::geteuid() == 0) {
    w.repo.write("theirs.txt", "x\n");
    ASSERT_EQ(::chown((w.repo.dir / "theirs.txt").c_str(), 65534, 65534), 0);
    auto theirs = w.get("code/read?path=theirs.txt");
    EXPECT_EQ(theirs.body["editable"], false);
    EXPECT_EQ(w.write("theirs.txt", "y", theirs.body["version"]).body["error"], "read_only");
  }
  EXPECT_EQ(w.get("code/read?path=.").body["message"], "That is a folder, not a file.");

  // A session working in home: keys and the agents' own folders stay out of reach.
  fs::create_directories(w.home.path() / ".claude");
  write_file(w.home.path() / ".claude" / "settings.json", kOutside);
  auto home_tree = w.call("GET", "/api/sessions/sess-home/code/tree");
  ASSERT_EQ(home_tree.status, 200) << home_tree.body.dump();
  for (const auto& e : home_tree.body["entries"]) {
    EXPECT_NE(e["name"], ".ssh");
    EXPECT_NE(e["name"], ".claude");
  }
  EXPECT_EQ(w.call("GET", "/api/sessions/sess-home/code/read?path=.claude/settings.json").status, 400);
  EXPECT_EQ(w.call("GET", "/api/sessions/sess-home/code/tree?path=.claude").status, 400);

  // Find never lists what lies behind a link out, nor keys; .env comes with its mark.
  auto found = w.get("code/find?q=secret");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body["files"], json::array());
  auto env = w.get("code/find?q=env");
  ASSERT_EQ(env.status, 200);
  bool marked = false;
  for (const auto& f : env.body["files"]) marked |= f["path"] == ".env" && f.value("guarded", false);
  EXPECT_TRUE(marked) << env.body.dump();

  // A link swapped between an inside file and one outside while it is read.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    fs::path link = w.repo.dir / "swap.tmp", target = w.repo.dir / "swap.txt";
    while (!stop) {
      fs::remove(link);
      fs::create_symlink(w.outside.path() / "secret.txt", link);
      fs::rename(link, target);
      write_file(link, "inside\n");
      fs::rename(link, target);
      // A moment in the inside state, so that under load some reads fall between swaps.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int inside = 0;
  auto until = std::chrono::steady_clock::now() + tolvo::testing::slack(std::chrono::seconds(10));
  for (int i = 0; i < 60 || (inside == 0 && std::chrono::steady_clock::now() < until); ++i) {
    auto r = w.get("code/read?path=swap.txt");
    EXPECT_EQ(r.body.dump().find(kOutside), std::string::npos);
    inside += r.status == 200;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

// A hard link an agent made to a file from elsewhere reads like a link out of the folder; a
// file whose every name lies in the folder reads, guarded when one of its names is.
TEST(WorkspaceFiles, HardLinksReadOnlyWhenEveryNameIsInside) {
  World w;
  ASSERT_TRUE(w.b);
  auto hard = [](const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()) == 0; };
  ASSERT_TRUE(hard(w.outside.path() / "secret.txt", w.repo.dir / "linked.txt"));
  ASSERT_TRUE(hard(w.home.path() / ".ssh" / "id_rsa", w.repo.dir / "src" / "key.c"));
  ASSERT_TRUE(hard(w.repo.dir / "a.txt", w.repo.dir / "src" / "copy.txt"));
  ASSERT_TRUE(hard(w.repo.dir / ".env", w.repo.dir / "settings.txt"));
  for (const std::string path : {"linked.txt", "src/key.c"}) {
    auto r = w.get("code/read?path=" + q(path));
    EXPECT_EQ(r.status, 400) << path << " " << r.body.dump();
    EXPECT_EQ(r.body.dump().find(kOutside), std::string::npos) << path;
    auto fr = w.get("files/read?path=" + q(path));
    EXPECT_NE(fr.status, 200) << path;
    EXPECT_EQ(fr.body.dump().find(kOutside), std::string::npos) << path;
  }
  auto copy = w.get("code/read?path=src/copy.txt");
  ASSERT_EQ(copy.status, 200) << copy.body.dump();
  EXPECT_EQ(copy.body["text"], "two\n");
  EXPECT_FALSE(copy.body.contains("guarded"));
  EXPECT_EQ(w.get("code/read?path=a.txt").body["text"], "two\n");
  // The other name is .env: the secret's rule holds for this one too.
  EXPECT_EQ(w.get("code/read?path=settings.txt", false).body["error"], "private_link");
  auto settings = w.get("code/read?path=settings.txt");
  ASSERT_EQ(settings.status, 200) << settings.body.dump();
  EXPECT_EQ(settings.body["guarded"], true);
  EXPECT_EQ(read_file(w.outside.path() / "secret.txt"), kOutside);
}

TEST(WorkspaceFiles, SavesAgainstTheVersionRead) {
  World w;
  ASSERT_TRUE(w.b);
  auto r = w.get("code/read?path=run.sh");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["editable"], true);
  std::string v = r.body["version"];
  auto saved = w.write("run.sh", "#!/bin/sh\necho hi\n", v);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(read_file(w.repo.dir / "run.sh"), "#!/bin/sh\necho hi\n");
  struct stat st {};
  ASSERT_EQ(::stat((w.repo.dir / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(w.get("code/read?path=run.sh").body["version"], saved.body["version"]);

  // The Mac changed it since: the old version is refused with the current one.
  write_file(w.repo.dir / "run.sh", "changed on the Mac\n");
  auto stale = w.write("run.sh", "from the phone\n", saved.body["version"]);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "changed");
  EXPECT_EQ(read_file(w.repo.dir / "run.sh"), "changed on the Mac\n");
  ASSERT_TRUE(stale.body.contains("version"));
  std::string upper = stale.body["version"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(w.write("run.sh", "from the phone\n", upper).status, 200);
  for (const auto& e : fs::directory_iterator(w.repo.dir)) {
    EXPECT_EQ(e.path().string().find(".tolvo-save"), std::string::npos) << e.path();
  }

  struct Bad {
    std::string body;
    int status;
    std::string code;
  };
  const Bad bad[] = {
      {R"({"path":"a.txt","text":"x","base":"00","extra":1})", 400, "bad_request"},
      {R"({"path":"a.txt","base":")" + std::string(64, '0') + R"("})", 400, "bad_request"},
      {R"({"path":"a.txt","text":"a\u0000b","base":")" + std::string(64, '0') + R"("})", 400, "not_text"},
      {R"({"path":"missing.txt","text":"x","base":")" + std::string(64, '0') + R"("})", 404, "not_found"},
      {R"({"path":"src","text":"x","base":")" + std::string(64, '0') + R"("})", 400, "bad_request"},
      {R"({"path":"key.txt","text":"x","base":")" + std::string(64, '0') + R"("})", 400, "link"},
  };
  for (const auto& c : bad) {
    auto g = w.call("POST", "/api/sessions/" + kSession + "/code/write", c.body);
    EXPECT_EQ(g.status, c.status) << c.body << " " << g.body.dump();
    EXPECT_EQ(g.body["error"], c.code) << c.body;
  }
  EXPECT_FALSE(fs::exists(w.repo.dir / "missing.txt"));
  struct Big {
    size_t bytes;
    bool channel;
    std::string message;
  };
  const Big big[] = {
      {400 * 1024, false,
       "This text is too large to save through the relay. Over the end-to-end link or on the Mac's Wi-Fi, files up "
       "to 1 MB can be saved."},
      {1536 * 1024, true, "This text is too large to save from the phone. Files up to 1 MB can be saved."},
      {2200 * 1024, true, "This text is too large to save from the phone."},
  };
  for (const auto& c : big) {
    auto g = w.write("a.txt", std::string(c.bytes, 'x'), std::string(64, '0'), c.channel);
    EXPECT_EQ(g.status, 413) << c.bytes;
    EXPECT_EQ(g.body["message"], c.message) << c.bytes;
  }
  // Over the channel 400 KiB is saved.
  auto a = w.get("code/read?path=a.txt");
  EXPECT_EQ(w.write("a.txt", std::string(400 * 1024, 'x'), a.body["version"]).status, 200);
}

TEST(WorkspaceFiles, FilesListPinsAndReads) {
  World w;
  ASSERT_TRUE(w.b);
  auto list = w.get("files");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::set<std::string> rows;
  for (const auto& f : list.body["files"]) rows.insert(f["status"].get<std::string>() + " " + f["path"].get<std::string>());
  EXPECT_TRUE(rows.contains("modified a.txt")) << list.body.dump();
  EXPECT_FALSE(rows.contains("added .env"));  // guarded files are never listed
  EXPECT_EQ(list.body["artifacts"], true);

  // A file not in the list cannot be read until it is pinned.
  EXPECT_EQ(w.get("files/read?path=src/main.c").body["error"], "not_found");
  auto p = w.pin("src/main.c", true);
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.body, json({{"path", "src/main.c"}, {"pinned", true}, {"hidden", false}}));
  auto again = w.get("files");
  bool pinned = false;
  for (const auto& f : again.body["files"]) {
    if (f["path"] == "src/main.c") pinned = f["pinned"] == true && f["source"] == "pin" && f["status"] == "unchanged";
  }
  EXPECT_TRUE(pinned) << again.body.dump();
  auto read = w.get("files/read?path=src/main.c");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["text"], "int main() {}\n");
  EXPECT_EQ(read.body["truncated"], false);
  EXPECT_EQ(w.get("code/read?path=src/main.c").body["pinned"], true);

  // Hiding needs no file; a guarded path is never pinned.
  EXPECT_EQ(w.pin("gone/never.txt", false).status, 200);
  EXPECT_EQ(w.pin("gone/never.txt", true).status, 404);
  EXPECT_EQ(w.pin(".env", true).body["message"], "Files does not show a file that holds secrets.");
  EXPECT_EQ(w.pin("notes.txt", true).body["message"], "Files does not show a file that holds secrets.");
  auto pins = json::parse(read_file(w.data.path() / "pins.json"));
  EXPECT_EQ(pins["sessions"][kSession]["pinned"], json::array({"src/main.c"}));

  // A member sees none of it.
  auto m = w.call("GET", "/api/sessions/" + kSession + "/files", "", true, w.member);
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(m.body["error"], "owner_only");
}

TEST(WorkspaceFiles, ADirectThreadsAgentWritesAndTranscript) {
  World w;
  ASSERT_TRUE(w.b);
  auto list = w.call("GET", "/api/sessions/acp-" + kThread + "/files");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::set<std::string> rows;
  for (const auto& f : list.body["files"]) rows.insert(f["source"].get<std::string>() + " " + f["status"].get<std::string>() + " " + f["path"].get<std::string>());
  EXPECT_TRUE(rows.contains("agent modified src/main.c")) << list.body.dump();
  EXPECT_TRUE(rows.contains("git modified a.txt"));
  for (const auto& r : rows) {
    EXPECT_EQ(r.find("gone.txt"), std::string::npos) << r;  // made, then removed
    EXPECT_EQ(r.find(".env"), std::string::npos) << r;
  }
  EXPECT_FALSE(list.body.contains("note")) << list.body.dump();
  auto read = w.call("GET", "/api/sessions/acp-" + kThread + "/files/read?path=src%2Fmain.c");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(read.body["text"], "int main() {}\n");

  // Its transcript is searched as the desktop app's are.
  json hit;
  ASSERT_TRUE(tolvo::testing::wait_until([&] {
    auto t = w.call("GET", "/api/search?q=pelican");
    for (const auto& m : t.body.value("messages", json::array())) {
      if (m["session"]["id"] == "acp-" + kThread) hit = m;
    }
    return !hit.is_null();
  }, 30s));
  EXPECT_NE(hit["hits"][0]["snippet"].get<std::string>().find("pelican"), std::string::npos) << hit.dump();
}

TEST(WorkspaceFiles, UploadsOnlyOverTheChannel) {
  World w;
  ASSERT_TRUE(w.b);
  auto body = [](std::string name, std::string dir) {
    return json{{"name", name}, {"data", crypto::base64_encode("hello")}, {"dir", dir}}.dump();
  };
  EXPECT_EQ(w.call("POST", "/api/upload", body("a.txt", ""), true, w.member).body["error"], "owner_only");
  EXPECT_EQ(w.call("GET", "/api/upload/places", "", true, w.member).body["error"], "owner_only");
  EXPECT_EQ(w.call("POST", "/api/upload", body("a.txt", ""), false).body["error"], "channel_required");
  EXPECT_EQ(w.call("GET", "/api/upload/folders", "", false).body["error"], "channel_required");

  std::string home = fs::canonical(w.home.path()).string();
  auto places = w.call("GET", "/api/upload/places");
  ASSERT_EQ(places.status, 200) << places.body.dump();
  EXPECT_EQ(places.body["home"], home);
  EXPECT_EQ(places.body["places"], json::array({{{"kind", "downloads"}, {"name", "Downloads"}, {"path", home + "/Downloads"}}}));
  fs::create_directories(w.home.path() / "Documents");
  fs::create_directories(w.home.path() / "docs");
  auto thread = w.call("GET", "/api/sessions/" + kSession + "/upload/places");
  ASSERT_EQ(thread.status, 200) << thread.body.dump();
  ASSERT_EQ(thread.body["places"].size(), 3u) << thread.body.dump();
  EXPECT_EQ(thread.body["places"][1]["kind"], "documents");
  EXPECT_EQ(thread.body["places"][2]["kind"], "thread");
  // The repository lies outside home: files from the phone do not go there.
  EXPECT_TRUE(thread.body["places"][2].contains("refused"));

  // Two uploads of one name at once: two files, neither overwritten.
  std::vector<std::thread> ts;
  std::vector<World::Got> got(2);
  for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { got[i] = w.call("POST", "/api/upload", body("report.pdf", "")); });
  for (auto& t : ts) t.join();
  std::set<std::string> paths;
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 200) << g.body.dump();  // two transfer slots
    if (g.status == 200) paths.insert(g.body["path"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{home + "/Downloads/report.pdf", home + "/Downloads/report (2).pdf"}));
  for (const auto& p : paths) EXPECT_EQ(read_file(p), "hello");
  EXPECT_EQ(w.call("POST", "/api/upload", body("x", "~/.ssh")).body["error"], "folder_secret");
  EXPECT_EQ(w.call("POST", "/api/upload", body("x", "rel")).body["error"], "folder_path");
  EXPECT_EQ(w.call("POST", "/api/upload", "not json").body["error"], "bad_request");
  std::string bytes(3 << 20, 'z');
  auto large = w.call("POST", "/api/upload",
                      json{{"name", "big.bin"}, {"data", crypto::base64_encode(bytes)}, {"dir", "~/docs"}}.dump());
  ASSERT_EQ(large.status, 200) << large.body.dump();
  EXPECT_EQ(read_file(home + "/docs/big.bin"), bytes);
  // A body past the limit is the route's own 413, not the server's plain one.
  auto huge = w.call("POST", "/api/upload", std::string(34956628 + 1, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body["error"], "too_large") << huge.body.dump();

  auto folders = w.call("GET", "/api/upload/folders?match=doc");
  ASSERT_EQ(folders.status, 200) << folders.body.dump();
  EXPECT_EQ(folders.body["folders"], json::array({{{"name", "docs"}, {"path", home + "/docs"}},
                                                  {{"name", "Documents"}, {"path", home + "/Documents"}}}));
  EXPECT_EQ(folders.body["parent"], "");
  EXPECT_EQ(folders.body["match"], "doc");
  EXPECT_EQ(folders.body["uploadable"], true);
  EXPECT_EQ(w.call("GET", "/api/upload/folders?match=a%2Fb").status, 400);
  EXPECT_EQ(w.call("GET", "/api/upload/folders?path=~/.ssh").body["error"], "folder_secret");
}

TEST(WorkspaceFiles, SearchFindsTitles) {
  World w;
  ASSERT_TRUE(w.b);
  EXPECT_EQ(w.call("GET", "/api/search?q=%20%20").body["error"], "bad_request");
  EXPECT_EQ(w.call("GET", "/api/search?q=" + std::string(201, 'a')).status, 400);
  EXPECT_EQ(w.call("GET", "/api/search?q=" + std::string(200, 'a')).status, 200);
  auto r = w.call("GET", "/api/search?q=checkout");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["sessions"].size(), 1u) << r.body.dump();
  EXPECT_EQ(r.body["sessions"][0]["id"], kSession);
  EXPECT_EQ(r.body["sessions"][0]["field"], "name");
  EXPECT_EQ(r.body["query"], "checkout");
  EXPECT_EQ(r.body["terms"][0], "checkout");
  EXPECT_TRUE(r.body["messages"].is_array());
  auto member = w.call("GET", "/api/search?q=shop", "", true, w.member);
  ASSERT_EQ(member.status, 200) << member.body.dump();
  EXPECT_EQ(member.body["sessions"].size(), 1u);
  EXPECT_EQ(member.body["sessions"][0]["field"], "project");

  // Transcripts: the first search starts the index; a later one finds the message.
  json hit;
  bool found = tolvo::testing::wait_until([&] {
    auto t = w.call("GET", "/api/search?q=flamingo");
    if (t.status == 200 && !t.body["messages"].empty()) hit = t.body["messages"][0];
    return !hit.is_null();
  }, 30s);
  ASSERT_TRUE(found);
  EXPECT_EQ(hit["session"]["id"], kSession);
  EXPECT_EQ(hit["count"], 1);
  EXPECT_NE(hit["hits"][0]["snippet"].get<std::string>().find("flamingo"), std::string::npos) << hit.dump();
  // A misspelt word is widened to the one the transcripts hold.
  auto typo = w.call("GET", "/api/search?q=flamingp");
  ASSERT_EQ(typo.status, 200);
  EXPECT_EQ(typo.body["expanded"]["flamingp"], json::array({"flamingo"})) << typo.body.dump();

  // A guest outside the session's project finds nothing and is never told of indexing.
  auto g = w.call("GET", "/api/search?q=flamingo", "", true, w.guest);
  ASSERT_EQ(g.status, 200) << g.body.dump();
  EXPECT_EQ(g.body["sessions"], json::array());
  EXPECT_EQ(g.body["messages"], json::array());
  EXPECT_FALSE(g.body.contains("indexing"));
}

// A burst of tree calls on one folder shares git's change marks: the folder costs a git run
// or two, not one a call, and every answer still carries the marks.
TEST(WorkspaceFiles, ParallelTreesShareGitStatus) {
  TempDir bin{"files-bin"};
  const fs::path calls = bin.path() / "status-calls";
  tolvo::testing::write_script(bin.path() / "git", "case \" $* \" in *' status '*) echo x >> '" + calls.string() +
                                                       "';; esac\nexec /usr/bin/git \"$@\"\n");
  const char* path = std::getenv("PATH");
  World w({"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(w.b);
  std::vector<std::thread> ts;
  std::atomic<int> marked{0};
  for (int i = 0; i < 24; ++i) {
    ts.emplace_back([&] {
      auto t = w.get("code/tree");
      if (t.status != 200) return;
      for (const auto& e : t.body["entries"]) {
        if (e.value("name", "") == "a.txt" && e.value("status", "") == "modified") ++marked;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(marked.load(), 24);
  const std::string seen = read_file(calls);
  auto runs = std::count(seen.begin(), seen.end(), 'x');
  EXPECT_GE(runs, 1);
  EXPECT_LE(runs, 3);
}

}  // namespace
}  // namespace tolvo::test
