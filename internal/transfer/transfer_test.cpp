#include "internal/transfer/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::transfer {
namespace {

namespace fs = std::filesystem;

const Refusal* refusal(const Result<Upload>& r) { return r ? nullptr : refusal_in(r.error()); }

TEST(Slots, TwoAtOnce) {
  Slots s;
  auto a = s.take(), b = s.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(s.take());
  a->release();
  auto c = s.take();
  EXPECT_TRUE(c);
  { auto moved = std::move(*b); }
  EXPECT_EQ(s.free(), 1);
}

TEST(ReadUpload, Bodies) {
  // Written out by hand, the base64 of "xxx…" included: building it would take longer than
  // the parse.
  std::string quads = "eHh4";
  while (quads.size() < (kFileMost + 1) / 3 * 4) quads += quads;
  auto body = [&](std::string name, size_t bytes, std::string dir = "") {
    std::string data = quads.substr(0, bytes / 3 * 4) + (bytes % 3 == 1 ? "eA==" : bytes % 3 == 2 ? "eHg=" : "");
    return R"({"name":")" + name + R"(","data":")" + data + R"(","dir":")" + dir + R"("})";
  };
  EXPECT_EQ(read_upload(body("b", 5))->data, "xxxxx");
  auto whole = read_upload(body("../a.txt", kFileMost));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->name, "a.txt");
  EXPECT_EQ(whole->data.size(), kFileMost);
  EXPECT_EQ(*refusal(read_upload(body("a", kFileMost + 1))), kTooLarge);
  // A file just under the limit with a long folder name runs past the body limit: too large,
  // not malformed, whatever the cut-off text holds.
  std::string past = body("a", kFileMost - 3, std::string(5000, 'd'));
  ASSERT_GT(past.size(), kUploadBody);
  past.resize(kUploadBody + 1);
  EXPECT_EQ(*refusal(read_upload(past)), kTooLarge);
  EXPECT_EQ(*refusal(read_upload(R"({"data":"not base64!"})")), kTooLarge);
  EXPECT_EQ(*refusal(read_upload("not json")), kBadUpload);
  EXPECT_EQ(*refusal(read_upload("[1]")), kBadUpload);
  EXPECT_EQ(*refusal(read_upload(R"({"name":7})")), kBadUpload);
  // Bodies read by the fast reader and by the general parser alike.
  struct Case {
    std::string body;
    std::optional<std::string> name;  // nullopt: refused as malformed
    std::string data = "";
  };
  const Case cases[] = {
      {R"( {"name" : "a\tb.txt", "data":"eA=="} )", "ab.txt", "x"},
      {R"({"name":"\u00e9t\u00e9.txt","data":"eA\u003d="})", "été.txt", "x"},
      {R"({"name":"été.txt","dir":null})", "été.txt"},
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"x":1,"y":{"z":[true]},"name":"n"})", "n"},
      {R"({"name":"a\/b"})", "b"},
      {R"({})", "file"},
      {R"({}x)", std::nullopt},
      {R"({"name":"a",})", std::nullopt},
      {"{\"name\":\"a\x01\"}", std::nullopt},
      {"{\"name\":\"\xff\"}", std::nullopt},
      {R"({"name":"a)", std::nullopt},
      {R"({"data":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_upload(c.body);
    if (c.name) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->name, *c.name) << c.body;
      EXPECT_EQ(r->data, c.data) << c.body;
    } else {
      EXPECT_EQ(refusal(r) ? *refusal(r) : Refusal{}, kBadUpload) << c.body;
    }
  }
  auto empty = read_upload("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "file");
  EXPECT_EQ(empty->data, "");
}

TEST(CreateFree, NumberedNamesNeverOverwrite) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "in", outside = tmp.path() / "outside";
  fs::create_directories(dir);
  // A link under the wanted name is never written through.
  fs::create_symlink(outside, dir / "a.txt");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  auto c = create_free(dfd, "a.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "a (2).txt");
  EXPECT_FALSE(fs::exists(outside));
  struct stat st {};
  ::fstat(c->file.fd(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(create_free(dfd, "report.tar.gz")->name, "report.tar.gz");
  EXPECT_EQ(create_free(dfd, "report.tar.gz")->name, "report.tar (2).gz");
  EXPECT_EQ(create_free(dfd, "README")->name, "README");
  EXPECT_EQ(create_free(dfd, "README")->name, "README (2)");

  // Uploads of one name at once each get their own file.
  std::vector<std::string> names(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < names.size(); ++i) {
    ts.emplace_back([&, i] {
      auto r = create_free(dfd, "same.bin");
      if (r) names[i] = r->name;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0);

  for (int n = 1; n <= kFreeNamesMost; ++n) std::ignore = create_free(dfd, "full.txt");
  auto none = create_free(dfd, "full.txt");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoFreeName));
  EXPECT_EQ(*refusal_in(none.error()), kNameTaken);
  ::close(dfd);
}

TEST(Quarantine, Attribute) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(0x5f5e100));
  EXPECT_EQ(quarantine_value(t), "0081;05f5e100;Tolvo Companion;");
  EXPECT_EQ(quarantine_value(std::chrono::system_clock::time_point(std::chrono::seconds(255))), "0081;000000ff;Tolvo Companion;");
  testing::TempDir tmp;
  fs::path f = tmp.path() / "f";
  testing::write_file(f, "x");
  int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
  quarantine(fd, t);
  ::close(fd);
  char buf[64] = {};
  ssize_t n = ::getxattr(f.c_str(), kQuarantineAttr, buf, sizeof buf);
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes here";
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), quarantine_value(t));
}

}  // namespace
}  // namespace tolvo::transfer
