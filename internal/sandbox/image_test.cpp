#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/sandbox/build.hpp"
#include "internal/sandbox/image.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using testing::TempDir;

// The image tree's 15 names, each with a body of its own.
std::vector<TreeFile> full_tree(std::vector<std::string>& bodies) {
  static const char* const names[] = {"xfce/xsettings.xml", "Dockerfile", "tolvo-start", "base/Dockerfile",
                                      "desktop-tools.json", "tolvo-browser", "tolvo-desk", "tolvo-desktop-mcp",
                                      "tolvo-rdp", "tolvo-rdp-connect", "xfce/chrome-policy.json",
                                      "xfce/wallpaper.py", "xfce/xfce4-desktop.xml", "xfce/xfce4-panel.xml",
                                      "xfce/xfwm4.xml"};
  bodies.clear();
  for (const char* n : names) bodies.push_back(std::string("body of ") + n + "\n");
  std::vector<TreeFile> tree;
  for (size_t i = 0; i < std::size(names); ++i) tree.push_back({names[i], bodies[i], 0644});
  return tree;
}

TEST(ImageTags, FileSets) {
  std::vector<std::string> bodies;
  auto tree = full_tree(bodies);
  auto all = image_files(tree);
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[0], "Dockerfile");  // upper case sorts before "base/"
  EXPECT_EQ(all[1], "base/Dockerfile");
  EXPECT_EQ(all[2], "desktop-tools.json");
  EXPECT_EQ(all.back(), "xfce/xsettings.xml");
  EXPECT_EQ(base_files(tree), std::vector<std::string>{"base/Dockerfile"});
  auto layer = layer_files(tree);
  EXPECT_EQ(layer.size(), 14u);
  EXPECT_EQ(std::count(layer.begin(), layer.end(), "base/Dockerfile"), 0);
}

TEST(ImageTags, HashMatchesAnIndependentSum) {
  // Written out by hand: seed, zero, then name, zero, content for each name; no separator after
  // a file's content.
  const TreeFile tree[] = {{"a", "xy", 0644}, {"b/c", "", 0644}};
  std::string fed = std::string("seed") + '\0' + "a" + '\0' + "xy" + "b/c" + '\0' + "missing" + '\0';
  EXPECT_EQ(files_hash(tree, "seed", {"a", "b/c", "missing"}), crypto::sha256_hex(fed).substr(0, 12));
  EXPECT_EQ(files_hash({}, "", {}), "e3b0c44298fc");
  std::string base_fed = std::string("base/Dockerfile") + '\0' + "FROM x\n";
  const TreeFile two[] = {{"base/Dockerfile", "FROM x\n", 0644}, {"tolvo-start", "s", 0755}};
  std::string base = "tolvo-sandbox-base:" + crypto::sha256_hex(base_fed).substr(0, 12);
  EXPECT_EQ(base_tag_of(two), base);
  std::string layer_fed = base + '\0' + "tolvo-start" + '\0' + "s";
  EXPECT_EQ(image_tag_of(two), "tolvo-sandbox:" + crypto::sha256_hex(layer_fed).substr(0, 12));
}

TEST(ImageTags, WhatChangesWhich) {
  std::vector<std::string> bodies;
  const auto tree = full_tree(bodies);
  const std::string base0 = base_tag_of(tree), image0 = image_tag_of(tree);
  ASSERT_TRUE(base0.starts_with("tolvo-sandbox-base:"));
  ASSERT_EQ(base0.size(), std::string("tolvo-sandbox-base:").size() + 12);
  ASSERT_TRUE(image0.starts_with("tolvo-sandbox:"));

  struct Case {
    std::string name;
    std::function<void(std::vector<TreeFile>&, std::vector<std::string>&)> change;
    bool base_changes, image_changes;
  };
  const Case cases[] = {
      {"one byte of tolvo-start",
       [](auto& t, auto& b) {
         b[2][0] ^= 1;
         t[2].body = b[2];
       },
       false, true},
      {"one byte of base/Dockerfile",
       [](auto& t, auto& b) {
         b[3][0] ^= 1;
         t[3].body = b[3];
       },
       true, true},
      {"an empty file under xfce", [](auto& t, auto&) { t.push_back({"xfce/new.xml", "", 0644}); }, false, true},
      {"the same content in another folder", [](auto& t, auto&) { t[14].path = "other/xfwm4.xml"; }, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> b;
    auto t = full_tree(b);
    c.change(t, b);
    EXPECT_EQ(base_tag_of(t) != base0, c.base_changes) << c.name;
    EXPECT_EQ(image_tag_of(t) != image0, c.image_changes) << c.name;
  }
}

TEST(ImageTags, EmbeddedTreeAndNames) {
  EXPECT_EQ(base_tag(), base_tag_of(image_tree()));
  EXPECT_EQ(image_tag(), image_tag_of(image_tree()));
  EXPECT_EQ(strip_registry("docker.io/library/tolvo-sandbox:abc"), "tolvo-sandbox:abc");
  EXPECT_EQ(strip_registry("tolvo-sandbox:abc"), "tolvo-sandbox:abc");
}

// The stand-in image's fixture computes the references on its own from the source tree: the
// manager finds that image by the tags computed here.
TEST(ImageTags, EmbeddedTreeMatchesTheFixture) {
  auto files = image_files(image_tree());
  EXPECT_EQ(files.size(), 16u);
  EXPECT_EQ(base_files(image_tree()), (std::vector<std::string>{"base/Dockerfile", "base/tolvo-fetch"}));
  proc::Spec spec;
  spec.argv = {"python3", "-c",
               "import sys; sys.path.insert(0, sys.argv[1]); import sandbox_image; print(*sandbox_image.tags(sys.argv[2]))",
               (testing::source_dir() / "tests/docker").string(), (testing::source_dir() / "internal/sandbox/image").string()};
  auto out = proc::run(Context::background().with_timeout(std::chrono::seconds(60)), spec);
  ASSERT_TRUE(out && out->exit.ok()) << (out ? out->err : out.error().message());
  EXPECT_EQ(std::string(str::trim(out->out)), base_tag() + " " + image_tag());
}

TEST(BuildStep, Lines) {
  using Step = std::optional<std::pair<int64_t, int64_t>>;
  struct Case {
    std::string line;
    Step want;
  };
  const Case cases[] = {
      {"Step 3/12 : RUN apt-get update", std::pair<int64_t, int64_t>{3, 12}},
      {"#7 [2/9] RUN true", std::pair<int64_t, int64_t>{2, 9}},
      {"#9 [stage-1 4/6] COPY . .", std::pair<int64_t, int64_t>{4, 6}},
      {"[5/3] too far", std::nullopt},
      {"[internal] load build definition", std::nullopt},
      {"Step 0/4", std::nullopt},
      {"Step 2/0", std::nullopt},
      {"copied 3/12 files", std::nullopt},
      {"Step 99999999999999999999/3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_step(c.line), c.want) << c.line;
}

TEST(BuildLine, CountsStepsAndTellsOnlyChanges) {
  Manager m;
  int told = 0;
  m.on_change = [&] { ++told; };
  ManagerTest::build_line(m, "Step 3/12 : RUN x");
  EXPECT_EQ(ManagerTest::progress(m), (std::pair<int64_t, int64_t>{2, 12}));
  EXPECT_EQ(told, 1);
  ManagerTest::build_line(m, "[4/9] RUN y");  // a new total starts again
  ManagerTest::build_line(m, "[2/9] RUN z");  // an earlier step never lowers the count
  ManagerTest::build_line(m, "[4/9] RUN y");
  ManagerTest::build_line(m, "[5/3] nothing");
  ManagerTest::build_line(m, "no step here");
  EXPECT_EQ(ManagerTest::progress(m), (std::pair<int64_t, int64_t>{3, 9}));
  EXPECT_EQ(told, 2);
  // A base of 9 steps, then a layer of 14: the count starts again at 0 of 14.
  ManagerTest::set_progress(m, 0, 0);
  ManagerTest::build_line(m, "Step 1/14 : ARG BASE");
  EXPECT_EQ(ManagerTest::progress(m), (std::pair<int64_t, int64_t>{0, 14}));
}

TEST(BuildContext, WritesTheNamedFilesWithTheirModes) {
  TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  auto dir = build_context(kSmallTree, layer_files(kSmallTree));
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(std::filesystem::path(*dir).filename().string().starts_with("tolvo-sandbox-"));
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), tmp.path());
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    return ::stat((*dir + "/" + rel).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  EXPECT_EQ(mode("Dockerfile"), 0644);
  EXPECT_EQ(mode("tolvo-start"), 0755);
  EXPECT_EQ(mode("xfce/x.xml"), 0644);
  EXPECT_EQ(testing::read_file(*dir + "/tolvo-start"), kSmallTree[2].body);
  EXPECT_FALSE(std::filesystem::exists(*dir + "/base"));

  auto base = build_context(kSmallTree, base_files(kSmallTree));
  ASSERT_TRUE(base);
  EXPECT_EQ(testing::read_file(*base + "/Dockerfile"), kSmallTree[1].body);  // "base/" dropped
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*base), {}), 1);

  // A name not in the tree fails and leaves no folder behind.
  auto before = std::distance(std::filesystem::directory_iterator(tmp.path()), {});
  EXPECT_FALSE(build_context(kSmallTree, {"Dockerfile", "nope"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), before);
}

TEST(StreamRun, LinesAndTheFailureTail) {
  std::vector<std::string> seen;
  auto line = [&](std::string_view l) { seen.emplace_back(l); };
  ASSERT_TRUE(stream_run_default(Context::background(), {"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; echo c >&2; printf d"},
                                 line));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));

  // Only the last 6 lines count; within 300 bytes, from the first whole line.
  std::string script = "for i in 1 2 3 4 5 6 7 8; do printf 'line%s-%080d\\n' $i 0; done; exit 1";
  auto r = stream_run_default(Context::background(), {"/bin/sh", "-c", script}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_LE(r.error().message().size(), 300u);
  EXPECT_TRUE(r.error().message().starts_with("line6-")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(std::string(80, '0')));

  auto silent = stream_run_default(Context::background(), {"/bin/sh", "-c", "exit 3"}, nullptr);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 3");

  // A line past 1 MiB stops the splitting; the output is still drained and the run ends.
  seen.clear();
  ASSERT_TRUE(stream_run_default(Context::background(),
                                 {"/bin/sh", "-c", "echo first; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo last"},
                                 line));
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
}

TEST(StreamRun, EndsWithItsContext) {
  Context ctx = Context::background().with_timeout(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto r = stream_run_default(ctx, {"/bin/sh", "-c", "sleep 30"}, nullptr);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::slack(std::chrono::seconds(10)));
}

TEST(Texts, TailAndNote) {
  EXPECT_EQ(tail_text("  short\n"), "short");
  EXPECT_EQ(tail_text(std::string(1000, 'x')), "");  // one line cut off: nothing whole is left
  std::string lines = std::string(250, 'a') + "\n" + std::string(249, 'b');
  EXPECT_EQ(tail_text(lines), std::string(249, 'b'));
  EXPECT_EQ(clip_note(std::string(160, 'n')), std::string(160, 'n'));
  EXPECT_EQ(clip_note(std::string(200, 'n')), std::string(160, 'n') + "…");
}

TEST(WantFlag, ReadAndWrittenOnlyWhenItChanges) {
  TempDir dir;
  testing::LogFile log;
  auto read_want = [&](const std::string& d) { return sandbox::read_want(d, *log.logger()); };
  auto write_want = [&](const std::string& d, bool on) { sandbox::write_want(d, on, *log.logger()); };
  const auto file = dir.path() / "sandbox-image.json";
  EXPECT_FALSE(read_want(dir.path().string()));
  write_want(dir.path().string(), true);
  EXPECT_EQ(testing::read_file(file), R"({"want":true})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ino = st.st_ino;
  write_want(dir.path().string(), true);  // already so: not rewritten
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);
  write_want(dir.path().string(), false);
  EXPECT_EQ(testing::read_file(file), R"({"want":false})");
  // A file that is not the flag is set aside under a name the warning gives; one without the
  // flag is only off.
  struct Case {
    std::string body;
    bool damaged;
  };
  for (const auto& c : std::vector<Case>{{"{", true}, {"[]", true}, {R"({"want":"yes"})", true}, {R"({"other":1})", false}}) {
    testing::write_file(file, c.body);
    EXPECT_FALSE(read_want(dir.path().string())) << c.body;
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("sandbox-image.json.damaged-")) aside.push_back(e.path());
    }
    EXPECT_EQ(aside.size(), c.damaged ? 1u : 0u) << c.body;
    EXPECT_EQ(std::filesystem::exists(file), !c.damaged) << c.body;
    for (const auto& p : aside) {
      EXPECT_EQ(testing::read_file(p), c.body);
      EXPECT_NE(log.text().find(p.filename().string()), std::string::npos) << log.text();
      std::filesystem::remove(p);
    }
  }
  // Turning the flag on over a damaged file keeps the damaged bytes aside.
  testing::write_file(file, "{");
  write_want(dir.path().string(), true);
  EXPECT_EQ(testing::read_file(file), R"({"want":true})");
  EXPECT_FALSE(read_want(""));
  write_want("", true);  // no data folder: nothing written, nothing fails
}

}  // namespace
}  // namespace tolvo::sandbox
