#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/accounts/private.hpp"
#include "internal/accounts/receive.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Receives, CodesWorkOnceWithinTenMinutesAndOnlyTheFourLatest) {
  timefmt::Time t0 = std::chrono::system_clock::now(), t = t0;
  Receives book;
  book.clock = [&] { return t; };
  auto first = book.begin();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code.size(), 32u);
  EXPECT_EQ(first->public_key.size(), 32u);
  EXPECT_EQ(first->until, t0 + 600s);
  t = t0 + 599s;
  auto key = book.take(first->code);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(book.take(first->code));

  t = t0;
  auto late = book.begin();
  t = t0 + 600s;
  EXPECT_FALSE(book.take(late->code));

  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    t = t0 + 700s + std::chrono::seconds(i);
    codes.push_back(book.begin()->code);
  }
  EXPECT_FALSE(book.take(codes[0]));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(book.take(codes[i])) << i;
}

struct ReceiveTest : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  std::shared_ptr<Store> store = Store::open(tmp.path() / "data", {.user_home = home.string(), .os_name = "linux"});
  std::string refusal(const Bundle& b, bool replace = false) {
    auto r = store->receive(b, replace);
    if (r) return "taken";
    auto* inv = as_invalid(r.error());
    return inv ? inv->msg : r.error().message();
  }
};

TEST_F(ReceiveTest, RefusalsAndWhatIsKept) {
  struct Case {
    Bundle b;
    std::string want;
  } cases[] = {
      {{.provider = "codex", .kind = "login", .label = "C", .payload = "not json"},
       "The account came without a usable sign-in."},
      {{.provider = "codex", .kind = "login", .label = "C", .payload = ""}, "The account came without a usable sign-in."},
      {{.provider = "codex", .kind = "login", .label = "C", .payload = std::string(65537, ' ')},
       "The account came without a usable sign-in."},
      {{.provider = "claude", .kind = "login", .label = "C", .payload = "{}"},
       "This computer does not take a Claude sign-in."},
      {{.provider = "claude", .kind = "token", .label = "C", .payload = "tok\x01en"},
       "The account came without a usable key."},
      {{.provider = "claude", .kind = "bedrock", .label = "B", .payload = "k"},
       "An AWS profile stays on the Mac it is set up on."},
      {{.provider = "claude", .kind = "bedrock", .label = "B", .payload = "a b",
        .bedrock = Bedrock{"us-east-1", "", "apikey", ""}},
       "The account came without usable AWS credentials."},
      {{.provider = "claude", .kind = "magic", .label = "X"}, "This computer does not know that kind of account."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.b), c.want) << c.b.provider << " " << c.b.kind;
  EXPECT_TRUE(store->all().empty());

  auto codex = store->receive({.provider = "codex", .kind = "login", .label = "\u200b", .payload = "{\"a\":1}"}, false);
  ASSERT_TRUE(codex) << codex.error().message();
  EXPECT_EQ(codex->label, "Codex");
  EXPECT_EQ(read_file(fs::path(codex->home) / "auth.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(codex->home), 0700u);
  EXPECT_EQ(mode_of(fs::path(codex->home) / "auth.json"), 0600u);

  auto token = store->receive({.provider = "claude", .kind = "token", .label = "Codex", .payload = " to ken\n"}, true);
  ASSERT_TRUE(token);
  EXPECT_EQ(store->keys->get(token->id).value_or(""), "to ken");

  const std::string id16 = "AKIA" + std::string(12, 'B');
  auto keys = store->receive({.provider = "claude", .kind = "bedrock", .label = "B",
                              .payload = "{ \"secretAccessKey\" : \"s\", \"accessKeyId\": \"" + id16 + "\" }",
                              .bedrock = Bedrock{"us-east-1", "m", "keys", ""}},
                             false);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(store->keys->get(keys->id).value_or(""), R"({"accessKeyId":")" + id16 + R"(","secretAccessKey":"s"})");

  auto gemini = store->receive({.provider = "gemini", .kind = "login", .label = "G",
                                .files = {{"oauth_creds.json", "{\"r\":1}"}, {"google_accounts.json", "{bad"},
                                          {"../evil", "x"}}},
                               false);
  ASSERT_TRUE(gemini);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(gemini->home) / ".gemini"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"oauth_creds.json"});
}

TEST_F(ReceiveTest, ACursorCopyReplacesTheSignInOnlyWhenAsked) {
  const fs::path auth = home / ".config" / "cursor" / "auth.json";
  Bundle b{.provider = "cursor", .kind = "login", .label = "Cur",
           .payload = R"({"accessToken":"a2","refreshToken":"r2"})"};
  auto first = store->receive(b, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(store->receive(b, false).error().is(ErrReplacesLogin));
  auto again = store->receive(b, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);  // the default Cursor account is reused
  EXPECT_EQ(store->list().size(), 1u);

  auto held = store->try_sign_in_lock("cursor");
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ(refusal(b, true), "Cursor is signing in on this computer. Finish or stop that sign-in, then copy it again.");
}

TEST_F(ReceiveTest, AKeyThatCannotBeKeptLeavesNoAccount) {
  auto s = Store::open(tmp.path() / "data2", {.user_home = home.string(), .os_name = "linux"});
  auto held = try_lock(tmp.path() / "data2" / "api-keys.json");  // the key file stays locked
  ASSERT_TRUE(held && held->has_value());
  auto r = s->receive({.provider = "codex", .kind = "apikey", .label = "K", .payload = "sk"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBusy));
  EXPECT_TRUE(s->all().empty());
}

}  // namespace
}  // namespace tolvo::accounts
