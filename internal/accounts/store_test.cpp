#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/accounts/private.hpp"
#include "internal/accounts/store.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

std::string refusal(const Error& e) {
  auto* inv = as_invalid(e);
  return inv ? inv->msg : "not invalid: " + e.message();
}

// Secrets in memory, so removals can be seen.
struct MemKeys : secrets::Keys {
  std::map<std::string, std::string> m;
  Status erase(const std::string& n) override {
    m.erase(n);
    return {};
  }
  Result<std::string> get(const std::string& n) override {
    auto it = m.find(n);
    if (it == m.end()) return fail(ErrNoKey);
    return it->second;
  }
  bool has(const std::string& n) override { return m.count(n) > 0; }
  Status set(const std::string& n, const std::string& v) override {
    m[n] = v;
    return {};
  }
};

struct StoreTest : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "data";
  fs::path home = tmp.path() / "home";
  std::shared_ptr<MemKeys> keys = std::make_shared<MemKeys>();
  std::shared_ptr<MemKeys> portable = std::make_shared<MemKeys>();

  StoreTest() { fs::create_directories(home); }
  std::shared_ptr<Store> open() {
    auto s = Store::open(dir, {.user_home = home.string(), .os_name = "linux"});
    s->keys = keys;
    s->portable = portable;
    return s;
  }
  Account add(Store& s, New n) {
    auto a = s.add(n);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Account{};
  }
};

TEST_F(StoreTest, AnEmptyStoreWritesEmptyListsAndNoFlag) {
  auto s = open();
  EXPECT_TRUE(s->list().empty());
  EXPECT_TRUE(s->chain().empty());
  EXPECT_FALSE(s->auto_switch());
  ASSERT_TRUE(s->set_chain({}, std::nullopt));
  EXPECT_EQ(read_file(dir / "accounts.json"), "{\n  \"accounts\": [],\n  \"chain\": []\n}");
  struct stat st;
  ASSERT_EQ(::stat((dir / "accounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, AddingChecksInOrder) {
  auto s = open();
  fs::create_directories(home / "work");
  struct Case {
    New n;
    std::string refused;
  } cases[] = {
      {{.provider = "other", .label = "x", .kind = "login"},
       "provider must be one of claude, codex, grok, cursor, gemini."},
      {{.provider = "codex", .label = "  ", .kind = "login"}, "Give the account a label of 1 to 40 characters."},
      {{.provider = "cursor", .label = "c", .kind = "login", .fresh = true},
       "Cursor keeps one login for each user of this computer, so a Cursor account uses that one."},
      {{.provider = "claude", .label = "c", .kind = "login", .home = "work"}, "A login's folder must be an absolute path."},
      {{.provider = "claude", .label = "c", .kind = "login", .home = (home / "work").string() + "/"},
       "A login's folder must be an absolute path."},
      {{.provider = "claude", .label = "c", .kind = "login", .home = (home / "x" / ".." / "work").string()},
       "A login's folder must be an absolute path."},
      {{.provider = "claude", .label = "c", .kind = "login", .home = (home / "nowhere").string()},
       "That login's folder is not on this computer."},
      {{.provider = "claude", .label = "c", .kind = "token"}, "kind must be login, apikey or bedrock."},
      {{.provider = "codex", .label = "c", .kind = "bedrock"}, "Only a Claude account runs on Amazon Bedrock."},
      {{.provider = "claude", .label = "c", .kind = "bedrock"}, "Give the account a region, such as us-east-1."},
      {{.provider = "claude", .label = "c", .kind = "magic"}, "kind must be login, apikey or bedrock."},
      {{.provider = "claude", .label = "c", .kind = "apikey", .pending = true}, "Only a login waits for its sign-in."},
  };
  for (const auto& c : cases) {
    auto got = s->add(c.n);
    ASSERT_FALSE(got) << c.refused;
    EXPECT_EQ(refusal(got.error()), c.refused);
  }
  EXPECT_FALSE(fs::exists(dir / "accounts.json"));
  auto token = s->add_with({.provider = "codex", .label = "t", .kind = "token"}, true);
  EXPECT_EQ(refusal(token.error()), "Only a Claude account comes as a token.");
}

TEST_F(StoreTest, DuplicatesLabelsHomesAndTheChain) {
  auto s = open();
  Account first = add(*s, {.provider = "codex", .label = "Personal", .kind = "login"});
  EXPECT_TRUE(valid_id(first.id));
  EXPECT_EQ(first.created.size(), 20u);
  auto again = s->add({.provider = "codex", .label = "Other", .kind = "login"});
  EXPECT_EQ(refusal(again.error()), "That login is already an account, Personal.");

  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  add(*s, {.provider = "claude", .label = "A", .kind = "login", .home = (home / "a").string()});
  add(*s, {.provider = "claude", .label = "B", .kind = "login", .home = (home / "b").string()});

  Account same = add(*s, {.provider = "codex", .label = "personal", .kind = "apikey"});
  EXPECT_EQ(same.label, "personal");
  Account two = add(*s, {.provider = "codex", .label = "PERSONAL", .kind = "apikey", .number_label = true});
  EXPECT_EQ(two.label, "PERSONAL 2");
  Account other = add(*s, {.provider = "grok", .label = "Personal", .kind = "apikey", .number_label = true});
  EXPECT_EQ(other.label, "Personal");
  EXPECT_TRUE(other.made);
  EXPECT_EQ(other.home, (dir / "accounts" / other.id).string());
  EXPECT_TRUE(fs::is_directory(other.home));

  const std::string long40 = std::string(37, 'x') + "  y";
  add(*s, {.provider = "gemini", .label = long40, .kind = "apikey"});
  Account cut = add(*s, {.provider = "gemini", .label = long40, .kind = "apikey", .number_label = true});
  EXPECT_EQ(cut.label, std::string(37, 'x') + " 2");  // 38 kept, the blank at the cut dropped

  auto chain = s->chain();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), first.id);
  EXPECT_EQ(chain.back(), cut.id);
}

TEST_F(StoreTest, NumberingSkipsTakenNumbers) {
  auto s = open();
  add(*s, {.provider = "codex", .label = "Work", .kind = "apikey"});
  EXPECT_EQ(add(*s, {.provider = "codex", .label = "work", .kind = "apikey", .number_label = true}).label, "work 2");
  EXPECT_EQ(add(*s, {.provider = "codex", .label = "WORK", .kind = "apikey", .number_label = true}).label, "WORK 3");
}

TEST_F(StoreTest, PendingAccountsStayHiddenUntilSettled) {
  auto s = open();
  Account p = add(*s, {.provider = "claude", .label = "New", .kind = "login", .fresh = true, .pending = true});
  EXPECT_TRUE(s->list().empty());
  EXPECT_FALSE(s->get(p.id));
  EXPECT_EQ(s->all().size(), 1u);
  EXPECT_TRUE(s->chain().empty());
  EXPECT_EQ(refusal(s->set_chain({p.id}, std::nullopt).error()),
            "The chain names an account this computer does not have.");
  EXPECT_TRUE(s->set_label(p.id, "x").error().is(ErrNotFound));
  auto settled = s->settle(p.id);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->pending);
  EXPECT_EQ(s->chain(), std::vector<std::string>{p.id});
  const std::string bytes = read_file(dir / "accounts.json");
  ASSERT_TRUE(s->settle(p.id));
  EXPECT_EQ(read_file(dir / "accounts.json"), bytes);
}

TEST_F(StoreTest, ChainFlagAndMarks) {
  auto s = open();
  Account a = add(*s, {.provider = "codex", .label = "A", .kind = "apikey"});
  Account b = add(*s, {.provider = "grok", .label = "B", .kind = "apikey"});
  EXPECT_TRUE(s->auto_switch());
  EXPECT_EQ(refusal(s->set_chain({a.id, a.id}, std::nullopt).error()), "The chain names an account twice.");
  EXPECT_EQ(refusal(s->set_chain({"00000000"}, std::nullopt).error()),
            "The chain names an account this computer does not have.");
  ASSERT_TRUE(s->remove(b.id));
  EXPECT_FALSE(s->auto_switch());
  ASSERT_TRUE(s->set_chain({}, true));
  EXPECT_TRUE(s->auto_switch());
  ASSERT_TRUE(s->set_chain({a.id}, std::nullopt));
  EXPECT_TRUE(s->auto_switch());  // a stored flag stays

  // A chain edited by hand to repeat or name strangers reads cleaned; the file keeps it.
  std::string text = read_file(dir / "accounts.json");
  auto j = nlohmann::ordered_json::parse(text);
  j["chain"] = {"ffffffff", a.id, a.id};
  write_file(dir / "accounts.json", j.dump(2));
  EXPECT_EQ(s->chain(), std::vector<std::string>{a.id});

  auto now = std::chrono::system_clock::now();
  Checks c{.installed = [](const std::string&) { return true; }};
  keys->m[a.id] = "k";
  s->mark_limited(a.id, now - 1s, "old");
  EXPECT_EQ(s->status(*s->get(a.id), c, now).first, "ready");
  s->mark_limited(a.id, now + 60s, "limit");
  auto [word, until] = s->status(*s->get(a.id), c, now);
  EXPECT_EQ(word, "limited");
  EXPECT_EQ(until, now + 60s);
  s->mark_limited(a.id, now, "exact");
  EXPECT_EQ(s->status(*s->get(a.id), c, now).first, "ready");
  s->mark_limited("ffffffff", now + 60s, "unknown");
  s->clear_signed_out("ffffffff");
  EXPECT_TRUE(open()->chain() == std::vector<std::string>{a.id});
}

TEST_F(StoreTest, RemovalTakesSecretsAndOnlyTheFoldersTheStoreMade) {
  auto s = open();
  fs::create_directories(home / "mine");
  Account login = add(*s, {.provider = "claude", .label = "L", .kind = "login", .home = (home / "mine").string()});
  Account key = add(*s, {.provider = "codex", .label = "K", .kind = "apikey"});
  Account prof = add(*s, {.provider = "claude", .label = "P", .kind = "bedrock",
                         .bedrock = Bedrock{"us-east-1", "", "profile", "work"}});
  keys->m = {{login.id, "x"}, {key.id, "k"}, {prof.id, "p"}};
  portable->m = {{login.id, "t"}};

  ASSERT_TRUE(s->remove(login.id));
  EXPECT_FALSE(portable->has(login.id));
  EXPECT_TRUE(keys->has(login.id));  // a login keeps no key in the store
  EXPECT_TRUE(fs::exists(home / "mine"));
  ASSERT_TRUE(s->remove(prof.id));
  EXPECT_TRUE(keys->has(prof.id));
  ASSERT_TRUE(s->remove(key.id));
  EXPECT_FALSE(keys->has(key.id));
  EXPECT_FALSE(fs::exists(key.home));
  EXPECT_TRUE(s->remove(key.id).error().is(ErrNotFound));
}

TEST_F(StoreTest, ARemovedHomeMustBeTheMadeFolderItselfNotALink) {
  auto s = open();
  Account a = add(*s, {.provider = "codex", .label = "A", .kind = "apikey"});
  Account b = add(*s, {.provider = "codex", .label = "B", .kind = "apikey"});
  // a's home edited to point elsewhere; b's made folder swapped for a link to precious files.
  fs::create_directories(home / "precious");
  write_file(home / "precious" / "keep", "x");
  auto j = nlohmann::ordered_json::parse(read_file(dir / "accounts.json"));
  j["accounts"][0]["home"] = (home / "precious").string();
  write_file(dir / "accounts.json", j.dump(2));
  fs::remove_all(b.home);
  fs::create_directory_symlink(home / "precious", b.home);

  ASSERT_TRUE(s->remove(a.id));
  ASSERT_TRUE(s->remove(b.id));
  EXPECT_TRUE(fs::exists(home / "precious" / "keep"));
  EXPECT_TRUE(fs::is_symlink(b.home));
}

TEST_F(StoreTest, AFailedWriteLeavesMemoryAndDiskAsTheyWere) {
  auto s = open();
  Account a = add(*s, {.provider = "codex", .label = "A", .kind = "apikey"});
  const std::string before = read_file(dir / "accounts.json");
  // As root no folder right stops a write; a file size limit does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto failed = s->add({.provider = "grok", .label = "G", .kind = "apikey"});
  auto relabel = s->set_label(a.id, "Renamed");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);

  ASSERT_FALSE(failed);
  ASSERT_FALSE(relabel);
  EXPECT_EQ(read_file(dir / "accounts.json"), before);
  EXPECT_EQ(s->list().size(), 1u);
  EXPECT_EQ(s->get(a.id)->label, "A");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "accounts")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{a.id});
}

TEST_F(StoreTest, ADamagedFileIsSetAsideBeforeTheNextChange) {
  auto s = open();
  Account a = add(*s, {.provider = "codex", .label = "A", .kind = "apikey"});
  write_file(dir / "accounts.json", "{\"accounts\": [ half");
  EXPECT_EQ(s->list().size(), 1u);  // the last good content
  add(*s, {.provider = "grok", .label = "G", .kind = "apikey"});
  std::string aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("accounts.json.damaged-")) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(aside), "{\"accounts\": [ half");
  struct stat st;
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(open()->list().size(), 2u);
  EXPECT_TRUE(open()->get(a.id));
}

TEST_F(StoreTest, SetBedrockChangesRegionAndModelOnly) {
  auto s = open();
  Account b = add(*s, {.provider = "claude", .label = "B", .kind = "bedrock",
                      .bedrock = Bedrock{"us-east-1", "m1", "keys", ""}});
  auto changed = s->set_bedrock(b.id, " EU-West-1 ", "");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->bedrock, (Bedrock{"eu-west-1", "", "keys", ""}));
  EXPECT_EQ(read_file(dir / "accounts.json").find("\"model\""), std::string::npos);
  Account k = add(*s, {.provider = "codex", .label = "K", .kind = "apikey"});
  EXPECT_EQ(refusal(s->set_bedrock(k.id, "us-east-1", "").error()),
            "Only an Amazon Bedrock account has a region and a model.");
  EXPECT_TRUE(s->set_bedrock("00000000", "us-east-1", "").error().is(ErrNotFound));
}

TEST_F(StoreTest, TwoProcessesAddingAtOnceKeepEveryAccount) {
  constexpr int kProcs = 4, kEach = 6;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::open(dir, {.user_home = home.string(), .os_name = "linux"});
      for (int i = 0; i < kEach; ++i)
        if (!s->add({.provider = "codex", .label = "p" + std::to_string(p), .kind = "apikey", .number_label = true}))
          _exit(1);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto j = nlohmann::ordered_json::parse(read_file(dir / "accounts.json"));  // throws if torn
  EXPECT_EQ(j["accounts"].size(), size_t(kProcs * kEach));
  auto s = open();
  EXPECT_EQ(s->chain().size(), size_t(kProcs * kEach));
  std::set<std::string> labels;
  for (const auto& a : s->list()) labels.insert(a.label);
  EXPECT_EQ(labels.size(), size_t(kProcs * kEach));  // numbering saw the others' labels
}

TEST_F(StoreTest, ALockHeldElsewhereMakesAChangeBusyAfterItsWait) {
  auto s = open();
  auto held = try_lock(dir / "accounts.json");  // another open file contends like another process
  ASSERT_TRUE(held && held->has_value());
  auto start = std::chrono::steady_clock::now();
  auto got = s->add({.provider = "codex", .label = "A", .kind = "apikey"});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrBusy));
  EXPECT_GE(waited, 9900ms);
  EXPECT_FALSE(fs::exists(dir / "accounts.json"));
}

TEST_F(StoreTest, DropPendingKeepsSignInsThatStillRun) {
  auto s = open();
  Account claude = add(*s, {.provider = "claude", .label = "C", .kind = "login", .fresh = true, .pending = true});
  Account codex = add(*s, {.provider = "codex", .label = "X", .kind = "login", .fresh = true, .pending = true});
  Account done = add(*s, {.provider = "grok", .label = "G", .kind = "apikey"});
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = Store::open(dir, {.user_home = home.string(), .os_name = "linux"});
    auto lock = other->try_sign_in_lock("claude");
    char c = lock && *lock ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  s->drop_pending();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int st;
  waitpid(pid, &st, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

  std::vector<std::string> ids;
  for (const auto& a : s->all()) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{claude.id, done.id}));
  EXPECT_TRUE(fs::exists(claude.home));
  EXPECT_FALSE(fs::exists(codex.home));
  EXPECT_TRUE(s->try_sign_in_lock("nobody").error().is(ErrNoTool));
}

TEST_F(StoreTest, StatusWordsInTheirOrder) {
  auto s = open();
  fs::create_directories(home / ".codex");
  write_file(home / ".aws" / "config", "[profile work]\n");
  Account login = add(*s, {.provider = "codex", .label = "L", .kind = "login"});
  Account key = add(*s, {.provider = "grok", .label = "K", .kind = "apikey"});
  Account prof = add(*s, {.provider = "claude", .label = "P", .kind = "bedrock",
                         .bedrock = Bedrock{"us-east-1", "", "profile", "gone"}});
  Account keys_acct = add(*s, {.provider = "claude", .label = "B", .kind = "bedrock",
                              .bedrock = Bedrock{"us-east-1", "", "keys", ""}});
  std::set<std::string> installed = {"codex", "grok", "claude"};
  Checks c{.user_home = home.string(), .installed = [&](const std::string& p) { return installed.count(p) > 0; }};
  auto now = std::chrono::system_clock::now();
  auto word = [&](const Account& a) { return s->status(a, c, now).first; };

  EXPECT_EQ(word(login), "needs_login");
  write_file(home / ".codex" / "auth.json", "{}");
  EXPECT_EQ(word(login), "ready");
  s->mark_signed_out(login.id);
  EXPECT_EQ(word(login), "needs_login");
  s->clear_signed_out(login.id);
  EXPECT_EQ(word(login), "ready");

  s->mark_limited(key.id, now + 1h, "limit");
  EXPECT_EQ(word(key), "missing_key");
  keys->m[key.id] = "k";
  EXPECT_EQ(word(key), "limited");
  installed.erase("grok");
  EXPECT_EQ(word(key), "not_installed");

  EXPECT_EQ(word(prof), "missing_profile");
  EXPECT_EQ(word(keys_acct), "missing_key");
  auto all = s->statuses(c, now);
  EXPECT_EQ(all.size(), 4u);
}

using Adopt = std::pair<std::string, bool>;

TEST_F(StoreTest, FoundLoginsAndAdoption) {
  fs::create_directories(home / ".claude");
  write_file(home / ".claude-b" / "settings.json", "{}");
  write_file(home / ".claude_a" / ".claude.json", "{}");
  fs::create_directories(home / ".claude-x");
  write_file(home / ".claude" / ".credentials.json", "{}");
  Checks c{.os_name = "linux", .user_home = home.string()};
  auto s = open();
  std::vector<Found> want = {{"claude", (home / ".claude").string(), true, true},
                             {"claude", (home / ".claude-b").string(), false, false},
                             {"claude", (home / ".claude_a").string(), false, false}};
  EXPECT_EQ(s->found(c), want);

  add(*s, {.provider = "claude", .label = "D", .kind = "login"});
  add(*s, {.provider = "claude", .label = "B", .kind = "login", .home = (home / ".claude-b").string()});
  EXPECT_EQ(s->found(c), std::vector<Found>{want[2]});

  EXPECT_EQ(adoptable("codex", "default", c), Adopt("", true));
  EXPECT_EQ(adoptable("cursor", " ", c), Adopt("", true));
  EXPECT_EQ(adoptable("claude", "  " + (home / ".claude-b").string() + " ", c),
            Adopt((home / ".claude-b").string(), true));
  EXPECT_EQ(adoptable("claude", (home / ".claude").string(), c), Adopt("", true));
  EXPECT_EQ(adoptable("claude", (home / ".claude-x").string(), c), Adopt("", false));
  EXPECT_EQ(to_json(want[0]).dump(),
            R"({"provider":"claude","home":")" + (home / ".claude").string() + R"(","default":true,"signedIn":true})");
}

}  // namespace
}  // namespace tolvo::accounts
