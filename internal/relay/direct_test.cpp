#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/relay/test_rig.hpp"

namespace tolvo::relay::test {
namespace {

using fakephone::Phone;

// A direct link served on its own thread, with the phone's end of the socket.
struct Link {
  std::shared_ptr<Socket> phone_end;
  std::future<DirectEnd> end;
  std::atomic<int> replied{0}, proved{0};
  Phone phone{kPhonePriv};

  Link(Agent& a, const Context& ctx, const std::string& key_hash = hash_key("tok-A")) {
    auto [mac, ph] = memory_pair();
    phone_end = ph;
    end = std::async(std::launch::async, [&a, ctx, mac, key_hash, this] {
      return a.serve_direct(ctx, mac, key_hash, DirectHooks{[this] { replied++; }, [this] { proved++; }});
    });
  }
  void send(std::string_view b) { ASSERT_TRUE(phone_end->send(Context::background(), true, b)); }
  std::optional<std::string> read() {
    auto m = phone_end->read(Context::background().with_timeout(3s));
    if (!m) return std::nullopt;
    return m->data;
  }
  void shake() {
    send(phone.hello());
    auto reply = read();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(phone.finish(e2e_phone::public_of(kMacPriv), *reply));
  }
  // How the phone's end saw the link end: a close code, or 0 when it was dropped.
  int closed_with() {
    for (;;) {
      auto m = phone_end->read(Context::background().with_timeout(3s));
      if (!m) {
        const auto* c = close_of(m.error());
        return c ? c->code : 0;
      }
    }
  }
};

struct DirectRig {
  Rig rig;
  // Short waits for the tests of silent phones; long ones where a wait must not end a link.
  explicit DirectRig(std::chrono::milliseconds hello_wait = 300ms, std::chrono::milliseconds first_wait = 200ms) {
    rig.cfg.timing.hello_wait = hello_wait;
    rig.cfg.timing.direct_first_wait = first_wait;
    rig.make();
  }
  Agent& agent() { return *rig.agent; }
};

TEST(Direct, EndsByHowThePhoneBehaved) {
  DirectRig d;
  auto ctx = Context::background();
  {
    SCOPED_TRACE("silent: dropped after the hello wait, without a close frame");
    Link l(d.agent(), ctx);
    EXPECT_EQ(l.end.get(), DirectEnd::DirectDropped);
    EXPECT_EQ(l.closed_with(), 0);
  }
  {
    SCOPED_TRACE("silent after the handshake; a text message is no first frame");
    Link l(d.agent(), ctx);
    l.shake();
    ASSERT_TRUE(l.phone_end->send(ctx, false, "{\"t\":\"ping\"}"));
    EXPECT_EQ(l.end.get(), DirectEnd::DirectFailed);
    EXPECT_EQ(l.replied.load(), 1);
    EXPECT_EQ(l.proved.load(), 0);
  }
  {
    SCOPED_TRACE("a first frame that does not open");
    Link l(d.agent(), ctx);
    l.shake();
    l.send(std::string("Q1\x03", 3) + std::string(40, 'x'));
    EXPECT_EQ(l.end.get(), DirectEnd::DirectFailed);
  }
  {
    SCOPED_TRACE("a phone with no enrolled key");
    Link l(d.agent(), ctx, hash_key("tok-unknown"));
    l.send(l.phone.hello());
    EXPECT_EQ(l.end.get(), DirectEnd::DirectFailed);
    EXPECT_EQ(l.replied.load(), 0);
  }
  {
    SCOPED_TRACE("a message over 1 MiB");
    Link l(d.agent(), ctx);
    // The Mac may drop the link while so long a message is still being written.
    std::ignore = l.phone_end->send(ctx, true, std::string((1 << 20) + 1, 'x'));
    EXPECT_EQ(l.end.get(), DirectEnd::DirectDropped);
  }
}

TEST(Direct, APingProvesAndTheMacClosesNormally) {
  DirectRig d;
  Link l(d.agent(), Context::background());
  l.shake();
  l.send(l.phone.seal({{"t", "ping"}}));
  auto pong = l.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(l.phone.open(*pong)->dump(), "{\"t\":\"pong\"}");
  l.send(l.phone.seal(Phone::request(1, "GET", "/healthz")));
  std::map<int64_t, fakephone::Answer> answers;
  while (auto f = l.read()) {
    if (Phone::take(*l.phone.open(*f), answers)) break;
  }
  EXPECT_EQ(answers[1].status, 200);
  // After proof, even a frame that does not open ends the link as proved.
  l.send(std::string("Q1\x03", 3) + std::string(40, 'x'));
  EXPECT_EQ(l.end.get(), DirectEnd::DirectProved);
  EXPECT_EQ(l.proved.load(), 1);
  EXPECT_EQ(l.closed_with(), 1000);
}

TEST(Direct, ClosingTheDevicesLinks) {
  DirectRig d(10s, 10s);
  auto ctx = Context::background();
  {
    SCOPED_TRACE("before proof: closed here, both links of the device");
    Link a(d.agent(), ctx), b(d.agent(), ctx);
    a.shake();
    std::this_thread::sleep_for(20ms);
    d.agent().close_key(hash_key("tok-A"));
    EXPECT_EQ(a.end.get(), DirectEnd::DirectClosedHere);
    EXPECT_EQ(b.end.get(), DirectEnd::DirectClosedHere);
  }
  {
    SCOPED_TRACE("after proof: still proved");
    Link a(d.agent(), ctx);
    a.shake();
    a.send(a.phone.seal({{"t", "ping"}}));
    ASSERT_TRUE(a.read());
    d.agent().unlink(hash_key("tok-A"));
    EXPECT_EQ(a.end.get(), DirectEnd::DirectProved);
  }
  {
    SCOPED_TRACE("the caller's context ends");
    auto c = ctx.child();
    Link a(d.agent(), c);
    c.cancel();
    EXPECT_EQ(a.end.get(), DirectEnd::DirectClosedHere);
  }
}

}  // namespace
}  // namespace tolvo::relay::test
