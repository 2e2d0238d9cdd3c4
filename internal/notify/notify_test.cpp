#include "internal/notify/notify.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"

namespace tolvo::notify {
namespace {

using namespace std::chrono_literals;

const std::string kKey(32, '\x42');

Random fixed(std::string bytes) {
  return [bytes](std::span<uint8_t> out) -> Status {
    if (out.size() > bytes.size()) return fail("random: short read");
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return {};
  };
}

// Opens a sealed push as the phone does, on OpenSSL alone.
std::optional<std::string> open_sealed(std::string_view key, std::string_view sealed_b64) {
  auto raw = crypto::base64_decode(sealed_b64, crypto::B64::Std);
  if (!raw || raw->size() < 28) return std::nullopt;
  std::string nonce = raw->substr(0, 12), tag = raw->substr(raw->size() - 16), ct = raw->substr(12, raw->size() - 28);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int n = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(ct.data()), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

TEST(Seal, KnownAnswerOpensWithThePhonesKey) {
  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  auto sealed = seal(kKey, "{\"title\":\"hi\"}", fixed(nonce));
  ASSERT_TRUE(sealed);
  // Worked out apart from this code, with another AES-GCM implementation.
  EXPECT_EQ(*sealed, "AQIDBAUGBwgJCgsMzthSJTkfLCG2+NmhaPQmH1RQmPQiGj9ZLfjAG/tD");
  auto raw = crypto::base64_decode(*sealed, crypto::B64::Std);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 14u + 16u);
  EXPECT_EQ(raw->substr(0, 12), nonce);
  EXPECT_EQ(open_sealed(kKey, *sealed), "{\"title\":\"hi\"}");
  EXPECT_FALSE(open_sealed(std::string(32, '\x43'), *sealed));

  auto a = seal(kKey, "same"), b = seal(kKey, "same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (size_t len : {0, 31, 33}) {
    auto bad = seal(std::string(len, 'k'), "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "notify: key must be 32 bytes");
  }
  EXPECT_FALSE(seal(kKey, "x", fixed("short")));
}

Row row(int flags, std::string prompt = "") {
  Row r;
  r.id = "acp-1";
  r.name = "Fix the build";
  r.flags = flags;
  r.prompt_id = std::move(prompt);
  return r;
}

std::vector<std::string> kinds(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.kind);
  return out;
}

TEST(Events, FromAChangeOfOneRow) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<Row> prev;
    Row cur;
    V want;
  } cases[] = {
      {"first seen", std::nullopt, row(kFlagNeeds, "p1"), {}},
      {"asks", row(kFlagWorking), row(kFlagWorking | kFlagNeeds), {"needs"}},
      {"new prompt", row(kFlagNeeds, "p1"), row(kFlagNeeds, "p2"), {"needs"}},
      {"same prompt", row(kFlagNeeds, "p1"), row(kFlagNeeds, "p1"), {}},
      {"still asking by flag", row(kFlagNeeds, "p1"), row(kFlagNeeds), {}},
      {"done with a new ask", row(kFlagWorking), row(kFlagDone, "p1"), {"needs", "done"}},
      {"failed, not done", row(kFlagWorking), row(kFlagDone | kFlagFailed), {"failed"}},
      {"still failed", row(kFlagFailed), row(kFlagFailed | kFlagDone), {}},
      {"done without working", row(0), row(kFlagDone), {}},
      {"stopped without done", row(kFlagWorking), row(0), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(events(c.prev, c.cur)), c.want) << c.name;
}

Phone phone(bool decides, bool action, std::string key = kKey) {
  return {.token = decides ? "tok-decides" : "tok-action", .env = "sandbox", .key = std::move(key),
          .decides = decides, .action = action};
}

struct Pusher {
  std::chrono::steady_clock::time_point now{};
  bool here = false;
  Notifier n;
  Pusher() {
    n.computer_id = "c0";
    n.clock = [this] { return now; };
    n.present = [this] { return here; };
  }
  size_t count(std::string kind, Row r, const std::vector<Phone>& phones = {phone(true, true)}) {
    return n.pushes(Event{std::move(kind), std::move(r)}, phones).size();
  }
};

TEST(Rows, ReadLooselyFromTheHubsRow) {
  auto row = nlohmann::json::parse(R"({"id":"t1","name":"Fix","projectId":"p","branch":7,"flags":3.0,
    "prompt":{"question":"Run it?","id":"q1","options":[{"n":1,"label":"Yes","kind":"allow"},"bad",{"label":"No"}]}})");
  Row r = row_of(row);
  EXPECT_EQ(r.id, "t1");
  EXPECT_EQ(r.name, "Fix");
  EXPECT_EQ(r.project, "p");
  EXPECT_EQ(r.branch, "");  // of another type
  EXPECT_EQ(r.flags, kFlagWorking | kFlagNeeds);
  EXPECT_EQ(r.question, "Run it?");
  EXPECT_EQ(r.prompt_id, "q1");
  ASSERT_EQ(r.options.size(), 2u);
  EXPECT_EQ(r.options[0].n, 1);
  EXPECT_EQ(r.options[0].kind, "allow");
  EXPECT_EQ(r.options[1].n, 0);
  EXPECT_EQ(r.options[1].label, "No");
  EXPECT_EQ(row_of(nlohmann::json::array()).id, "");  // no object: an empty row, no throw
}

TEST(Pushes, SpacedAndNeverTheSameAskTwice) {
  Pusher p;
  EXPECT_EQ(p.count("needs", row(kFlagNeeds, "p1")), 1u);
  p.now += 29s;
  EXPECT_EQ(p.count("needs", row(kFlagNeeds, "p2")), 0u);
  // Another kind of the same thread has its own spacing.
  EXPECT_EQ(p.count("done", row(kFlagDone)), 1u);
  p.now += 1s;
  EXPECT_EQ(p.count("needs", row(kFlagNeeds, "p2")), 1u);
  p.now += 5h;
  EXPECT_EQ(p.count("needs", row(kFlagNeeds, "p2")), 0u);
  // Without a prompt id only the spacing holds.
  EXPECT_EQ(p.count("needs", row(kFlagNeeds)), 1u);

  // An event no phone took still counts.
  EXPECT_EQ(p.count("failed", row(kFlagFailed), {}), 0u);
  EXPECT_EQ(p.count("failed", row(kFlagFailed)), 0u);

  // Someone at the Mac: nothing, and nothing recorded.
  Row other = row(kFlagDone);
  other.id = "acp-2";
  p.here = true;
  EXPECT_EQ(p.count("done", other), 0u);
  p.here = false;
  EXPECT_EQ(p.count("done", other), 1u);
}

TEST(Pushes, GoToThePhonesThatAskedForThem) {
  Pusher p;
  std::vector<Phone> phones = {phone(false, true), phone(true, false), phone(true, true, std::string(31, 'k')),
                               Phone{.token = "", .env = "sandbox", .key = kKey, .decides = true, .action = true}};
  auto needs = p.n.pushes(Event{"needs", row(kFlagNeeds, "p1")}, phones);
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].token, "tok-action");
  EXPECT_EQ(needs[0].env, "sandbox");
  EXPECT_EQ(needs[0].collapse, "acp-1");
  EXPECT_EQ(needs[0].category, "prompt");
  auto done = p.n.pushes(Event{"done", row(kFlagDone)}, phones);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].token, "tok-decides");
  EXPECT_EQ(done[0].category, "done");
  auto body = open_sealed(kKey, done[0].sealed);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"title\":\"Fix the build is done\",\"body\":\"\",\"computerId\":\"c0\",\"sessionId\":\"acp-1\"}");
}

TEST(Texts, TitlesBodiesAndKeys) {
  Notifier n;
  n.computer_id = "c0";
  Row r = row(kFlagNeeds, "p9");
  r.name = "  ";
  r.question = "Which file?\n  Pick one  \n \n";
  r.options = {{1, "Yes", "allow"}, {2, "No", "deny"}};
  EXPECT_EQ(n.text({"needs", r}),
            "{\"title\":\"A session needs you\",\"body\":\"Pick one\",\"computerId\":\"c0\",\"sessionId\":\"acp-1\","
            "\"promptId\":\"p9\",\"options\":[{\"n\":1,\"label\":\"Yes\",\"kind\":\"allow\"},"
            "{\"n\":2,\"label\":\"No\",\"kind\":\"deny\"}]}");
  Row plain = row(kFlagNeeds);
  EXPECT_EQ(nlohmann::json::parse(n.text({"needs", plain}))["body"], "Waiting for your answer.");
  EXPECT_FALSE(nlohmann::json::parse(n.text({"needs", plain})).contains("promptId"));

  struct Case {
    std::string project, branch, body;
  } lines[] = {{"", "main", "main"}, {"tolvo", "", "tolvo"}, {"tolvo", "main", "tolvo \xC2\xB7 main"}, {"", "", ""}};
  for (const auto& c : lines) {
    Row d = row(kFlagFailed);
    d.project = c.project;
    d.branch = c.branch;
    auto doc = nlohmann::json::parse(n.text({"failed", d}));
    EXPECT_EQ(doc["title"], "Fix the build failed");
    EXPECT_EQ(doc["body"], c.body);
  }

  // The current id wins when there is one.
  n.id = [] { return std::string("c1"); };
  EXPECT_EQ(nlohmann::json::parse(n.text({"done", row(kFlagDone)}))["computerId"], "c1");
  n.id = [] { return std::string(); };
  EXPECT_EQ(nlohmann::json::parse(n.text({"done", row(kFlagDone)}))["computerId"], "c0");
}

TEST(Single, TestJoinAndNotice) {
  Notifier n;
  n.computer_id = "c0";
  n.present = [] { return true; };  // not asked
  Phone to = phone(false, false);
  struct Case {
    Result<Push> push;
    std::string title, body, collapse, category;
  } cases[] = {
      {n.test(to, "  Studio  "), "Test from Studio", "Notifications from this Mac reach this phone.", "test", "done"},
      {n.test(to, " "), "Test from this Mac", "Notifications from this Mac reach this phone.", "test", "done"},
      {n.join(to, "Ann wants to join", "join-1"), "Join request", "Ann wants to join", "join-1", "join"},
      {n.notice(to, "New owner", "Pad is now an owner", "owner-2"), "New owner", "Pad is now an owner", "owner-2", "done"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.push) << c.title;
    EXPECT_EQ(c.push->token, to.token);
    EXPECT_EQ(c.push->collapse, c.collapse);
    EXPECT_EQ(c.push->category, c.category);
    auto body = open_sealed(kKey, c.push->sealed);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, nlohmann::ordered_json({{"title", c.title}, {"body", c.body}, {"computerId", "c0"}, {"sessionId", ""}})
                         .dump());
  }
  auto bad = n.test(phone(false, false, "short"), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "notify: key must be 32 bytes");
}

TEST(Frames, PushActivityAndPushGone) {
  Push p{.token = "ab", .env = "production", .sealed = "c2Vh", .collapse = std::string(64, 'k'), .category = "done"};
  EXPECT_EQ(push_frame(p), "{\"t\":\"push\",\"token\":\"ab\",\"env\":\"production\",\"sealed\":\"c2Vh\",\"collapse\":\"" +
                               std::string(64, 'k') + "\",\"category\":\"done\"}");
  p.collapse = std::string(65, 'k');
  EXPECT_EQ(push_frame(p), "{\"t\":\"push\",\"token\":\"ab\",\"env\":\"production\",\"sealed\":\"c2Vh\",\"category\":\"done\"}");
  p.collapse.clear();
  p.category.clear();
  EXPECT_EQ(push_frame(p), "{\"t\":\"push\",\"token\":\"ab\",\"env\":\"production\",\"sealed\":\"c2Vh\",\"category\":\"\"}");

  EXPECT_EQ(activity_frame("at", "sandbox", {{"needs", 2}, {"idle", 5}}, "", 1700000000),
            "{\"t\":\"activity\",\"token\":\"at\",\"env\":\"sandbox\",\"state\":{\"needs\":2,\"working\":0,\"done\":0},"
            "\"stale\":1700000000}");
  EXPECT_EQ(activity_frame("at", "sandbox", {{"working", 1}, {"done", 3}}, "c0", 7),
            "{\"t\":\"activity\",\"token\":\"at\",\"env\":\"sandbox\",\"state\":{\"needs\":0,\"working\":1,\"done\":3},"
            "\"computerId\":\"c0\",\"stale\":7}");

  EXPECT_EQ(push_gone_token(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(push_gone_token(std::string(200, '0')), std::string(200, '0'));
  for (const std::string& bad : {std::string(31, 'a'), std::string(201, 'a'), std::string(31, 'a') + "A", std::string(32, 'g')})
    EXPECT_FALSE(push_gone_token(bad)) << bad;
}

}  // namespace
}  // namespace tolvo::notify
