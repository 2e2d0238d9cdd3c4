// Joining by invite on a running bridge. The join channel is stood in for by loopback calls
// carrying exactly what the relay agent replays: the channel secret and the three join
// headers, never an Authorization header.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/e2e/e2e.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '7');

struct Phone {
  std::string key;   // standard base64 of its X25519 public key
  std::string code;  // the join's code both ends derived
};

net::Headers join_headers(const std::string& hash, const Phone& p) {
  return test::join_headers(kSecret, hash, p.key, p.code);
}

Phone phone(char seed, std::string code = "4821") { return {crypto::base64_encode(std::string(32, seed)), code}; }

nlohmann::json body_of(const net::ClientResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class Joins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret}});
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = std::move(*started);
    auto k = pair::Keeper::load(bridge_->dir(), "");
    ASSERT_TRUE(k) << k.error().message();
    keeper_ = *k;
    keeper_->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
      auto psk = TRY(e2e::invite_psk(secret, id));
      return std::string(psk.begin(), psk.end());
    });
    auto owner = keeper_->device_store().add_device("Owner phone", "owner");
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = owner->token;
  }

  // A new invite's id and hash.
  std::pair<std::string, std::string> invite(const std::string& kind) {
    auto minted = keeper_->invite_store().mint_invite({.name = "Kim", .role = "member", .kind = kind, .guest = std::nullopt}, std::string(32, 'm'));
    EXPECT_TRUE(minted) << minted.error().message();
    if (!minted) return {};
    return {minted->info.id, minted->link.hash()};
  }

  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& hash,
                           const Phone& p, std::string body = {}) {
    auto r = bridge_->call(method, path, std::move(body), join_headers(hash, p));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
  net::ClientResponse ask(const std::string& hash, const Phone& p) {
    return call("POST", "/api/join", hash, p, R"({"platform":"ios"})");
  }

  net::ClientResponse owner_call(const std::string& method, const std::string& path, std::string body = {}) {
    auto r = bridge_->call(method, path, std::move(body), channel_headers(kSecret, owner_));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
  int me(const std::string& token) {
    auto r = bridge_->get("/api/me", channel_headers(kSecret, token));
    return r ? r->status : 0;
  }

  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<pair::Keeper> keeper_;
  std::string owner_;
};

TEST_F(Joins, QrInviteAdmitsAtOnceAndOnlyItsPhone) {
  auto [id, hash] = invite("qr");
  Phone kim = phone('a');
  auto fresh = call("GET", "/api/join", hash, kim);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(body_of(fresh)["status"], "new");
  EXPECT_TRUE(body_of(fresh)["expires"].get<std::string>().ends_with("Z"));

  auto in = ask(hash, kim);
  ASSERT_EQ(in.status, 200) << in.body;
  auto j = body_of(in);
  EXPECT_EQ(j["status"], "approved");
  EXPECT_EQ(j["owner"], "Owner phone");
  EXPECT_EQ(in.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(me(j["key"]), 200);

  auto other = ask(hash, phone('b'));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.headers.value("X-Pelk-Error"), "invite_used");
}

TEST_F(Joins, OwnerApprovesFromAPhoneAndTheWaitingPollWakes) {
  auto [id, hash] = invite("link");
  Phone kim = phone('c');
  auto asked = ask(hash, kim);
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(body_of(asked)["status"], "waiting");

  auto list = body_of(owner_call("GET", "/api/joins"));
  ASSERT_EQ(list["joins"].size(), 1u) << list;
  std::string fp = list["joins"][0]["fp"];
  EXPECT_EQ(list["joins"][0]["code"], "4821");

  auto stale = owner_call("POST", "/api/joins/" + id + "/approve", R"({"code":"1111","fp":")" + fp + R"("})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.headers.value("X-Pelk-Error"), "join_changed");

  auto waiting = std::async(std::launch::async, [&] { return call("GET", "/api/join?wait=1", hash, kim); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);  // no decision yet
  auto decided = std::chrono::steady_clock::now();
  auto ok = owner_call("POST", "/api/joins/" + id + "/approve", R"({"code":"4821","fp":")" + fp + R"("})");
  EXPECT_EQ(ok.status, 204) << ok.body;
  auto got = waiting.get();
  // Woken by the decision, well before the poll's own 25 s end; the time includes the approving
  // call, which a loaded machine slows.
  EXPECT_LT(std::chrono::steady_clock::now() - decided, testing::slack(5s));
  auto j = body_of(got);
  ASSERT_EQ(j["status"], "approved") << got.body;
  EXPECT_EQ(me(j["key"]), 200);

  auto again = owner_call("POST", "/api/joins/" + id + "/approve", R"({"code":"4821","fp":")" + fp + R"("})");
  EXPECT_EQ(again.status, 404);
}

TEST_F(Joins, DeclineAndRefusedDecisions) {
  auto [id, hash] = invite("link");
  Phone kim = phone('d');
  ASSERT_EQ(ask(hash, kim).status, 200);
  std::string fp = pair::key_print(kim.key);

  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/api/joins/ABCDEF0123456789/deny", R"({"code":"4821","fp":")" + fp + R"("})", 404},
      {"/api/joins/" + id + "/deny", R"({"code":"4821","fp":"ABCDEF0123456789"})", 400},
      {"/api/joins/" + id + "/deny", "", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_call("POST", c.path, c.body).status, c.status) << c.path << c.body;
  auto member = keeper_->device_store().add_device("Member phone", "member");
  ASSERT_TRUE(member);
  auto by_member = bridge_->call("POST", "/api/joins/" + id + "/deny", R"({"code":"4821","fp":")" + fp + R"("})",
                                 channel_headers(kSecret, member->token));
  ASSERT_TRUE(by_member);
  EXPECT_EQ(by_member->status, 403);

  EXPECT_EQ(owner_call("POST", "/api/joins/" + id + "/deny", R"({"code":"4821","fp":")" + fp + R"("})").status, 204);
  auto post = ask(hash, kim);
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.headers.value("X-Pelk-Error"), "join_denied");
  auto look = call("GET", "/api/join", hash, kim);
  EXPECT_EQ(look.status, 200);
  EXPECT_EQ(body_of(look)["status"], "denied");
}

TEST_F(Joins, RefusesWhatIsNoJoinCall) {
  auto [id, hash] = invite("qr");
  Phone kim = phone('e');
  auto no_secret = join_headers(hash, kim);
  no_secret.set("X-Pelk-Channel", std::string(64, '8'));
  auto upper = join_headers(std::string(64, 'A'), kim);
  auto short_code = join_headers(hash, phone('e', "123"));
  for (const auto& h : {no_secret, upper, short_code}) {
    auto r = bridge_->call("POST", "/api/join", R"({"platform":"ios"})", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  EXPECT_EQ(call("POST", "/api/join", hash, kim, R"({"platform":"android"})").status, 400);
  EXPECT_EQ(body_of(call("POST", "/api/join", hash, kim, ""))["message"], "bad body");
}

// The token is handed out once: the phone it was for asks again and is refused, and the device
// its first answer named stays.
TEST_F(Joins, RepeatedAskKeepsTheFirstDevice) {
  auto [id, hash] = invite("qr");
  Phone kim = phone('f');
  auto first = body_of(ask(hash, kim));
  ASSERT_EQ(first["status"], "approved");
  // The bound phone may still reopen its join channel; no other phone may.
  keeper_->reload();
  EXPECT_TRUE(keeper_->invite_store().join_psk(hash));
  EXPECT_TRUE(keeper_->invite_store().count_join(hash, kim.key).ok);
  EXPECT_FALSE(keeper_->invite_store().count_join(hash, phone('g').key).ok);

  for (const auto& again : {call("GET", "/api/join", hash, kim), ask(hash, kim), call("GET", "/api/join", hash, phone('g'))}) {
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.headers.value("X-Pelk-Error"), "invite_used");
  }
  EXPECT_EQ(me(first["key"]), 200);
  keeper_->reload();
  EXPECT_EQ(keeper_->device_store().list().size(), 2u);  // the owner and the one joined phone
}

TEST(JoinBook, HeldTokensAreBoundedAndHandedOutOnce) {
  httpapi::JoinBook book;
  auto hash = [](size_t i) { return std::to_string(i); };
  for (size_t i = 0; i < httpapi::kJoinBookMost; ++i) book.hold(hash(i), "t" + hash(i));
  auto t = book.take(hash(1));
  EXPECT_EQ(t.token, "t1");
  EXPECT_TRUE(book.take(hash(1)).known);
  EXPECT_TRUE(book.take(hash(1)).token.empty());
  book.hold(hash(1000), "new");  // still under the bound after the take
  book.hold(hash(1001), "over");
  auto dropped = book.take(hash(2));
  EXPECT_TRUE(dropped.token.empty());
  EXPECT_FALSE(dropped.known);  // never handed out: its phone is readmitted
  EXPECT_EQ(book.take(hash(1001)).token, "over");
}

TEST(JoinBook, AsksAreThrottledPerInvite) {
  httpapi::JoinBook book;
  auto t0 = httpapi::Time{} + std::chrono::hours(1000);
  auto first = book.ask("i", "1111|k", t0);
  EXPECT_TRUE(first.push && first.dialog);
  auto same = book.ask("i", "1111|k", t0 + 1s);
  EXPECT_FALSE(same.push || same.dialog || same.later.count());
  auto changed = book.ask("i", "2222|k", t0 + 10s);
  EXPECT_FALSE(changed.push || changed.dialog);
  EXPECT_EQ(changed.later, std::chrono::nanoseconds(20s));
  EXPECT_EQ(book.ask("i", "3333|k", t0 + 11s).later.count(), 0);  // one retry is scheduled
  book.fired("i");
  auto late = book.ask("i", "3333|k", t0 + 30s);
  EXPECT_TRUE(late.push);
  EXPECT_FALSE(late.dialog);  // the first dialog is still up
  book.dialog_done("i");
  EXPECT_TRUE(book.ask("i", "4444|k", t0 + 60s).dialog);
}

TEST(JoinBook, WaitersWakeOnMoveAndOnTheClearOut) {
  httpapi::JoinBook book;
  Context first = book.wait("h0");
  book.moved("h0");
  EXPECT_TRUE(first.done());
  Context next = book.wait("h0");
  EXPECT_FALSE(next.done());
  for (size_t i = 1; i < httpapi::kJoinBookMost; ++i) std::ignore = book.wait("h" + std::to_string(i));
  std::ignore = book.wait("over");
  EXPECT_TRUE(next.done());
}

}  // namespace
}  // namespace tolvo::test
