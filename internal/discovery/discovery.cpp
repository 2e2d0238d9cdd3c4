#include "internal/discovery/discovery.hpp"

#include <net/if.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/e2e/labels.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::discovery {

namespace {

constexpr size_t kPadTo = 8;
constexpr size_t kPerString = 24;
constexpr size_t kMaxTXTString = 255;

Addr unmapped(const Addr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool private_v4(const boost::asio::ip::address_v4& v) {
  uint32_t u = v.to_uint();
  return (u >> 24) == 10 || (u >> 20) == ((172u << 4) | 1) || (u >> 16) == ((192u << 8) | 168);
}

// IPv4 before IPv6, then by the address bytes.
bool addr_less(const Addr& a, const Addr& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

Result<uint32_t> uniform(const e2e::Random& random, uint32_t n) {
  const uint64_t span = uint64_t{1} << 32;
  const uint64_t limit = span - ((span - 1) % n + 1);
  for (;;) {
    std::array<uint8_t, 4> b{};
    TRY_STATUS(random(b));
    uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    if (v < limit) return v % n;
  }
}

Status shuffle(std::vector<std::string>& v, const e2e::Random& random) {
  for (size_t i = v.size(); i-- > 1;) {
    uint32_t j = TRY(uniform(random, static_cast<uint32_t>(i + 1)));
    std::swap(v[i], v[j]);
  }
  return {};
}

std::vector<std::string> tags_for(const e2e::PrivateKey& mac, std::string_view computer_id,
                                  const std::vector<Grant>& grants, int64_t ep, Time now) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Grant& g : grants) {
    if (out.size() >= kMaxTags) break;
    if (!g.live(now)) continue;
    auto pub = e2e::parse_public_b64(g.e2e);
    if (!pub) continue;
    auto key = derive_key(mac, *pub, computer_id);
    if (!key) continue;
    auto t = tag(crypto::as_text(*key), ep);
    if (!t || !seen.insert(*t).second) continue;
    out.push_back(*t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Time until(const std::vector<Grant>& grants, int64_t ep, Time now) {
  Time u = epoch_start(ep + 1);
  for (const Grant& g : grants) {
    if (g.role != "guest" || !g.live(now)) continue;
    if (auto e = timefmt::narrow(g.ends); e && *e < u) u = *e;
  }
  return u;
}

std::vector<std::string> txt_strings(const std::vector<std::string>& tags) {
  std::vector<std::string> out{"v=2"};
  for (size_t i = 0; i < tags.size(); i += kPerString) {
    std::string s = fmt::format("t{}=", i / kPerString);
    for (size_t j = i; j < std::min(tags.size(), i + kPerString); ++j) s += (j > i ? "," : "") + tags[j];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool Iface::eligible() const { return (flags & IFF_UP) && !(flags & IFF_LOOPBACK) && !(flags & IFF_POINTOPOINT); }

bool Grant::live(Time now) const {
  if (trusted || e2e.empty()) return false;
  if (role == "owner" || role == "member") return true;
  if (role != "guest" || ends.unset()) return false;
  return timefmt::wide(now) < ends;
}

bool lan_v4(const Addr& a) {
  Addr u = unmapped(a);
  return u.is_v4() && private_v4(u.to_v4());
}

std::optional<Addr> lan_addr(const std::vector<Iface>& ifaces, const std::optional<Addr>& outbound) {
  std::vector<Iface> sorted = ifaces;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
  if (outbound && lan_v4(*outbound)) {
    Addr want = unmapped(*outbound);
    for (const Iface& i : sorted) {
      if (!i.eligible()) continue;
      for (const Addr& a : i.addrs) {
        if (unmapped(a) == want) return want;
      }
    }
  }
  for (const Iface& i : sorted) {
    if (!i.eligible()) continue;
    std::vector<Addr> addrs = i.addrs;
    std::sort(addrs.begin(), addrs.end(), addr_less);
    for (const Addr& a : addrs) {
      if (lan_v4(a)) return unmapped(a);
    }
  }
  return std::nullopt;
}

bool valid_computer_id(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<e2e::Bytes32> derive_key(const std::optional<e2e::PrivateKey>& mac, const std::optional<e2e::PublicKey>& phone,
                                std::string_view computer_id) {
  if (!valid_computer_id(computer_id)) return fail(ErrComputerID);
  if (!mac || !phone) return fail("discovery: an X25519 key is missing");
  auto shared = crypto::x25519(mac->bytes, phone->bytes);
  if (!shared) return fail(ErrLowOrder);
  e2e::Bytes32 out{};
  TRY_STATUS(crypto::hkdf_sha256(crypto::as_text(*shared), e2e::kFindLabel, computer_id, out));
  return out;
}

Result<std::string> tag(std::string_view key, int64_t ep) {
  if (ep < 0) return fail(ErrEpoch);
  if (key.size() != kKeyBytes) return fail("discovery: the key is not 32 bytes");
  auto mac = crypto::hmac_sha256(key, std::string(e2e::kTagsPrefix) + std::to_string(ep));
  return crypto::base64_encode(crypto::as_text(std::span(mac).first(kTagBytes)), crypto::B64::UrlRaw);
}

int64_t epoch(Time t) {
  int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s >= 0 ? s / kEpochSeconds : -((-s + kEpochSeconds - 1) / kEpochSeconds);
}

Time epoch_start(int64_t ep) { return Time(std::chrono::seconds(ep * kEpochSeconds)); }

Result<Announcement> plan(const std::optional<e2e::PrivateKey>& mac, std::string_view computer_id,
                          const std::vector<Grant>& grants, int port, const Addr& addr, Time now,
                          const e2e::Random& random) {
  if (!valid_computer_id(computer_id)) return fail(ErrComputerID);
  if (!mac) return fail("discovery: no Mac key");
  int64_t ep = epoch(now);
  // A mapped IPv6 address is not the one IPv4 address the record carries.
  if (ep < 0 || !addr.is_v4() || !private_v4(addr.to_v4()) || port < 1 || port > 65535) return fail(ErrNothing);
  std::vector<std::string> real = tags_for(*mac, computer_id, grants, ep, now);
  if (real.empty()) return fail(ErrNothing);

  std::vector<std::string> all = real;
  while (all.size() % kPadTo != 0) {
    std::array<uint8_t, kTagBytes> b{};
    TRY_STATUS(random(b));
    all.push_back(crypto::base64_encode(crypto::as_text(b), crypto::B64::UrlRaw));
  }
  TRY_STATUS(shuffle(all, random));
  std::array<uint8_t, 4> lb{};
  TRY_STATUS(random(lb));
  std::string label = crypto::hex_encode(crypto::as_text(lb));

  std::string joined;
  for (size_t i = 0; i < real.size(); ++i) joined += (i ? "," : "") + real[i];
  std::string dotted = addr.to_string();
  auto digest = crypto::sha256(fmt::format("{}|{}|{}|{}", ep, joined, port, dotted));

  Announcement a;
  a.service = std::string(kService);
  a.instance = "Tolvo " + label;
  a.host = "tolvo-" + label + ".local";
  a.port = port;
  a.addr = addr;
  a.txt = txt_strings(all);
  a.epoch = ep;
  a.until = until(grants, ep, now);
  a.key = crypto::hex_encode(crypto::as_text(std::span(digest).first(8)));
  return a;
}

Status Announcement::check() const {
  static const re2::RE2 kServiceRe(R"(^_[a-z0-9-]{1,15}\._tcp$)");
  static const re2::RE2 kInstanceRe(R"(^Tolvo ([0-9a-f]{8})$)");
  static const re2::RE2 kHostRe(R"(^tolvo-([0-9a-f]{8})\.local$)");
  static const re2::RE2 kTagsRe(R"(^t[0-9]=[A-Za-z0-9_-]{8}(,[A-Za-z0-9_-]{8})*$)");
  if (!re2::RE2::FullMatch(service, kServiceRe)) return failf("discovery: service \"{}\"", service);
  std::string inst_label, host_label;
  if (!re2::RE2::FullMatch(instance, kInstanceRe, &inst_label)) {
    return fail("discovery: the instance is not a neutral name");
  }
  if (!re2::RE2::FullMatch(host, kHostRe, &host_label) || host_label != inst_label) {
    return fail("discovery: the host is not the instance's neutral name");
  }
  if (port < 1 || port > 65535) return fail("discovery: the port");
  if (!addr.is_v4() || !private_v4(addr.to_v4())) return fail("discovery: the address is not one private IPv4 address");
  if (txt.size() < 2 || txt[0] != "v=2") return fail("discovery: the record does not start v=2 with tags");
  for (size_t p = 1; p < txt.size(); ++p) {
    const std::string& s = txt[p];
    if (s.size() > kMaxTXTString || !re2::RE2::FullMatch(s, kTagsRe) ||
        !s.starts_with(fmt::format("t{}=", p - 1))) {
      return failf("discovery: TXT string {} is not tags", p);
    }
  }
  return {};
}

}  // namespace tolvo::discovery
