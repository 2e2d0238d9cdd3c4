#include <regex>

#include <gtest/gtest.h>

#include "internal/remote/remote.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::remote {
namespace {

namespace fs = std::filesystem;

Desktop vnc(std::string name, std::string host = "192.168.1.20") {
  Desktop d;
  d.name = std::move(name);
  d.protocol = "vnc";
  d.host = std::move(host);
  return d;
}

struct StoreTest : ::testing::Test {
  testing::TempDir dir{"tolvo-remote"};
  testing::TempDir keys_dir{"tolvo-remote-keys"};
  std::shared_ptr<secrets::Keys> keys = password_file(keys_dir.path());
  Store store{dir.path(), keys};
};

TEST_F(StoreTest, FileBytesAreExact) {
  Desktop r;
  r.name = "  Office <PC>  ";
  r.protocol = "rdp";
  r.host = "office.lan";
  r.user = "anna";
  r.domain = "HOME";
  r.fingerprint = "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
  auto a = store.add(r, "pw \"1\"");
  ASSERT_TRUE(a) << a.error().message();
  auto b = store.add(vnc(""), "");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(a->added, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  std::string want = R"([
  {
    "id": ")" + a->id + R"(",
    "name": "Office \u003cPC\u003e",
    "protocol": "rdp",
    "host": "office.lan",
    "port": 3389,
    "user": "anna",
    "domain": "HOME",
    "secret": true,
    "fingerprint": ")" + r.fingerprint + R"(",
    "added": ")" + a->added + R"("
  },
  {
    "id": ")" + b->id + R"(",
    "name": "192.168.1.20",
    "protocol": "vnc",
    "host": "192.168.1.20",
    "port": 5900,
    "secret": false,
    "added": ")" + b->added + R"("
  }
])";
  EXPECT_EQ(testing::read_file(store.path()), want);
  EXPECT_EQ(store.password(*a).value_or("?"), "pw \"1\"");
  EXPECT_EQ(store.password(*b).value_or("?"), "");
  EXPECT_FALSE(keys->has(b->id));
  EXPECT_EQ(store.get(a->id), std::optional<Desktop>(*a));

  ASSERT_TRUE(store.remove(a->id));
  EXPECT_FALSE(keys->has(a->id));
  ASSERT_TRUE(store.remove(b->id));
  EXPECT_EQ(testing::read_file(store.path()), "[]");
}

TEST_F(StoreTest, RecordsAreCheckedBeforeAnythingIsKept) {
  auto with = [](auto f) {
    Desktop d = vnc("n");
    f(d);
    return d;
  };
  const std::string bad = "remote: not a desktop: ";
  struct Case {
    Desktop d;
    std::string password;
    std::string refusal;  // "" when it is kept
  } cases[] = {
      {with([](Desktop& d) { d.name = std::string(60, 'x'); }), "", ""},
      {with([](Desktop& d) { d.name = std::string(61, 'x'); }), "", bad + "name it in 60 characters or fewer"},
      {with([](Desktop& d) {
         d.name.clear();
         for (int i = 0; i < 60; ++i) d.name += "\xc3\xa9";
       }), "", ""},
      {with([](Desktop& d) { d.name = "a\xe2\x80\x8b" "b"; }), "", bad + "name it in 60 characters or fewer"},
      {with([](Desktop& d) { d.name = "soft\xc2\xad"; }), "", bad + "name it in 60 characters or fewer"},
      {with([](Desktop& d) { d.name = "a\tb"; }), "", bad + "name it in 60 characters or fewer"},
      {with([](Desktop& d) {
         d.name = "  ";
         d.host = std::string(61, 'h');
       }), "", bad + "name it in 60 characters or fewer"},
      {with([](Desktop& d) { d.host = "-oProxy"; }), "", bad + "give the computer's host name or IP address"},
      {with([](Desktop& d) { d.host = "[fe80::1%en0]"; }), "", ""},
      {with([](Desktop& d) { d.host = "a b"; }), "", bad + "give the computer's host name or IP address"},
      {with([](Desktop& d) { d.protocol = "VNC"; }), "", bad + "the protocol is vnc or rdp"},
      {with([](Desktop& d) { d.port = 70000; }), "", bad + "the port is from 1 to 65535"},
      {with([](Desktop& d) { d.protocol = "rdp"; }), "", bad + "RDP signs in with a user name"},
      {with([](Desktop& d) { d.user = "-u"; }), "", bad + "the user name has a character it cannot carry"},
      {with([](Desktop& d) { d.domain = "x\ny"; }), "", bad + "the user name has a character it cannot carry"},
      {with([](Desktop& d) {
         d.fingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
       }), "", bad + "not a certificate fingerprint"},
      {vnc("n"), "one\ntwo", bad + "a password cannot hold a line break"},
  };
  size_t kept = 0;
  for (const auto& c : cases) {
    auto got = store.add(c.d, c.password);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.d.name << ": " << got.error().message();
      ++kept;
    } else {
      ASSERT_FALSE(got) << c.d.name;
      EXPECT_EQ(got.error().message(), c.refusal);
      EXPECT_TRUE(got.error().is(ErrBadDesktop));
    }
  }
  EXPECT_EQ(store.list().size(), kept);
  EXPECT_EQ(testing::read_file(keys_dir.path() / "remote-passwords.json"), "") << "no password was kept";
}

TEST_F(StoreTest, ListIsSortedByNameStably) {
  for (auto n : {"beta", "b", "Alpha", "B"}) ASSERT_TRUE(store.add(vnc(n), ""));
  std::vector<std::string> names;
  for (auto& d : store.list()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "b", "B", "beta"}));
}

// The damaged copy of either file, kept aside under its own name; empty when none.
std::string aside(const fs::path& file) {
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) {
      std::string bytes = testing::read_file(e.path());
      fs::remove(e.path());
      return bytes;
    }
  }
  return "";
}

// A damaged list or password file is set aside whole; the list starts again, so adds go on
// and nothing of the old file is written over.
TEST_F(StoreTest, DamagedFilesAreSetAside) {
  const fs::path passwords = keys_dir.path() / "remote-passwords.json";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "{not json"}, {R"({"id":"x"})", "[1]"}, {R"([{"id":1}])", R"({"x":1})"}, {"", ""}};
  for (const auto& [damaged, pw_damaged] : cases) {
    SCOPED_TRACE(damaged);
    testing::write_file(store.path(), damaged);
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(aside(store.path()), damaged);
    testing::write_file(store.path(), damaged);
    testing::write_file(passwords, pw_damaged);
    auto a = store.add(vnc("new"), "secret");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(aside(store.path()), damaged);
    EXPECT_EQ(aside(passwords), pw_damaged);
    EXPECT_EQ(store.password(*a).value_or(""), "secret");
    ASSERT_TRUE(store.remove(a->id));
  }
  // Found on a read of a password, too.
  auto a = store.add(vnc("kept"), "pw");
  ASSERT_TRUE(a);
  testing::write_file(passwords, R"({"x":1})");
  EXPECT_FALSE(store.password(*a));
  EXPECT_EQ(aside(passwords), R"({"x":1})");
  EXPECT_EQ(store.list().size(), 1u);
}

TEST_F(StoreTest, RemoveKeepsThePasswordUntilTheFileIsWritten) {
  auto a = store.add(vnc("a"), "pw");
  ASSERT_TRUE(a);
  std::string before = testing::read_file(store.path());
  EXPECT_TRUE(store.remove("ffffffffffffffff").error().is(ErrNotFound));
  EXPECT_EQ(testing::read_file(store.path()), before);
  // The temporary file cannot be made: the write fails.
  fs::create_directory(dir.path() / "remotes.json.tmp");
  testing::write_file(dir.path() / "remotes.json.tmp" / "x", "");
  EXPECT_FALSE(store.remove(a->id));
  EXPECT_EQ(store.password(*a).value_or("?"), "pw");
  EXPECT_EQ(testing::read_file(store.path()), before);
  fs::remove_all(dir.path() / "remotes.json.tmp");
  ASSERT_TRUE(store.remove(a->id));
  EXPECT_FALSE(keys->has(a->id));
}

TEST(RemoteLimited, KeepsTheLastBytes) {
  Limited l(4);
  l.write("ab");
  l.write("cdef");
  EXPECT_EQ(l.text(), "cdef");
}

// A stand-in for the `security` tool's generic-password items.
struct FakeKeychain {
  std::map<std::pair<std::string, std::string>, std::string> items;  // (service, account) → password
  std::vector<std::string> calls;
  secrets::SecurityRun run() {
    return [this](const Context&, const std::vector<std::string>& a, std::string_view in) -> Result<std::string> {
      std::string line;
      for (size_t i = 1; i < a.size(); ++i) line += (i > 1 ? " " : "") + a[i];
      calls.push_back(line);
      EXPECT_EQ(a[0], "/usr/bin/security");
      auto key = std::pair{a[5], a[3]};
      if (a[1] == "add-generic-password") {
        auto nl = in.find('\n');
        EXPECT_EQ(in, std::string(in.substr(0, nl)) + "\n" + std::string(in.substr(0, nl)) + "\n");
        items[key] = std::string(in.substr(0, nl));
        return std::string();
      }
      auto it = items.find(key);
      if (it == items.end()) return fail("security: The specified item could not be found in the keychain.");
      if (a[1] == "delete-generic-password") {
        items.erase(it);
        return std::string();
      }
      return it->second + "\n";
    };
  }
};

TEST(RemoteSecurity, ItemsAndTheMoveFromTheOlderService) {
  FakeKeychain k;
  auto keys = password_keychain(k.run());
  secrets::Keys& s = *keys;
  ASSERT_TRUE(s.set("id1", "pw\\1"));
  EXPECT_EQ(k.calls.back(), "add-generic-password -a id1 -s tolvo.remote-desktop -l Tolvo Companion: remote desktop -U -w");
  EXPECT_EQ(s.get("id1").value_or("?"), "pw\\1");

  k.items[{"pelk.remote-desktop", "id2"}] = "old";
  k.calls.clear();
  EXPECT_EQ(s.get("id2").value_or("?"), "old");
  EXPECT_EQ(k.calls, (std::vector<std::string>{
                         "find-generic-password -a id2 -s tolvo.remote-desktop -w",
                         "find-generic-password -a id2 -s pelk.remote-desktop -w",
                         "add-generic-password -a id2 -s tolvo.remote-desktop -l Tolvo Companion: remote desktop -U -w",
                         "delete-generic-password -a id2 -s pelk.remote-desktop",
                     }));
  EXPECT_FALSE(k.items.contains({"pelk.remote-desktop", "id2"}));

  auto none = s.get("id3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "security: The specified item could not be found in the keychain.");
  k.calls.clear();
  EXPECT_TRUE(s.erase("id1"));
  EXPECT_EQ(k.calls, (std::vector<std::string>{"delete-generic-password -a id1 -s pelk.remote-desktop",
                                               "delete-generic-password -a id1 -s tolvo.remote-desktop"}));
  EXPECT_FALSE(s.erase("id1"));
  EXPECT_FALSE(s.has("id1"));
}

}  // namespace
}  // namespace tolvo::remote
