#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/sandbox/archive.hpp"
#include "internal/sandbox/build.hpp"
#include "internal/sandbox/image.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using testing::TempDir;

std::string digest(std::string_view s) { return crypto::sha256_hex(s); }

TEST(Manifest, Published) {
  const std::string part = digest("p"), whole_sum = digest("w");
  auto entry = [&](std::string file, int64_t size, std::string sum, std::string parts) {
    return R"({"file":")" + file + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sum +
           R"(","parts":)" + parts + "}";
  };
  const std::string good_file = "sandbox/base-abc-amd64.tar";
  const std::string two_parts = R"([{"size":6,"sha256":")" + part + R"("},{"size":4,"sha256":")" + part + R"("}])";
  auto manifest = [&](std::string url, std::string e) {
    return R"({"url":")" + url + R"(","bases":{"abc":{"amd64":)" + e + "}}}";
  };
  struct Case {
    std::string name, manifest, ref;
    std::optional<std::string> origin;
  };
  std::string ok = entry(good_file, 10, whole_sum, two_parts);
  std::string thousand = "[";
  for (int i = 0; i < 1000; ++i) thousand += std::string(i ? "," : "") + R"({"size":1,"sha256":")" + part + R"("})";
  thousand += "]";
  const Case cases[] = {
      {"found, trailing slashes dropped", manifest("https://files.example//", ok), "tolvo-sandbox-base:abc",
       "https://files.example"},
      {"a bare tag", manifest("https://files.example", ok), "abc", "https://files.example"},
      {"http", manifest("http://files.example", ok), "tolvo-sandbox-base:abc", std::nullopt},
      {"user", manifest("https://u@files.example", ok), "tolvo-sandbox-base:abc", std::nullopt},
      {"query", manifest("https://files.example/?a=1", ok), "tolvo-sandbox-base:abc", std::nullopt},
      {"fragment", manifest("https://files.example/#x", ok), "tolvo-sandbox-base:abc", std::nullopt},
      {"other tag", manifest("https://files.example", ok), "tolvo-sandbox-base:abd", std::nullopt},
      {"file name", manifest("https://f.example", entry("sandbox/base-abc-arm64.tar", 10, whole_sum, two_parts)),
       "abc", std::nullopt},
      {"no parts", manifest("https://f.example", entry(good_file, 10, whole_sum, "[]")), "abc", std::nullopt},
      {"1000 parts", manifest("https://f.example", entry(good_file, 1000, whole_sum, thousand)), "abc", std::nullopt},
      {"a part of 0",
       manifest("https://f.example",
                entry(good_file, 10, whole_sum,
                      R"([{"size":10,"sha256":")" + part + R"("},{"size":0,"sha256":")" + part + R"("}])")),
       "abc", std::nullopt},
      {"upper-case digest",
       manifest("https://f.example", entry(good_file, 10, crypto::sha256_hex("w").substr(0, 60) + "ABCD", two_parts)),
       "abc", std::nullopt},
      {"one byte short", manifest("https://f.example", entry(good_file, 11, whole_sum, two_parts)), "abc",
       std::nullopt},
      {"not JSON", "{", "abc", std::nullopt},
      {"a size of the wrong kind",
       manifest("https://f.example", R"({"file":")" + good_file + R"(","size":"10","sha256":")" + whole_sum +
                                         R"(","parts":)" + two_parts + "}"),
       "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_manifest(c.manifest, c.ref, "amd64");
    EXPECT_EQ(p.has_value(), c.origin.has_value()) << c.name;
    if (p && c.origin) {
      EXPECT_EQ(p->origin, *c.origin) << c.name;
      EXPECT_EQ(p->archive.parts.size(), 2u);
    }
  }
  // The archive's own name decides the processor read.
  EXPECT_FALSE(parse_manifest(manifest("https://f.example", ok), "abc", "arm64"));
  // Nothing is published for the embedded base: it builds here.
  EXPECT_FALSE(published_base(base_tag()));
  EXPECT_EQ(part_url("https://o", "sandbox/base-x-amd64.tar", 1), "https://o/sandbox/base-x-amd64.tar.001");
}

// Serves the parts of one archive, honouring byte ranges unless told otherwise.
struct PartServer {
  enum class Mode { Ranges, IgnoreRange, WrongRange, OneMore, Unavailable };
  std::mutex mu;
  Mode mode = Mode::Ranges;
  std::map<std::string, std::string> bodies;  // path -> bytes
  std::map<std::string, int> fail_first;      // path -> how many requests answer 500 first
  std::vector<std::pair<std::string, std::string>> asked;  // path, Range
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    std::unique_lock lock(mu);
    asked.emplace_back(r.path, r.headers.value("Range"));
    auto it = bodies.find(r.path);
    if (it == bodies.end()) {
      w.write_header(404);
      return;
    }
    if (fail_first[r.path] > 0) {
      --fail_first[r.path];
      w.write_header(500);
      return;
    }
    std::string body = it->second;
    std::string range = r.headers.value("Range");
    switch (mode) {
      case Mode::Unavailable:
        w.write_header(503);
        return;
      case Mode::OneMore:
        w.write(body + "!");
        return;
      case Mode::WrongRange:
        if (!range.empty()) {
          w.header().set("Content-Range", fmt::format("bytes 0-{}/{}", body.size() - 1, body.size()));
          w.write_header(206);
          w.write(body);
          return;
        }
        break;
      case Mode::Ranges:
        if (range.starts_with("bytes=")) {
          size_t from = std::stoul(range.substr(6));
          w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
          w.write_header(206);
          w.write(body.substr(from));
          return;
        }
        break;
      case Mode::IgnoreRange:
        break;
    }
    w.write(body);
  }};
};

std::string body_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 23);
  return s;
}

TEST(FetchPart, ResumesOrStartsOver) {
  const std::string body = body_of(1000, 'a');
  const ArchivePart part{1000, digest(body)};
  struct Case {
    std::string name;
    PartServer::Mode mode;
    std::string partial;  // left by an earlier attempt
    std::string range;    // the Range asked for
    std::string err;      // "" for success
    bool partial_left;
  };
  const Case cases[] = {
      {"resumed with 206", PartServer::Mode::Ranges, body.substr(0, 100), "bytes=100-", "", false},
      {"200 starts over", PartServer::Mode::IgnoreRange, body.substr(0, 100), "bytes=100-", "", false},
      {"206 from elsewhere", PartServer::Mode::WrongRange, body.substr(0, 100), "bytes=100-",
       "the download answered 206", true},
      {"a partial as long as the part", PartServer::Mode::Ranges, std::string(1000, 'z'), "", "", false},
      {"one byte more", PartServer::Mode::Ranges, "", "", "sandbox: a part of 1001 bytes, not 1000", false},
      {"a wrong resumed start", PartServer::Mode::Ranges, std::string(100, 'z'), "bytes=100-",
       "sandbox: a part of the base does not match its digest", false},
      {"unavailable", PartServer::Mode::Unavailable, body.substr(0, 100), "bytes=100-", "the download answered 503",
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    PartServer srv;
    srv.bodies["/p"] = body;
    srv.mode = c.name == "one byte more" ? PartServer::Mode::OneMore : c.mode;
    const std::string dest = (dir.path() / "part-000").string();
    if (!c.partial.empty()) testing::write_file(dest + ".partial", c.partial);
    std::vector<int64_t> seen;
    auto r = fetch_part(Context::background(), srv.server.url("/p"), dest, part, [&](int64_t n) { seen.push_back(n); });
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.name;
    ASSERT_EQ(srv.asked.size(), 1u) << c.name;
    EXPECT_EQ(srv.asked[0].second, c.range) << c.name;
    EXPECT_EQ(std::filesystem::exists(dest + ".partial"), c.partial_left) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(testing::read_file(dest), body) << c.name;
      EXPECT_EQ(seen.back(), 1000) << c.name;
      EXPECT_TRUE(whole(dest, part));
    }
    if (c.partial_left) {
      EXPECT_EQ(testing::read_file(dest + ".partial"), c.partial) << c.name;
    }
  }
}

TEST(FetchPart, NeverWritesThroughALink) {
  TempDir dir;
  PartServer srv;
  const std::string body = body_of(50, 'q');
  srv.bodies["/p"] = body;
  const auto outside = dir.path() / "outside";
  testing::write_file(outside, "keep me");
  const std::string dest = (dir.path() / "part-000").string();
  std::filesystem::create_symlink(outside, dest + ".partial");
  auto r = fetch_part(Context::background(), srv.server.url("/p"), dest, {50, digest(body)}, nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(testing::read_file(outside), "keep me");
  // A finished part reached through a link does not count either.
  std::filesystem::remove(dest + ".partial");
  testing::write_file(outside, body);
  std::filesystem::create_symlink(outside, dest);
  EXPECT_FALSE(whole(dest, {50, digest(body)}));
}

struct Download : ::testing::Test {
  TempDir data;
  PartServer srv;
  FakeRunner fake;
  testing::LogFile log;
  std::vector<int> waits;
  std::vector<std::string> words;
  std::function<std::chrono::milliseconds(int)> saved_wait = retry_wait;
  const std::string base = base_tag_of(kSmallTree);
  const std::string tag = base.substr(19);
  std::string p0 = body_of(700, 'a'), p1 = body_of(300, 'k');
  BaseArchive archive{"sandbox/base-" + tag + "-" + host_arch + ".tar", 1000, digest(p0 + p1),
                      {{700, digest(p0)}, {300, digest(p1)}}};
  bool loaded = false;
  Manager m;  // last: it ends before what its hooks reach

  void SetUp() override {
    retry_wait = [this](int n) {
      waits.push_back(n);
      return std::chrono::milliseconds(1);
    };
    srv.bodies["/" + archive.file + ".000"] = p0;
    srv.bodies["/" + archive.file + ".001"] = p1;
    fake.answer([this](const Argv& a) -> Result<std::string> {
      if (a[1] == "image" && a[2] == "inspect") return loaded && a[3] == base ? Result<std::string>("") : fail("no");
      if (a[1] == "load") {
        EXPECT_EQ(testing::read_file(a[4]), p0 + p1);
        loaded = true;
      }
      return std::string();
    });
    m.tree = kSmallTree;
    m.run = fake.runner();
    m.dir = data.path().string();
    m.log = log.logger();
    m.published = [this](const std::string& ref) -> std::optional<Published> {
      EXPECT_EQ(ref, base);
      return Published{srv.server.url(""), archive};
    };
    m.on_change = [this] { words.push_back(ManagerTest::image(m)); };
  }
  void TearDown() override { retry_wait = saved_wait; }
};

TEST_F(Download, RetriesLoadsAndClearsTheCache) {
  srv.fail_first["/" + archive.file + ".001"] = 3;
  const Runtime rt{"docker", "/usr/bin/docker"};
  ASSERT_TRUE(ManagerTest::ready_base(m, Context::background(), rt, base));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 3}));
  auto text = log.text();
  for (int t : {1, 2, 3}) EXPECT_NE(text.find(fmt::format("part=1 try={}", t)), std::string::npos) << text;
  EXPECT_NE(text.find("state=downloaded"), std::string::npos);
  auto loads = fake.calls_of({"load"});
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0], (Argv{"/usr/bin/docker", "load", "-q", "-i",
                            data.path().string() + "/sandbox-base/" + tag + "-" + host_arch + "/base.tar"}));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "sandbox-base"));
  EXPECT_EQ(std::find(words.begin(), words.end(), "downloading") < std::find(words.begin(), words.end(), "loading"),
            true);
  EXPECT_TRUE(fake.calls_of({"build"}).empty());
}

TEST_F(Download, APartOnDiskIsNotFetchedAgain) {
  const std::string folder = data.path().string() + "/sandbox-base/" + tag + "-" + host_arch;
  testing::write_file(folder + "/part-000", p0);
  const Runtime rt{"container", "/usr/local/bin/container"};
  loaded = false;
  fake.answer([this](const Argv& a) -> Result<std::string> {
    if (a[1] == "image" && a[2] == "inspect") return loaded && a[3] == base ? Result<std::string>("") : fail("no");
    if (a[1] == "image" && a[2] == "load") loaded = true;
    return std::string();
  });
  ASSERT_TRUE(ManagerTest::ready_base(m, Context::background(), rt, base));
  for (auto& [path, range] : srv.asked) EXPECT_FALSE(path.ends_with(".000")) << path;
  EXPECT_EQ(fake.calls_of({"image", "load"}).size(), 1u);
}

TEST_F(Download, ABrokenArchiveIsBuiltHere) {
  archive.sha256 = digest("something else");
  const Runtime rt{"docker", "/usr/bin/docker"};
  ASSERT_TRUE(ManagerTest::ready_base(m, Context::background(), rt, base));
  EXPECT_NE(log.text().find("the downloaded base does not match its digest"), std::string::npos);
  auto builds = fake.calls_of({"build"});
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(Argv(builds[0].begin(), builds[0].end() - 1),
            (Argv{"/usr/bin/docker", "build", "--progress", "plain", "-t", base}));
  EXPECT_EQ(words.back(), "building");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "sandbox-base"));
}

TEST_F(Download, ACancelledDownloadBuildsNothing) {
  srv.mode = PartServer::Mode::Unavailable;
  Context ctx = Context::background().child();
  retry_wait = [&](int) {
    ctx.cancel();
    return std::chrono::milliseconds(1);
  };
  const Runtime rt{"docker", "/usr/bin/docker"};
  auto r = ManagerTest::ready_base(m, ctx, rt, base);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  EXPECT_TRUE(fake.calls_of({"build"}).empty());
}

TEST(Progress, TellsWholePercentChanges) {
  Manager m;
  int told = 0;
  m.on_change = [&] { ++told; };
  ManagerTest::set_progress(m, 0, 1000);
  EXPECT_EQ(told, 1);  // from none to 0 %
  ManagerTest::set_progress(m, 1, 1000);
  EXPECT_EQ(told, 1);
  ManagerTest::set_progress(m, 10, 1000);
  EXPECT_EQ(told, 2);
}

// With no data folder the fallbacks in the shared temporary folder are used only when they are
// this user's alone; anything else gets a fresh private folder.
TEST(TempFallback, OnlyAPrivateFolderOfOurOwn) {
  TempDir tmp;
  testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  Manager m;
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? int(st.st_mode & 07777) : -1;
  };
  for (auto [name, get] : {std::pair<std::string, std::function<std::string()>>{"tolvo-sandbox-base",
                                                                               [&] { return ManagerTest::cache_dir(m); }},
                           {"tolvo-downloads", [&] { return ManagerTest::downloads(m); }}}) {
    const std::string plain = (tmp.path() / name).string();
    EXPECT_EQ(get(), plain) << name;
    EXPECT_EQ(mode(plain), 0700);
    // Open to others: not used.
    ::chmod(plain.c_str(), 0777);
    std::string other = get();
    EXPECT_NE(other, plain);
    EXPECT_TRUE(other.starts_with(plain + "-"));
    EXPECT_EQ(mode(other), 0700);
    EXPECT_EQ(get(), other);  // the same private folder for the rest of the run
    // A link planted in its place: not followed.
    std::filesystem::remove(plain);
    std::filesystem::create_directory(tmp.path() / "elsewhere");
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", plain);
    std::string third = get();
    EXPECT_NE(third, plain);
    EXPECT_EQ(mode(third), 0700);
    std::filesystem::remove(plain);
    std::filesystem::remove(tmp.path() / "elsewhere");
  }
  // Unset TMPDIR: /tmp.
  env.unset("TMPDIR");
  EXPECT_EQ(temp_root(), "/tmp");
}

}  // namespace
}  // namespace tolvo::sandbox
