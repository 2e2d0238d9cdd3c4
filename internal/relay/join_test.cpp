#include "internal/relay/join.hpp"

#include <gtest/gtest.h>

#include "internal/e2e/testing/phone.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::relay {
namespace {

using namespace std::chrono_literals;

const std::string kHash(64, 'c');
const std::string kMacPriv(32, '\x11');

e2e::PrivateKey mac_key() {
  e2e::PrivateKey k;
  std::copy(kMacPriv.begin(), kMacPriv.end(), k.bytes.begin());
  return k;
}

// The keeper's side, counting what the relay agent reports.
struct Keeper {
  std::optional<std::string> psk = e2e_phone::invite_psk(std::string(32, 's'), std::string(16, 'i'));
  bool shook_ok = true;
  std::atomic<int> failed{0};
  std::vector<std::string> shook;
  JoinHooks hooks() {
    return {.join_psk = [this](const std::string& h) { return h == kHash ? psk : std::nullopt; },
            .join_failed = [this](const std::string& h) { failed += h == kHash; },
            .join_shook = [this](const std::string& h, const std::string& key) {
              shook.push_back(h + " " + key);
              return shook_ok;
            }};
  }
};

std::string hello_of(e2e_phone::Phone& phone) { return phone.join_hello(std::string(32, '\x33'), std::string(32, '\x44')); }

// A phone that joined with the invite's secret, and the Mac's side of it.
struct Joining {
  Keeper keeper;
  JoinHooks hooks = keeper.hooks();
  e2e_phone::Phone phone{std::string(32, '\x22')};
  JoinChannel join{kHash};
  std::optional<JoinAccepted> accepted = accept_join(mac_key(), hooks, join, hello_of(phone));
};

TEST(AcceptJoin, RefusalsAndWhichOnesCount) {
  e2e_phone::Phone phone(std::string(32, '\x22'));
  const std::string hello = hello_of(phone);
  struct Case {
    std::string name;
    bool with_key;
    std::function<void(Keeper&, JoinHooks&)> setup;
    std::string hello;
    int counted;
  } cases[] = {
      {"no Mac key", false, [](Keeper&, JoinHooks&) {}, hello, 0},
      {"no psk hook", true, [](Keeper&, JoinHooks& h) { h.join_psk = nullptr; }, hello, 0},
      {"invite not live", true, [](Keeper& k, JoinHooks&) { k.psk.reset(); }, hello, 0},
      {"short hello", true, [](Keeper&, JoinHooks&) {}, hello.substr(0, 98), 1},
      {"long hello", true, [](Keeper&, JoinHooks&) {}, hello + "x", 1},
      {"kind 1", true, [](Keeper&, JoinHooks&) {}, hello.substr(0, 2) + "\x01" + hello.substr(3), 1},
      {"zero phone key", true, [](Keeper&, JoinHooks&) {}, hello.substr(0, 3) + std::string(32, '\0') + hello.substr(35), 1},
      {"stored psk not 32 bytes", true, [](Keeper& k, JoinHooks&) { k.psk = std::string(31, 'p'); }, hello, 1},
      {"keeper says no", true, [](Keeper& k, JoinHooks&) { k.shook_ok = false; }, hello, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper keeper;
    JoinHooks hooks = keeper.hooks();
    c.setup(keeper, hooks);
    JoinChannel join(kHash);
    auto mac = c.with_key ? std::optional(mac_key()) : std::nullopt;
    EXPECT_FALSE(accept_join(mac, hooks, join, c.hello));
    EXPECT_EQ(keeper.failed, c.counted);
    EXPECT_TRUE(join.key().empty());
  }
}

TEST(AcceptJoin, OpensForThePhoneWithTheInvite) {
  Joining j;
  auto& [keeper, hooks, phone, join, accepted] = j;
  ASSERT_TRUE(accepted);
  auto channel = phone.finish(e2e_phone::public_of(kMacPriv), accepted->reply, *keeper.psk);
  ASSERT_TRUE(channel);
  const std::string key = crypto::base64_encode(phone.pub, crypto::B64::Std);
  EXPECT_EQ(join.key(), key);
  EXPECT_EQ(join.key().size(), 44u);
  EXPECT_EQ(join.code(), channel->code);
  EXPECT_EQ(keeper.shook, std::vector<std::string>{kHash + " " + key});

  // The first frame that opens proves the invite; a bad one after it ends the channel uncounted.
  auto first = accepted->session.open(channel->seal("{}"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(join_opened(&join, true, hooks));
  EXPECT_EQ(join.state(), JoinChannel::kOpened);
  EXPECT_FALSE(join_opened(&join, false, hooks));
  EXPECT_EQ(keeper.failed, 0);
  EXPECT_FALSE(join.settle_failed(hooks));

  // Without join state the flag passes through.
  EXPECT_TRUE(join_opened(nullptr, true, hooks));
  EXPECT_FALSE(join_opened(nullptr, false, hooks));
}

TEST(AcceptJoin, WrongInviteSecretFailsAtTheFirstFrame) {
  Joining j;
  auto& [keeper, hooks, phone, join, accepted] = j;
  ASSERT_TRUE(accepted);
  // The phone's own keys from another secret: the reply does not check out for it either.
  const std::string wrong = e2e_phone::invite_psk(std::string(32, 'x'), std::string(16, 'i'));
  EXPECT_FALSE(phone.finish(e2e_phone::public_of(kMacPriv), accepted->reply, wrong));
  e2e_phone::Channel other;
  other.p2m = other.m2p = std::string(32, 'k');
  EXPECT_FALSE(accepted->session.open(other.seal("{}")));
  EXPECT_FALSE(join_opened(&join, false, hooks));
  EXPECT_FALSE(join_opened(&join, false, hooks));
  EXPECT_EQ(keeper.failed, 1);
  EXPECT_EQ(join.state(), JoinChannel::kFailed);
}

TEST(JoinChannel, MarksReplaceThePhonesHeaders) {
  Joining j;
  auto& [keeper, hooks, phone, join, accepted] = j;
  ASSERT_TRUE(accepted);
  net::Headers h;
  h.set("Authorization", "Bearer stolen");
  h.set("X-Pelk-Join", std::string(64, 'f'));
  h.set("X-Pelk-Join-Code", "0000");
  h.set("Accept", "application/json");
  join.mark(h);
  EXPECT_FALSE(h.has("Authorization"));
  EXPECT_EQ(h.values("X-Pelk-Join"), std::vector<std::string>{kHash});
  EXPECT_EQ(h.value("X-Pelk-Join-Key"), join.key());
  EXPECT_EQ(h.values("X-Pelk-Join-Code"), std::vector<std::string>{join.code()});
  EXPECT_EQ(h.value("Accept"), "application/json");
}

TEST(JoinWatch, CountsOnceWhenNothingOpensInTime) {
  Keeper keeper;
  auto hooks = keeper.hooks();
  {
    JoinChannel join(kHash);
    std::atomic<int> cancelled{0};
    JoinWatch watch(&join, hooks, [&] { ++cancelled; }, 50ms);
    ASSERT_TRUE(testing::wait_until([&] { return cancelled == 1; }, 5s));
    EXPECT_EQ(keeper.failed, 1);
    // A frame after the watch fired does not keep the channel, nor count again.
    EXPECT_FALSE(join_opened(&join, true, hooks));
    EXPECT_EQ(keeper.failed, 1);
  }
  {
    // A channel that ends first (the phone went away) counts nothing.
    JoinChannel join(kHash);
    std::atomic<int> cancelled{0};
    JoinWatch watch(&join, hooks, [&] { ++cancelled; }, 200ms);
    watch.stop();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(keeper.failed, 1);
  }
  {
    // Opened in time: the watch finds the join settled and cancels nothing.
    JoinChannel join(kHash);
    std::atomic<int> cancelled{0};
    JoinWatch watch(&join, hooks, [&] { ++cancelled; }, 50ms);
    EXPECT_TRUE(join_opened(&join, true, hooks));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(keeper.failed, 1);
  }
}

TEST(InviteSync, SendsValidHashesOncePerConnection) {
  std::vector<std::string> hashes;
  hashes.push_back(std::string(63, 'a'));
  hashes.push_back(std::string(63, 'a') + "A");
  for (int i = 0; i < 70; ++i) hashes.push_back(fmt::format("{:064x}", i));
  std::vector<nlohmann::json> written;
  bool broken = false;
  SendFrame send = [&](const nlohmann::json& f) -> Status {
    if (broken) return fail("write: broken pipe");
    written.push_back(f);
    return {};
  };
  InviteSync sync;
  ASSERT_TRUE(sync.sync([&] { return hashes; }, send));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["t"], "invites");
  ASSERT_EQ(written[0]["ids"].size(), kMaxInviteIds);
  EXPECT_EQ(written[0]["ids"][0], fmt::format("{:064x}", 0));
  EXPECT_EQ(written[0]["ids"][63], fmt::format("{:064x}", 63));
  ASSERT_TRUE(sync.sync([&] { return hashes; }, send));
  EXPECT_EQ(written.size(), 1u);

  // A failed write is not remembered as sent.
  broken = true;
  EXPECT_FALSE(sync.sync([] { return std::vector<std::string>{}; }, send));
  broken = false;
  ASSERT_TRUE(sync.sync([] { return std::vector<std::string>{}; }, send));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].dump(), "{\"ids\":[],\"t\":\"invites\"}");

  sync.restart();
  ASSERT_TRUE(sync.sync([] { return std::vector<std::string>{}; }, send));
  EXPECT_EQ(written.size(), 3u);
  // No hook: nothing to say.
  ASSERT_TRUE(sync.sync({}, send));
  EXPECT_EQ(written.size(), 3u);
}

}  // namespace
}  // namespace tolvo::relay
