#include "internal/relay/account.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

namespace fs = std::filesystem;

const std::string kHex(64, 'a');

TEST(Account, ReadsOnlyValidRecords) {
  testing::TempDir dir;
  const std::string upper(64, 'A');
  struct Case {
    std::string file;
    AccountInfo want;
  } cases[] = {
      {"{\"account\":\"" + upper + "\",\"source\":\"own\"}", {upper, "own", ""}},
      {"{\"account\":\"" + kHex + "\",\"source\":\"mac\",\"by\":\"ab\"}", {kHex, "", ""}},
      {"{\"account\":\"" + kHex + "\",\"source\":\"phone\",\"by\":\"AB\"}", {kHex, "phone", ""}},
      {"{\"account\":\"" + kHex + "\",\"source\":\"phone\",\"by\":\"ab\"}", {kHex, "phone", "ab"}},
      {"{\"account\":\"" + kHex + "\",\"source\":\"own\",\"by\":\"ab\"}", {kHex, "own", ""}},
      {"{\"account\":\"" + kHex.substr(1) + "g\"}", {}},
      {"{\"account\":\"" + kHex.substr(1) + "\"}", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    testing::write_file(dir.path() / "account.json", c.file);
    auto got = load_account_info(dir.path());
    EXPECT_EQ(got.account, c.want.account) << c.file;
    EXPECT_EQ(got.source, c.want.source) << c.file;
    EXPECT_EQ(got.by, c.want.by) << c.file;
  }
  EXPECT_TRUE(load_account_info(dir.path() / "missing").account.empty());
}

TEST(Account, AdoptWritesLowerCaseOnly) {
  testing::TempDir dir;
  auto upper = adopt_account(dir.path(), std::string(64, 'A'), "ab");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "bad account");
  EXPECT_FALSE(fs::exists(dir.path() / "account.json"));

  ASSERT_TRUE(adopt_account(dir.path(), kHex, "AB"));
  EXPECT_EQ(testing::read_file(dir.path() / "account.json"), "{\"account\":\"" + kHex + "\",\"source\":\"phone\"}");
  ASSERT_TRUE(adopt_account(dir.path(), kHex, "0f"));
  EXPECT_EQ(load_account_info(dir.path()).by, "0f");
  EXPECT_EQ(fs::status(dir.path() / "account.json").permissions(), fs::perms(0600));
}

TEST(Account, EnsureKeepsAValidAccountAndSetsABrokenOneAside) {
  testing::TempDir dir;
  testing::LogFile log;
  auto made = ensure_account(dir.path() / "new", *log.logger());
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->made);
  EXPECT_EQ(made->account.size(), 64u);
  EXPECT_EQ(load_account_info(dir.path() / "new").source, "own");
  EXPECT_EQ(fs::status(dir.path() / "new").permissions(), fs::perms(0700));
  auto again = ensure_account(dir.path() / "new", *log.logger());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->account, made->account);

  EXPECT_EQ(log.text().find("damaged"), std::string::npos);

  const std::string broken = "{\"account\":\"short\"}";
  testing::write_file(dir.path() / "account.json", broken);
  auto fixed = ensure_account(dir.path(), *log.logger());
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->made);
  EXPECT_EQ(load_account_info(dir.path()).account, fixed->account);
  EXPECT_NE(log.text().find("damaged file set aside"), std::string::npos) << log.text();
  // The broken file is kept beside it; no temporary is left behind.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("account.json.damaged-")) {
      ++kept;
      EXPECT_EQ(testing::read_file(e.path()), broken);
    } else {
      EXPECT_TRUE(name == "account.json" || name == "new") << name;
    }
  }
  EXPECT_EQ(kept, 1);
}

// Several processes at once on an empty folder: the first account placed is everyone's.
TEST(Account, RacingProcessesShareOneAccount) {
  constexpr int kProcs = 6;
  for (int round = 0; round < 10; ++round) {
    testing::TempDir dir;
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
        auto r = ensure_account(dir.path() / "data", *log::default_logger());
        std::string line = r ? r->account + (r->made ? "+" : "-") : std::string(65, '!');
        (void)!::write(out[1], line.data(), line.size());
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(out[1]);
    for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    ::close(out[0]);
    ASSERT_EQ(all.size(), size_t(65 * kProcs)) << all;
    std::set<std::string> accounts;
    int made = 0;
    for (int i = 0; i < kProcs; ++i) {
      accounts.insert(all.substr(size_t(i) * 65, 64));
      made += all[size_t(i) * 65 + 64] == '+';
    }
    EXPECT_EQ(accounts.size(), 1u) << all;
    EXPECT_EQ(made, 1) << all;
    EXPECT_EQ(load_account_info(dir.path() / "data").account, *accounts.begin());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "data"), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace tolvo::relay
