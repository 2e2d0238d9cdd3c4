#include "internal/relay/pairbox.hpp"

#include <gtest/gtest.h>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/testing/phone.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::relay {
namespace {

const std::string kPairing(32, 'e');

TEST(Pairbox, Checks) {
  const std::string id_msg = "relay: pairing id must be 32 lower-case hex digits";
  const std::string fit_msg = "relay: the box does not fit the mailbox";
  const std::string b64_msg = "relay: the box is not base64";
  const std::string ok_box = crypto::base64_encode("x");  // 4 characters, one byte
  struct Case {
    std::string pairing, sealed, err;
  } cases[] = {
      {kPairing, ok_box, ""},
      {std::string(31, 'e') + "E", ok_box, id_msg},
      {std::string(31, 'e'), ok_box, id_msg},
      {std::string(33, 'e'), ok_box, id_msg},
      {kPairing, "", fit_msg},
      {kPairing, "QUJD" "QUJ", fit_msg},
      {kPairing, std::string(8196, 'A'), fit_msg},
      {kPairing, "-_-_", b64_msg},
      {kPairing, "QUI", fit_msg},
      {kPairing, "QR==", b64_msg},  // spare bits set
      {kPairing, "QQ", fit_msg},
  };
  for (const auto& c : cases) {
    auto f = pairbox_frame(c.pairing, c.sealed);
    if (c.err.empty()) {
      ASSERT_TRUE(f) << c.pairing << " " << c.sealed;
      EXPECT_EQ(f->dump(), "{\"pairing\":\"" + kPairing + "\",\"sealed\":\"" + ok_box + "\",\"t\":\"pairbox\"}");
    } else {
      ASSERT_FALSE(f) << c.pairing << " " << c.sealed;
      EXPECT_EQ(f.error().message(), c.err);
    }
  }
}

// The largest box the browser can be sent fits the mailbox exactly and opens on the far side.
TEST(Pairbox, LargestBoxFitsAndOpens) {
  const std::string browser_priv(32, '\x07');
  auto to = e2e::parse_public(e2e_phone::public_of(browser_priv));
  ASSERT_TRUE(to);
  const std::string data(e2e::kMaxBoxPlain, 'd');
  auto box = e2e::seal_to(*to, data);
  ASSERT_TRUE(box);
  std::string text = crypto::base64_encode(*box);
  EXPECT_EQ(text.size(), kMaxPairbox);
  auto frame = pairbox_frame(kPairing, text);
  ASSERT_TRUE(frame);
  auto back = crypto::base64_decode((*frame)["sealed"].get<std::string>());
  ASSERT_TRUE(back);
  EXPECT_EQ(e2e_phone::open_pairbox(browser_priv, *back), data);
}

TEST(Pairbox, SendsAfterTheFlushAndOnlyWhileUp) {
  std::vector<std::string> order;
  bool up = false;
  Status flushed;
  PairboxWay way{.up = [&] { return up; },
                 .flush = [&]() -> Status {
                   order.push_back("flush");
                   return flushed;
                 },
                 .send = [&](const nlohmann::json& f) -> Status {
                   order.push_back(f["t"].get<std::string>());
                   return {};
                 }};
  const std::string box = crypto::base64_encode("box");
  auto down = send_pairbox(kPairing, box, way);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrNotUp));
  EXPECT_TRUE(order.empty());

  up = true;
  // The checks come first, so a bad box writes nothing even while up.
  EXPECT_FALSE(send_pairbox("nope", box, way));
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(send_pairbox(kPairing, box, way));
  EXPECT_EQ(order, (std::vector<std::string>{"flush", "pairbox"}));

  flushed = fail("write: closed");
  order.clear();
  auto broken = send_pairbox(kPairing, box, way);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "write: closed");
  EXPECT_EQ(order, std::vector<std::string>{"flush"});
}

}  // namespace
}  // namespace tolvo::relay
