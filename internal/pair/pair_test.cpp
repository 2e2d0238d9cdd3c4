#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/pair/pair.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::pair {
namespace {

namespace fs = std::filesystem;

// A data folder that does not exist yet, and the key setting the caller would pass.
struct Folder {
  tolvo::testing::TempDir tmp{"pair-test"};
  fs::path dir = tmp.path();
  std::string setting;
  fs::path data() const { return dir / "data"; }
  fs::path key() const { return data() / "key"; }
  void write_key(const std::string& text) const { ASSERT_TRUE(files::write_atomic(key(), text)); }
  Result<std::shared_ptr<Keeper>> load() const { return Keeper::load(data(), setting); }
  Result<bool> configured() const { return pair::configured(data(), setting); }
};

TEST(Keeper, MakesTheKeyFile) {
  Folder f;
  EXPECT_EQ(f.configured(), false);
  auto k = f.load();
  ASSERT_TRUE(k) << k.error().message();
  auto text = files::read(f.key());
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 65u);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), 64u);
  struct stat st {};
  ASSERT_EQ(stat(f.key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.configured(), true);

  auto id = (*k)->device_store().lookup(text->substr(0, 64));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, "legacy");
  EXPECT_EQ(id->name, "This Mac");
  EXPECT_EQ(id->role, "owner");
  EXPECT_FALSE(id->guest);
  EXPECT_FALSE((*k)->device_store().lookup(text->substr(0, 64) + " "));
  EXPECT_FALSE((*k)->device_store().lookup(""));
  EXPECT_TRUE((*k)->device_store().list().empty());
  EXPECT_FALSE((*k)->device_store().has_owner());

  // The same file loads again to the same key.
  auto again = f.load();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->device_store().lookup(text->substr(0, 64)));
}

TEST(Keeper, KeyCheck) {
  enum Want { Ok, Bad, Cut };
  struct Case {
    std::string file;
    Want want;
  };
  const std::string good(64, 'a');
  const Case cases[] = {
      {"  " + good + "\r\n", Ok},
      {std::string(64, 'A'), Ok},
      {std::string(66, 'b'), Ok},
      {std::string(65, 'a'), Bad},
      {std::string(33, 'a'), Bad},
      {std::string(31, 'a'), Bad},
      {std::string(31, 'a') + "g", Bad},
      {"", Bad},
      {"   \n", Bad},
      // A key, but shorter than any the bridge writes: the file was cut.
      {std::string(32, 'A'), Cut},
      {good.substr(0, 62) + "\n", Cut},
  };
  for (const Case& c : cases) {
    Folder f;
    f.write_key(c.file);
    auto k = f.load();
    EXPECT_EQ(k.has_value(), c.want == Ok) << "[" << c.file << "]";
    if (!k) {
      EXPECT_EQ(*files::read(f.key()), c.file);  // never replaced
      if (c.want == Bad) {
        EXPECT_TRUE(k.error().is(ErrBadKey));
        EXPECT_EQ(k.error().message(), "pairing key must be at least 32 hex characters");
      } else {
        EXPECT_TRUE(k.error().is(ErrKeyDamaged));
        const auto digits = std::to_string(tolvo::str::trim(c.file).size());
        EXPECT_EQ(k.error().message(), "The pairing key file " + f.key().string() + " is damaged: it holds " + digits +
                                           " hex digits where this bridge writes 64. Put the whole key back, or "
                                           "remove the file to make a new key (every phone then pairs again).");
      }
    } else {
      EXPECT_TRUE((*k)->device_store().lookup(std::string(tolvo::str::trim(c.file))));
    }
  }
}

TEST(Keeper, FromTheSetting) {
  Folder f;
  f.setting = "  " + std::string(40, 'b') + " ";
  auto k = f.load();
  ASSERT_TRUE(k);
  EXPECT_TRUE((*k)->device_store().lookup(std::string(40, 'b')));
  EXPECT_FALSE(fs::exists(f.key()));
  f.setting = "short";
  EXPECT_EQ(f.configured(), true);
  EXPECT_FALSE(f.load());
  f.setting = "   ";
  auto blank = f.load();  // blank counts as unset
  ASSERT_TRUE(blank);
  EXPECT_FALSE((*blank)->device_store().lookup(std::string(40, 'c')));
  EXPECT_TRUE(fs::exists(f.key()));
}

TEST(Keeper, ReloadFollowsTheFile) {
  Folder f;
  f.write_key(std::string(64, 'a') + "\n");
  auto k = f.load();
  ASSERT_TRUE(k);
  Keeper& keeper = **k;
  auto cookie = keeper.device_store().issue_for("legacy");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(keeper.device_store().lookup_cookie(*cookie));
  EXPECT_FALSE(keeper.device_store().lookup_cookie(""));
  EXPECT_FALSE(keeper.device_store().lookup_cookie("nope"));
  auto other = keeper.device_store().issue_for("gone-device");
  EXPECT_FALSE(keeper.device_store().lookup_cookie(*other));  // no such device: forgotten

  // A bad text, or the key cut short, leaves the old key live.
  for (const std::string& bad : {std::string("not a key\n"), std::string(32, 'a') + "\n"}) {
    f.write_key(bad);
    keeper.reload();
    EXPECT_TRUE(keeper.device_store().lookup(std::string(64, 'a'))) << bad;
    EXPECT_FALSE(keeper.device_store().lookup(std::string(32, 'a'))) << bad;
  }

  f.write_key(std::string(64, 'd') + "\n");
  keeper.reload();
  EXPECT_FALSE(keeper.device_store().lookup(std::string(64, 'a')));
  EXPECT_TRUE(keeper.device_store().lookup(std::string(64, 'd')));
  EXPECT_FALSE(keeper.device_store().lookup_cookie(*cookie));  // browser sessions end with the old key

  fs::remove(f.key());
  keeper.reload();
  EXPECT_TRUE(keeper.device_store().lookup(std::string(64, 'd')));
}

}  // namespace
}  // namespace tolvo::pair
