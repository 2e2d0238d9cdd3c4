#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/e2e/e2e.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::e2e {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::LogFile;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

std::vector<fs::path> damaged_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("e2e.json.damaged-")) out.push_back(e.path());
  }
  return out;
}

std::string b64(std::string_view raw) { return crypto::base64_encode(raw, crypto::B64::Std); }

TEST(LoadOrCreate, MakesTheFileOnceAndReadsItAfterwards) {
  TempDir tmp;
  LogFile log;
  fs::path dir = tmp.path() / "data" / "tolvo";
  auto first = load_or_create(dir, *log.logger());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode_of(dir), fs::perms(0700));
  EXPECT_EQ(mode_of(dir / "e2e.json"), fs::perms(0600));
  std::string text = read_file(dir / "e2e.json");
  std::string raw(reinterpret_cast<const char*>(first->bytes.data()), 32);
  EXPECT_EQ(text, "{\"private\":\"" + b64(raw) + "\"}");
  // Only the key file: the temporary was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  struct stat before {};
  ASSERT_EQ(::stat((dir / "e2e.json").c_str(), &before), 0);
  auto again = load_or_create(dir, *log.logger());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "e2e.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(dir / "e2e.json"), text);
  EXPECT_EQ(log.text(), "");
}

TEST(LoadOrCreate, ReadsAKeyWrittenByHand) {
  TempDir tmp;
  LogFile log;
  std::string raw(32, '\x07');
  // Spaces and a newline are still a key: only the content counts.
  write_file(tmp.path() / "e2e.json", "{ \"private\": \"" + b64(raw) + "\" }\n");
  auto key = load_or_create(tmp.path(), *log.logger());
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->bytes.data()), 32), raw);
}

TEST(LoadOrCreate, SetsADamagedFileAsideAndMakesANewKey) {
  const std::string k31 = b64(std::string(31, 'a')), k33 = b64(std::string(33, 'a'));
  const std::string unpadded = b64(std::string(32, 'a')).substr(0, 43);
  const std::string cases[] = {
      "",                                            // a torn write
      "not json",                                    //
      "[\"" + b64(std::string(32, 'a')) + "\"]",     // not an object
      "{}",                                          //
      "{\"private\":42}",                            //
      "{\"private\":\"" + k31 + "\"}",               //
      "{\"private\":\"" + k33 + "\"}",               //
      "{\"private\":\"" + unpadded + "\"}",          //
      "{\"private\":\"" + b64(std::string(32, 'a')) + "\"",  // cut short
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged);
    TempDir tmp;
    LogFile log;
    write_file(tmp.path() / "e2e.json", damaged, fs::perms(0644));
    auto key = load_or_create(tmp.path(), *log.logger());
    ASSERT_TRUE(key) << key.error().message();
    auto aside = damaged_in(tmp.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged);
    EXPECT_EQ(mode_of(aside[0]), fs::perms(0600));
    EXPECT_THAT(aside[0].filename().string(), ::testing::MatchesRegex(R"(e2e\.json\.damaged-[0-9]{8}T[0-9]{6}\.[0-9]{6}Z)"));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("level=WARN msg=e2e"));
    EXPECT_THAT(log.text(), ::testing::HasSubstr(aside[0].filename().string()));
    // The new key is the one on disk now.
    auto reread = load_or_create(tmp.path(), *log.logger());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->bytes, key->bytes);
    EXPECT_EQ(damaged_in(tmp.path()).size(), 1u);
  }
}

TEST(LoadOrCreate, AFileThatCannotBeReadIsAFailureAndStaysAsItIs) {
  // Root reads any file whatever its mode, so the faults are made of the file system's shape:
  // the name is a folder (EISDIR), or the data folder is a file (ENOTDIR).
  TempDir tmp;
  LogFile log;
  fs::create_directories(tmp.path() / "a" / "e2e.json");
  write_file(tmp.path() / "a" / "e2e.json" / "inside", "x");
  write_file(tmp.path() / "b", "a file");
  for (const fs::path& dir : {tmp.path() / "a", tmp.path() / "b"}) {
    SCOPED_TRACE(dir);
    auto key = load_or_create(dir, *log.logger());
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), ::testing::StartsWith("e2e: read the key: "));
  }
  EXPECT_EQ(read_file(tmp.path() / "a" / "e2e.json" / "inside"), "x");
  EXPECT_EQ(read_file(tmp.path() / "b"), "a file");
  EXPECT_TRUE(damaged_in(tmp.path() / "a").empty());
  EXPECT_EQ(log.text(), "");
}

// Root reads a file of mode 0000, so as root the read runs under the unprivileged "nobody"
// for the guard's lifetime; the effective user only, so it can be taken back.
class AsNobody {
 public:
  AsNobody() : root_(::geteuid() == 0) {
    if (root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~AsNobody() {
    if (root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool root_;
};

TEST(LoadOrCreate, UnreadableFileIsNotReplacedWhenRightsAreHeld) {
  TempDir tmp;
  LogFile log;
  std::string good = "{\"private\":\"" + b64(std::string(32, 'k')) + "\"}";
  write_file(tmp.path() / "e2e.json", good, fs::perms::none);
  // Only the file's own mode stands in the way, not the folder's.
  fs::permissions(tmp.path(), fs::perms(0711));
  Result<PrivateKey> key = fail("unset");
  {
    AsNobody who;
    key = load_or_create(tmp.path(), *log.logger());
  }
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), ::testing::StartsWith("e2e: read the key: "));
  fs::permissions(tmp.path() / "e2e.json", fs::perms(0600));
  EXPECT_EQ(read_file(tmp.path() / "e2e.json"), good);
  EXPECT_TRUE(damaged_in(tmp.path()).empty());
}

TEST(ParsePublic, LengthsAndBase64Forms) {
  const std::string k = std::string(32, '\x42');
  EXPECT_TRUE(parse_public(k));
  EXPECT_TRUE(parse_public(std::string(32, '\0')));  // low order: refused by the DH step, not here
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {b64(k), true},
      {b64(k).substr(0, 43), false},  // no trailing "="
      {b64(std::string(31, 'x')), false},
      {b64(std::string(33, 'x')), false},
      {crypto::base64_encode(std::string(32, '\xfb'), crypto::B64::Url), false},
      {b64(k) + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parse_public_b64(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrFrame)) << c.text;
    }
  }
  for (size_t n : {0, 31, 33}) {
    auto got = parse_public(std::string(n, 'x'));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrFrame));
  }
}

}  // namespace
}  // namespace tolvo::e2e
