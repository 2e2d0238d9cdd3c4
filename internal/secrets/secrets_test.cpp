#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>

#include "internal/secrets/secrets.hpp"
#include "internal/secrets/secrets_testing.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::secrets {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecurity;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Security, SetWritesHexOnStandardInputAndReadsItBack) {
  FakeSecurity fake;
  Security s = fake.store();
  ASSERT_TRUE(s.set("0a1b2c3d", "abc"));
  ASSERT_EQ(fake.lines.size(), 1u);
  EXPECT_EQ(fake.lines[0],
            "add-generic-password -a 0a1b2c3d -s pelk.api-key -l \"Tolvo Companion: API key\" -U -X 616263\n");
  for (const auto& call : fake.calls)
    for (const auto& arg : call) EXPECT_EQ(arg.find("abc"), std::string::npos) << "value in an argument";
  EXPECT_EQ(s.get("0a1b2c3d").value_or("(none)"), "abc");

  fake.items[{"pelk.api-key", "n"}] = "line\n";  // printed as "line\n\n": one newline goes
  EXPECT_EQ(s.get("n").value_or("(none)"), "line\n");
  fake.items[{"pelk.api-key", "e"}] = "";
  EXPECT_TRUE(s.get("e").error().is(ErrNoKey));
}

TEST(Security, RefusesBeforeRunningAnything) {
  FakeSecurity fake;
  Security s = fake.store();
  EXPECT_TRUE(s.set("n", std::string(3901, 'k')).error().is(ErrKeyTooLong));
  for (const std::string& name : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b")})
    EXPECT_EQ(s.set(name, "v").error().message(), "accounts: not a name the Keychain takes") << name;
  Security quoted = fake.store();
  quoted.label = "say \"hi\"";
  EXPECT_EQ(quoted.set("n", "v").error().message(), "accounts: not a name the Keychain takes");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(s.set("n", std::string(3900, 'k')));
}

TEST(Security, DeleteOfMissingOnlyLooksAndAHalfKeptKeyIsRemoved) {
  FakeSecurity fake;
  Security s = fake.store();
  ASSERT_TRUE(s.erase("gone"));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0][1], "find-generic-password");

  fake.keep_half = true;
  auto r = s.set("n", "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts: the Keychain did not keep the whole key");
  EXPECT_FALSE(fake.items.count({"pelk.api-key", "n"}));
}

TEST(FileKeys, AFileOfSortedMembersPrivateToTheUser) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  FileKeys keys(dir);
  EXPECT_TRUE(keys.get("a").error().is(ErrNoKey));
  ASSERT_TRUE(keys.set("b", "2"));
  ASSERT_TRUE(keys.set("a", "1"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "api-keys.json"), 0600u);
  EXPECT_EQ(read_file(dir / "api-keys.json"), R"({"a":"1","b":"2"})");
  EXPECT_TRUE(keys.has("a"));

  ASSERT_TRUE(keys.set("e", ""));
  EXPECT_FALSE(keys.has("e"));
  EXPECT_TRUE(keys.get("e").error().is(ErrNoKey));

  const std::string before = read_file(dir / "api-keys.json");
  ASSERT_TRUE(keys.erase("never"));
  EXPECT_EQ(read_file(dir / "api-keys.json"), before);
  ASSERT_TRUE(keys.erase("b"));
  EXPECT_FALSE(keys.has("b"));
}

TEST(FileKeys, ADamagedFileIsSetAsideNotLost) {
  TempDir tmp;
  tolvo::testing::LogFile log;
  auto before = log::default_logger();
  log::set_default(log.logger());
  write_file(tmp.path() / "portable-tokens.json", R"({"a":"secret-tok)", fs::perms(0644));
  FileKeys keys(tmp.path(), "portable-tokens.json");
  EXPECT_FALSE(keys.has("a"));
  ASSERT_TRUE(keys.set("b", "2"));
  log::set_default(before);

  EXPECT_EQ(read_file(tmp.path() / "portable-tokens.json"), R"({"b":"2"})");
  std::string aside;
  for (const auto& n : names_in(tmp.path()))
    if (n.starts_with("portable-tokens.json.damaged-")) aside = n;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(tmp.path() / aside), R"({"a":"secret-tok)");
  EXPECT_EQ(mode_of(tmp.path() / aside), 0600u);
  EXPECT_NE(log.text().find("portable-tokens.json"), std::string::npos);
  EXPECT_EQ(log.text().find("secret-tok"), std::string::npos);
}

// Keychain items in memory: a duplicate on add, an idempotent delete, listings.
struct FakeItems : Items {
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> items;  // label, data
  std::set<std::string> unlisted;  // services whose listing fails
  int fail_adds = 0;               // the next adds that fail
  bool garble = false;             // the read right after an add gives other bytes
  bool just_added = false;

  Result<std::vector<std::string>> accounts(std::string_view service) override {
    if (unlisted.count(std::string(service))) return fail("listing failed");
    std::vector<std::string> out;
    for (auto& [k, v] : items)
      if (k.first == service && !k.second.empty()) out.push_back(k.second);
    return out;
  }
  Status add(std::string_view service, std::string_view account, std::string_view label,
             std::string_view data) override {
    if (fail_adds > 0) {
      --fail_adds;
      return fail("add failed");
    }
    auto key = std::pair(std::string(service), std::string(account));
    if (items.count(key)) return fail("keychain: the item is already there");
    items[key] = {std::string(label), std::string(data)};
    just_added = true;
    return {};
  }
  Status erase(std::string_view service, std::string_view account) override {
    items.erase({std::string(service), std::string(account)});
    return {};
  }
  bool has(std::string_view service, std::string_view account) override {
    return items.count({std::string(service), std::string(account)}) > 0;
  }
  Result<std::string> read(std::string_view service, std::string_view account) override {
    auto it = items.find({std::string(service), std::string(account)});
    bool other = garble && just_added;
    just_added = false;
    if (it == items.end()) return fail("keychain: no such item");
    return other ? it->second.second + "?" : it->second.second;
  }
  std::optional<std::string> value(const std::string& service, const std::string& account) {
    auto it = items.find({service, account});
    if (it == items.end()) return std::nullopt;
    return it->second.second;
  }
};

struct KeychainFixture : ::testing::Test {
  FakeSecurity security;
  std::shared_ptr<FakeItems> items = std::make_shared<FakeItems>();
  tolvo::testing::LogFile log;
  std::shared_ptr<log::Logger> before = log::default_logger();
  KeychainFixture() { log::set_default(log.logger()); }
  ~KeychainFixture() override { log::set_default(before); }
  Keychain make() {
    return Keychain("tolvo.api-key", "Tolvo Companion: API key", security.store(), {"pelk.bridge.api-key"}, items);
  }
};

TEST_F(KeychainFixture, OlderItemsMoveOnceAtTheFirstUse) {
  security.items[{"pelk.api-key", "x1"}] = "from-security";
  items->items[{"pelk.bridge.api-key", "x2"}] = {"old", "from-before"};
  items->items[{"pelk.api-key", "x1"}] = {"", "listed"};  // the security store's items, as Items lists them
  items->items[{"tolvo.api-key", "x2"}] = {"Tolvo Companion: API key", "current"};
  Keychain k = make();
  EXPECT_TRUE(k.get("other").error().is(ErrNoKey));
  EXPECT_EQ(k.get("x1").value_or("(none)"), "from-security");
  EXPECT_EQ((items->items[{"tolvo.api-key", "x1"}].first), "Tolvo Companion: API key");
  EXPECT_FALSE(security.items.count({"pelk.api-key", "x1"}));
  // A name in both places ends with the older value.
  EXPECT_EQ(k.get("x2").value_or("(none)"), "from-before");
  EXPECT_FALSE(items->value("pelk.bridge.api-key", "x2"));
  EXPECT_NE(log.text().find("result=moved from=pelk.api-key to=tolvo.api-key keys=1"), std::string::npos);

  // Moves never run again in this process.
  security.items[{"pelk.api-key", "late"}] = "late";
  items->items[{"pelk.api-key", "late"}] = {"", "late"};
  EXPECT_FALSE(k.has("late"));
}

TEST_F(KeychainFixture, AFailedListingIsTriedAgain) {
  items->unlisted.insert("pelk.bridge.api-key");
  items->items[{"pelk.bridge.api-key", "x"}] = {"old", "v"};
  Keychain k = make();
  EXPECT_FALSE(k.has("x"));
  EXPECT_NE(log.text().find("old items not listed"), std::string::npos);
  items->unlisted.clear();
  EXPECT_TRUE(k.has("x"));
}

TEST_F(KeychainFixture, AFailedPutKeepsTheKeyThatWasThere) {
  Keychain k = make();
  ASSERT_TRUE(k.set("n", "first"));
  items->fail_adds = 1;
  auto r = k.set("n", "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts: the Keychain did not do it");
  EXPECT_EQ(k.get("n").value_or("(none)"), "first");

  items->garble = true;
  r = k.set("n", "third");
  items->garble = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts: the Keychain did not keep the whole key");
  EXPECT_EQ(k.get("n").value_or("(none)"), "first");

  // The older copies go only after the new value is kept.
  security.items[{"pelk.api-key", "m"}] = "older";
  items->fail_adds = 1;
  ASSERT_FALSE(k.set("m", "new"));
  EXPECT_EQ((security.items[{"pelk.api-key", "m"}]), "older");
  ASSERT_TRUE(k.set("m", "new"));
  EXPECT_FALSE(security.items.count({"pelk.api-key", "m"}));
  EXPECT_EQ(k.get("m").value_or("(none)"), "new");
}

TEST_F(KeychainFixture, RefusalsTakeNoLockAndMoveNothing) {
  items->items[{"pelk.bridge.api-key", "x"}] = {"old", "v"};
  Keychain k = make();
  EXPECT_TRUE(k.set("n", std::string(3901, 'k')).error().is(ErrKeyTooLong));
  EXPECT_TRUE(items->value("pelk.bridge.api-key", "x"));
  ASSERT_TRUE(k.erase("nowhere"));
}

}  // namespace
}  // namespace tolvo::secrets
