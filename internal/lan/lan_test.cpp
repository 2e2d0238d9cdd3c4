#include "internal/lan/lan.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

using namespace tolvo;
using boost::asio::ip::make_address;

namespace {
lan::Nic nic(std::string name, bool up, std::vector<std::string> ips) {
  lan::Nic n{std::move(name), up, {}};
  for (auto& s : ips) n.ips.push_back(make_address(s));
  return n;
}
}  // namespace

TEST(Pick, Rules) {
  struct Case {
    std::string what;
    std::vector<lan::Nic> nics;
    std::string want;  // "" means the no-address failure
  } cases[] = {
      {"en0 wins over an earlier interface",
       {nic("lo0", true, {"127.0.0.1"}), nic("en1", true, {"192.168.1.20"}), nic("en0", true, {"192.168.1.10"})},
       "192.168.1.10"},
      {"a down en0 does not count",
       {nic("en1", true, {"10.0.0.5"}), nic("en0", false, {"10.0.0.4"})},
       "10.0.0.5"},
      {"only IPv6 and loopback",
       {nic("lo0", true, {"127.0.0.1", "::1"}), nic("en0", true, {"fe80::1", "fd00::2"}), nic("en1", false, {"10.1.1.1"})},
       ""},
      {"link-local IPv4 is kept", {nic("en3", true, {"169.254.3.4"})}, "169.254.3.4"},
      {"IPv4-mapped IPv6 counts as IPv4", {nic("eth0", true, {"fe80::1", "::ffff:10.2.3.4"})}, "10.2.3.4"},
      {"mapped loopback is loopback", {nic("eth0", true, {"::ffff:127.0.0.2"})}, ""},
      {"first usable address of en0, not its loopback", {nic("en0", true, {"127.0.0.5", "192.168.0.7", "192.168.0.8"})}, "192.168.0.7"},
      {"nothing at all", {}, ""},
  };
  for (auto& c : cases) {
    auto got = lan::pick(c.nics);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().is(lan::ErrNoAddress)) << c.what;
      EXPECT_EQ(got.error().message(), "no LAN address; pass --lan-ip");
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// Every interface of the system takes part, whatever its name: loopback, bridges and
// tunnels are ruled out by their addresses and flags, never by their names.
TEST(Interfaces, SystemListIsUnfiltered) {
  auto nics = lan::interfaces();
  ASSERT_TRUE(nics) << nics.error().message();
  bool loopback = false;
  for (auto& n : *nics)
    for (auto& a : n.ips) loopback = loopback || (a.is_v4() && a.to_v4() == boost::asio::ip::address_v4::loopback());
  EXPECT_TRUE(loopback) << "the loopback interface is listed with 127.0.0.1";
  auto want = lan::pick(*nics), got = lan::ipv4();
  ASSERT_EQ(bool(want), bool(got));
  if (got) {
    EXPECT_EQ(*got, *want);
  }
}

TEST(IPv4, SystemListGivesDottedAddressOrTheFailure) {
  auto got = lan::ipv4();
  if (!got) {
    EXPECT_TRUE(got.error().is(lan::ErrNoAddress)) << got.error().message();
    return;
  }
  auto a = make_address(*got);
  EXPECT_TRUE(a.is_v4());
  EXPECT_FALSE(a.is_loopback());
}

// The loopback interface is on every machine the tests run on: its address comes with its
// index, flags and prefix, and the per-interface view is built from the same read.
TEST(Addresses, LoopbackEntry) {
  auto all = lan::addresses();
  ASSERT_TRUE(all) << all.error().message();
  const lan::Address* lo = nullptr;
  for (const auto& a : *all) {
    if (a.ip && a.ip->is_v4() && a.ip->to_v4().to_uint() == 0x7F000001) lo = &a;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_GT(lo->index, 0u);
  // Indexes come from the link entries where there are some: each must still be its name's.
  for (const auto& a : *all) EXPECT_EQ(a.index, ::if_nametoindex(a.name.c_str())) << a.name;
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_EQ(lo->prefix, 8);
  auto nics = lan::interfaces();
  ASSERT_TRUE(nics);
  bool listed = false;
  for (const auto& n : *nics) {
    if (n.name == lo->name) listed = n.up && !n.ips.empty();
  }
  EXPECT_TRUE(listed);
}
