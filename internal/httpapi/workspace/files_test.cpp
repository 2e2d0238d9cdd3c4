// The Files list's rules over a real folder and git: which agent writes show and how, the
// 500-row cut that never drops a pinned file, the notes, and the book of recent lists; and the
// preview and text helpers the file reads share.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/filepins/filepins.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

void touch(const fs::path& p, Clock::time_point t) {
  timespec ts[2];
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  ts[0] = ts[1] = {static_cast<time_t>(secs.count()), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

struct Lister {
  testing::TempDir tmp{"files-list"};
  fs::path dir = fs::canonical(tmp.path());
  std::vector<moxel::Wrote> writes;
  std::shared_ptr<filepins::Store> pins = filepins::Store::open(dir / "data");
  std::unique_ptr<Workspace> ws;
  Lister(std::function<Result<std::shared_ptr<const moxel::Session>>(const Context&, const std::string&)> rows = {}) {
    Workspace::Deps d;
    d.places = {dir.string(), (dir / "data").string()};
    d.pins = pins;
    d.acp_wrote = [this](const std::string&) { return writes; };
    d.read_rows = std::move(rows);
    ws = std::make_unique<Workspace>(std::move(d));
  }
  FilesList list(const std::string& id = "acp-t1") {
    return ws->list_files(Context::background(), id, nlohmann::json::object(), (dir / "w").string());
  }
};

std::vector<std::string> shown(const FilesList& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.status + " " + f.path + (f.size ? "" : " nosize"));
  return out;
}

TEST(FilesList, AgentWritesAsTheDiskHasThem) {
  Lister t;
  fs::path w = t.dir / "w";
  fs::create_directories(w);
  auto now = Clock::now();
  for (auto name : {"new.txt", "late.txt", "fresh.txt", ".env", "moved.txt"}) testing::write_file(w / name, "x");
  touch(w / "new.txt", now - 30s);
  touch(w / "late.txt", now - 60s);
  touch(w / "moved.txt", now - 50s);
  auto at = [&](Clock::duration d) { return timefmt::rfc3339(now + d); };
  t.writes = {
      {.path = (w / "new.txt").string(), .op = "add", .at = at(-40s), .settled = true},
      {.path = (w / "gone.txt").string(), .op = "add", .at = at(-40s), .settled = true},     // made and removed
      {.path = (w / "edited.txt").string(), .op = "edit", .at = at(-40s), .settled = true},  // now gone
      {.path = (w / "late.txt").string(), .op = "edit", .at = at(0s), .settled = false},     // not on disk yet
      {.path = (w / "fresh.txt").string(), .op = "edit", .at = at(-3600s), .settled = false},
      {.path = (w / "moved.txt").string(), .op = "move", .from = (w / "was.txt").string(), .at = at(-50s),
       .settled = true},
      {.path = (w / ".env").string(), .op = "edit", .at = at(0s), .settled = true},
      {.path = (t.dir / "outside.txt").string(), .op = "add", .at = at(0s), .settled = true},
      {.path = "new.txt", .op = "edit", .at = at(-10s), .settled = true},  // raises new.txt's write time only
  };
  auto l = t.list();
  // Not a repository: agent rows only, and no note.
  EXPECT_EQ(l.note, "");
  // Newest first: a gone file sorts by its write time.
  EXPECT_EQ(shown(l), (std::vector<std::string>{"modified fresh.txt", "added new.txt", "deleted edited.txt nosize",
                                                 "renamed moved.txt"}));
  EXPECT_EQ(l.files[3].from, "was.txt");
  EXPECT_FALSE(l.truncated);
}

TEST(FilesList, TheCutKeepsPinnedRowsAndGitRowsComeFirst) {
  Lister t;
  review::testrepo::Repo repo;
  fs::path w = t.dir / "w";
  fs::create_directory_symlink(repo.dir, w);
  repo.write("tracked.txt", "one\n");
  repo.commit("base");
  repo.write("tracked.txt", "two\n");
  auto now = Clock::now();
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    repo.write(name, "x");
    touch(repo.dir / name, now - std::chrono::seconds(1000 - i));
    t.writes.push_back({.path = name, .op = "add", .at = timefmt::rfc3339(now), .settled = true});
  }
  // The agent also wrote the file git reports: one row, git's.
  t.writes.push_back({.path = "tracked.txt", .op = "edit", .at = timefmt::rfc3339(now), .settled = true});
  for (auto p : {"f000.txt", "f001.txt", "f002.txt"}) ASSERT_TRUE(t.pins->set("acp-t1", p, true));
  ASSERT_TRUE(t.pins->set("acp-t1", "f599.txt", false));
  auto l = t.list();
  EXPECT_TRUE(l.truncated);
  ASSERT_EQ(l.files.size(), 500u);
  std::set<std::string> paths;
  int git = 0;
  for (const auto& f : l.files) {
    paths.insert(f.path);
    git += f.source == "git";
  }
  for (auto p : {"f000.txt", "f001.txt", "f002.txt", "tracked.txt"}) EXPECT_TRUE(paths.contains(p)) << p;
  EXPECT_FALSE(paths.contains("f003.txt"));  // the oldest unpinned rows go
  EXPECT_EQ(l.files.back().path, "f000.txt");
  EXPECT_TRUE(l.files[1].hidden);  // f599 is hidden, still listed
  EXPECT_GE(git, 1);
  // What the list held is what a read may open, for two minutes.
  EXPECT_TRUE(t.ws->files_book().kept("acp-t1", w.string(), "f001.txt"));
  EXPECT_FALSE(t.ws->files_book().kept("acp-t1", w.string(), "f003.txt"));
  EXPECT_FALSE(t.ws->files_book().kept("acp-t1", "/elsewhere", "f001.txt"));
}

TEST(FilesList, NotesForWhatCouldNotBeRead) {
  auto missing = [](const Context&, const std::string&) -> Result<std::shared_ptr<const moxel::Session>> {
    return fail(moxel::unavailable("SESSION_FILE_MISSING"));
  };
  auto broken = [](const Context&, const std::string&) -> Result<std::shared_ptr<const moxel::Session>> {
    return fail("moxel: the reader failed");
  };
  Lister quiet(missing), loud(broken);
  fs::create_directories(quiet.dir / "w");
  fs::create_directories(loud.dir / "w");
  EXPECT_EQ(quiet.list("sess-0001").note, "");
  EXPECT_EQ(loud.list("sess-0001").note, "The agent's own writes could not be read.");
}

TEST(FilesBook, SixteenThreadsForTwoMinutes) {
  auto now = Clock::now();
  FilesBook book([&] { return now; });
  FileRow row;
  row.path = "a.txt";
  for (int i = 0; i < 17; ++i) {
    book.keep("t" + std::to_string(i), "/w", {row});
    now += 1s;
  }
  EXPECT_EQ(book.size(), 16u);
  EXPECT_FALSE(book.kept("t0", "/w", "a.txt"));
  EXPECT_TRUE(book.kept("t1", "/w", "a.txt"));
  EXPECT_FALSE(book.kept("t1", "/w", "b.txt"));
  now += 105s;  // t1 was kept 121 s ago
  EXPECT_FALSE(book.kept("t1", "/w", "a.txt"));
  EXPECT_TRUE(book.kept("t16", "/w", "a.txt"));
}

TEST(FileReads, PreviewTypesAndText) {
  EXPECT_EQ(preview_type("docs/a.pdf"), "application/pdf");
  EXPECT_EQ(preview_type("IMG.HEIC"), "image/heic");
  EXPECT_EQ(preview_type("a.jpg"), "image/jpeg");
  EXPECT_EQ(preview_type("a.png.txt"), "");
  EXPECT_EQ(preview_type(".bashrc"), "");
  EXPECT_EQ(scrub_utf8("a\xff\xfe" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(scrub_utf8("h\xc3\xa9"), "h\xc3\xa9");
}

}  // namespace
}  // namespace tolvo::httpapi
