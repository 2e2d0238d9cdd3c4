// The phones group through the route table, with the LAN checks' lookups standing in for a
// Wi-Fi network (the Mac at 192.168.1.5, its phones at 192.168.1.x) and the relay's hooks
// recording their calls.
#include "internal/httpapi/phones/phones.hpp"

#include <atomic>
#include <set>
#include <thread>

#include "lib/base/strings.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/e2e/testing/phone.hpp"
#include "internal/httpapi/testing.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
using testing::phone;

const std::string kSecret(64, 'e');

struct Hooks {
  std::mutex mu;
  std::vector<std::string> links, unlinks, boxes;
  int changed = 0;
  std::vector<std::string> unlinked() {
    std::lock_guard l(mu);
    return unlinks;
  }
};

struct Rig {
  Bridge b;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<Phones> group;
  net::Handler h;
  std::string mac_priv = std::string(32, '\x07');

  explicit Rig(std::function<void(Phones::Deps&)> more = {}) {
    Server& s = *b.server;
    s.channel_secret = kSecret;
    s.peer_on_link = [](const std::string& a) { return a.rfind("192.168.1.", 0) == 0; };
    s.self_address = [](const std::string& a) { return a == "192.168.1.5"; };
    Phones::Deps d;
    d.guards = &s;
    d.keeper = s.keeper;
    d.log = s.process_log;
    d.e2e_public = pub_of_mac();
    d.computer_id = std::string(64, 'c');
    d.on_link = [h = hooks](const std::string& k, const std::string& role) {
      std::lock_guard l(h->mu);
      h->links.push_back(k + " " + role);
    };
    d.on_unlink = [h = hooks](const std::string& k) {
      std::lock_guard l(h->mu);
      h->unlinks.push_back(k);
    };
    d.phones_changed = [h = hooks] {
      std::lock_guard l(h->mu);
      ++h->changed;
    };
    if (more) more(d);
    group = std::make_shared<Phones>(std::move(d));
    s.groups.set(group);
    h = s.handler();
  }
  std::string pub_of_mac() const { return e2e_phone::public_of(mac_priv); }

  pair::Keeper::Added add(const std::string& name, const std::string& role = "member") {
    auto a = b.server->keeper->device_store().add_device(name, role);
    EXPECT_TRUE(a.has_value());
    return *a;
  }
  net::Recorder serve(net::Request r) {
    if (r.host.empty()) r.host = "127.0.0.1:8080";
    net::Recorder rec;
    h(rec, r);
    return rec;
  }
};

// A phone's call from the Wi-Fi, addressed to the Mac's IP address.
net::Request lan(std::string method, std::string_view target, const std::string& token = "", std::string body = {}) {
  net::Request r = phone(std::move(method), target, token);
  r.body = net::Body(std::move(body));
  r.remote_addr = "192.168.1.20:51000";
  r.local_addr = "192.168.1.5:8080";
  r.host = "192.168.1.5:8080";
  return r;
}

// The same call replayed by the relay agent from the device's own channel.
net::Request channel(std::string method, std::string_view target, const std::string& token, std::string body = {}) {
  net::Request r = phone(std::move(method), target, token);
  r.body = net::Body(std::move(body));
  r.headers.set("X-Pelk-Channel", kSecret);
  r.headers.set("X-Pelk-Channel-Key", relay_hash(token));
  return r;
}

nlohmann::json body_of(const net::Recorder& rec) { return nlohmann::json::parse(rec.body, nullptr, false); }

std::string err_of(const net::Recorder& rec) {
  auto j = body_of(rec);
  return j.is_object() ? j.value("error", "") + " " + j.value("message", "") : rec.body;
}

// A taker of a full gate is refused at once; a group starts with every slot of its own gate.
TEST(PhonesChecks, SlotsAndEachGroupsOwnGate) {
  Slots two(2);
  EXPECT_TRUE(two.try_take());
  EXPECT_TRUE(two.try_take());
  EXPECT_FALSE(two.try_take());
  two.give();
  EXPECT_EQ(two.free(), 1);
  EXPECT_TRUE(two.try_take());

  Phones group(Phones::Deps{});
  EXPECT_EQ(group.unknown_pause().free(), kUnknownPauses);
}

TEST(PhonesChecks, HostsSitesAndHex) {
  struct HostCase {
    std::string host;
    bool ok;
  };
  for (const HostCase& c : std::vector<HostCase>{{"192.168.1.5:8080", true},
                                                 {"[fe80::1%en0]:8080", true},
                                                 {"[::1]", true},
                                                 {"Mac.LOCAL.", true},
                                                 {"mac.local:8080", true},
                                                 {".local", false},
                                                 {"evil.example", false},
                                                 {"", false}}) {
    EXPECT_EQ(address_host(c.host), c.ok) << c.host;
  }
  struct SiteCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    bool browser, other;
  };
  const SiteCase sites[] = {
      {"phone", {}, "192.168.1.5:8080", false, false},
      {"own page", {{"Origin", "http://192.168.1.5:8080"}, {"Sec-Fetch-Site", "same-origin"}}, "192.168.1.5:8080",
       true, false},
      {"another site", {{"Origin", "http://evil.example"}}, "192.168.1.5:8080", true, true},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "192.168.1.5:8080", true, true},
      {"empty mode header", {{"Sec-Fetch-Mode", ""}}, "192.168.1.5:8080", true, false},
      {"named host", {}, "mac.example:8080", true, true},
  };
  for (const SiteCase& c : sites) {
    net::Request r = net::make_request("GET", "/");
    r.host = c.host;
    for (auto& [k, v] : c.headers) r.headers.add(k, v);
    EXPECT_EQ(from_browser(r), c.browser) << c.name;
    EXPECT_EQ(from_other_site(r), c.other) << c.name;
  }
  EXPECT_TRUE(str::is_lower_hex("0a9f"));
  EXPECT_FALSE(str::is_lower_hex(""));
  EXPECT_FALSE(str::is_lower_hex("0A9F"));
  EXPECT_FALSE(str::is_lower_hex("0a9g"));
}

TEST(PhonesConnect, WifiRoutes) {
  Rig rig;
  auto connect = rig.serve(lan("POST", "/api/connect"));
  EXPECT_EQ(connect.code(), 403);
  EXPECT_EQ(err_of(connect).substr(0, 14), "enroll_by_code");
  EXPECT_EQ(connect.sent_headers.value("X-Pelk-Error"), "enroll_by_code");

  const std::string wifi = "forbidden A phone asks this Mac to approve it on the Mac's own Wi-Fi.";
  auto proxied = lan("POST", "/api/connect");
  proxied.headers.set("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(err_of(rig.serve(std::move(proxied))), wifi);
  auto off = lan("POST", "/api/connect");
  off.remote_addr = "10.8.0.7:4000";
  EXPECT_EQ(err_of(rig.serve(std::move(off))), wifi);
  auto named = lan("POST", "/api/connect");
  named.host = "mac.example";
  EXPECT_EQ(err_of(rig.serve(std::move(named))), wifi);
  auto own_page = lan("POST", "/api/connect");
  own_page.headers.set("Origin", "http://192.168.1.5:8080");
  EXPECT_EQ(rig.serve(std::move(own_page)).sent_headers.value("X-Pelk-Error"), "enroll_by_code");

  // Nonces: 32 live at once, a browser header refused.
  for (int i = 0; i < 32; ++i) {
    auto n = rig.serve(lan("GET", "/api/connect/nonce"));
    ASSERT_EQ(n.code(), 200) << i;
    EXPECT_EQ(n.sent_headers.value("Cache-Control"), "no-store");
    EXPECT_EQ(body_of(n)["nonce"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(err_of(rig.serve(lan("GET", "/api/connect/nonce"))), "unauthorized too many attempts");
  auto page = lan("GET", "/api/connect/nonce");
  page.headers.set("Origin", "http://192.168.1.5:8080");
  EXPECT_EQ(err_of(rig.serve(std::move(page))), wifi);

  for (std::string id : {std::string(32, 'A'), std::string("nope")}) {
    EXPECT_EQ(err_of(rig.serve(lan("GET", "/api/connect/" + id))), "not_found no request") << id;
  }
  EXPECT_TRUE(rig.group->approve_code("1234").error().is(ErrNotWaiting));
}

TEST(PhonesConnect, Proofs) {
  Rig rig;
  const std::string nonce(64, 'b');
  auto none = rig.serve(lan("GET", "/api/prove?nonce=" + nonce));
  EXPECT_EQ(none.body, "{\"proofs\":[]}\n");
  auto a = rig.add("Pixel");
  auto proofs = body_of(rig.serve(lan("GET", "/api/prove?nonce=" + nonce)))["proofs"];
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0], rig.b.server->keeper->device_store().proofs(nonce)[0]);
  for (std::string bad : {std::string(64, 'B'), std::string(63, 'b'), std::string(65, 'b'), std::string()}) {
    EXPECT_EQ(err_of(rig.serve(lan("GET", "/api/prove?nonce=" + bad))), "bad_request bad nonce") << bad;
  }
  auto no_header = lan("GET", "/api/prove?nonce=" + nonce);
  no_header.headers.del("X-Pelk-Mobile");
  EXPECT_EQ(rig.serve(std::move(no_header)).code(), 401);
  auto relayed = channel("GET", "/api/prove?nonce=" + nonce, a.token);
  EXPECT_EQ(err_of(rig.serve(std::move(relayed))), "forbidden prove is for this Wi-Fi only");
}

TEST(PhonesConnect, InstallOverTheChannelOnly) {
  Rig rig;
  auto a = rig.add("Pixel");
  const std::string v(64, 'd');
  auto body = [&](std::string verifier) { return nlohmann::json{{"verifier", verifier}}.dump(); };
  EXPECT_EQ(err_of(rig.serve(lan("POST", "/api/install", a.token, body(v)))),
            "forbidden This goes only over the end-to-end link.");
  EXPECT_EQ(rig.serve(channel("POST", "/api/install", a.token, body(v))).code(), 204);
  std::string cut = "{\"verifier\":\"" + std::string(2000, 'd') + "\"}";
  for (std::string bad : {body(std::string(64, 'D')), cut, std::string("[]")}) {
    EXPECT_EQ(err_of(rig.serve(channel("POST", "/api/install", a.token, bad))), "bad_request bad verifier");
  }
}

TEST(PhonesBookkeeping, RelayHooksAndFailureAnswers) {
  Rig rig;
  rig.group->forget_hash({"", ""});
  EXPECT_TRUE(rig.hooks->unlinked().empty());
  EXPECT_EQ(rig.hooks->changed, 0) << "nothing to copy";
  rig.group->forget_hash({"", std::string(64, 'a')});
  EXPECT_EQ(rig.hooks->unlinked(), std::vector<std::string>{std::string(64, 'a')});
  EXPECT_EQ(rig.hooks->changed, 1);

  pair::Device full, short_hash;
  full.key_hash = std::string(64, 'b');
  full.role = "owner";
  short_hash.key_hash = "b";
  rig.group->note_roles({full, short_hash});
  EXPECT_EQ(rig.hooks->links, std::vector<std::string>{std::string(64, 'b') + " owner"});
  rig.group->note_link("", "member");
  EXPECT_EQ(rig.hooks->links.size(), 1u);

  struct Case {
    Error err;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {Error::wrap("pair", pair::ErrDevicesBusy), 503, "busy This Mac is changing its phones. Try again in a moment."},
      {pair::ErrDevicesLock, 500, "daemon This Mac could not change its phones: this computer cannot lock its phone files."},
      {pair::ErrDevicesUnread, 500, "daemon This Mac could not read its phone list, so it changed nothing."},
      {pair::ErrTrusted, 409, "trusted " + pair::ErrTrusted.message()},
      {pair::ErrNoPhone, 404, "not_found no such phone here"},
  };
  for (const Case& c : cases) {
    net::Recorder rec;
    write_revoke_err(rec, net::make_request("POST", "/"), c.err, "no such phone here");
    EXPECT_EQ(rec.code(), c.status) << c.answer;
    EXPECT_EQ(err_of(rec), c.answer);
  }
  net::Recorder none;
  EXPECT_FALSE(phones_unchanged(none, net::make_request("POST", "/"), pair::ErrTrusted));
  EXPECT_FALSE(none.wrote_header());
}

TEST(PhonesDevices, MeAndList) {
  Rig rig;
  auto owner = rig.add("Owner phone", "owner");
  auto member = rig.add("Member\x01 \"phone\"");
  ASSERT_TRUE(rig.b.server->keeper->device_store().watch_owners());
  auto me = body_of(rig.serve(channel("GET", "/api/me", member.token)));
  EXPECT_EQ(me["role"], "member");
  EXPECT_EQ(me["id"], member.device.id);
  EXPECT_FALSE(me.contains("guest"));

  EXPECT_EQ(err_of(rig.serve(channel("GET", "/api/devices", member.token))),
            "forbidden only the owner can see phones");
  auto list = rig.serve(channel("GET", "/api/devices", owner.token));
  ASSERT_EQ(list.code(), 200);
  auto rows = body_of(list)["devices"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["keyHash"], "");
  EXPECT_TRUE(rows[0].contains("ownerSince"));
  EXPECT_FALSE(rows[1].contains("ownerSince"));
  EXPECT_EQ(rows[1]["name"], "Member phone");
  EXPECT_EQ(list.body.find("install"), std::string::npos);
  EXPECT_EQ(list.body.find("push"), std::string::npos);
}

TEST(PhonesDevices, Removal) {
  Rig rig([](Phones::Deps& d) { d.self_unlink = 300ms; });
  auto owner = rig.add("Owner phone", "owner");
  auto member = rig.add("Member");
  auto revoke = [&](const std::string& token, nlohmann::json body, bool over_channel = true) {
    return over_channel ? rig.serve(channel("POST", "/api/devices/revoke", token, body.dump()))
                        : rig.serve(lan("POST", "/api/devices/revoke", token, body.dump()));
  };
  EXPECT_EQ(err_of(revoke(member.token, {{"id", owner.device.id}})), "forbidden only the owner can remove a phone");
  EXPECT_EQ(err_of(revoke(owner.token, {{"name", "nobody"}})), "not_found no phone with that name");
  EXPECT_EQ(err_of(revoke(owner.token, nlohmann::json::object())), "not_found no phone with that name");
  std::string cut = "{\"name\":\"" + std::string(2000, 'x') + "\"}";
  EXPECT_EQ(err_of(rig.serve(channel("POST", "/api/devices/revoke", owner.token, cut))), "bad_request bad body");

  auto gone = revoke(owner.token, {{"id", member.device.id}});
  EXPECT_EQ(gone.code(), 204);
  EXPECT_FALSE(gone.sent_headers.has("X-Pelk-Unlink-After"));
  EXPECT_EQ(rig.hooks->unlinked(), std::vector<std::string>{relay_hash(member.token)});
  EXPECT_EQ(rig.hooks->changed, 1);

  // Removing itself over its own channel: the answer first, the unlink after the delay.
  auto self = revoke(owner.token, {{"id", owner.device.id}});
  EXPECT_EQ(self.code(), 204);
  EXPECT_EQ(self.sent_headers.value("X-Pelk-Unlink-After"), "1");
  EXPECT_EQ(rig.hooks->unlinked().size(), 1u) << "not unlinked before the delay";
  EXPECT_EQ(rig.hooks->changed, 2);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rig.hooks->unlinked().back(), relay_hash(owner.token));

  // Over the LAN a self-removal is unlinked at once.
  auto second = rig.add("Second owner", "owner");
  auto lan_self = revoke(second.token, {{"id", second.device.id}}, false);
  EXPECT_EQ(lan_self.code(), 204);
  EXPECT_FALSE(lan_self.sent_headers.has("X-Pelk-Unlink-After"));
  EXPECT_EQ(rig.hooks->unlinked().back(), relay_hash(second.token));
}

TEST(PhonesDevices, SelfUnlinkTimerEndsWithTheGroup) {
  Rig rig([](Phones::Deps& d) { d.self_unlink = 10s; });
  auto owner = rig.add("Owner phone", "owner");
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.serve(channel("POST", "/api/devices/revoke", owner.token,
                              nlohmann::json{{"id", owner.device.id}}.dump()))
                .code(),
            204);
  rig.group->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(rig.hooks->unlinked().empty());
}

TEST(PhonesE2E, Enrolment) {
  Rig rig;
  auto a = rig.add("Pixel");
  const std::string pub = crypto::base64_encode(e2e_phone::public_of(std::string(32, '\x09')));
  auto body = [](const std::string& p) { return nlohmann::json{{"pub", p}}.dump(); };
  auto ok = rig.serve(lan("POST", "/api/e2e", a.token, body(pub)));
  ASSERT_EQ(ok.code(), 200) << ok.body;
  auto j = body_of(ok);
  EXPECT_EQ(j["mac"], crypto::base64_encode(rig.pub_of_mac()));
  EXPECT_TRUE(j["v"].is_number());
  EXPECT_EQ(rig.b.server->keeper->device_store().e2e_for(relay_hash(a.token)), pub);

  const std::string wifi = "forbidden join this Mac's Wi-Fi to turn on end-to-end";
  EXPECT_EQ(err_of(rig.serve(channel("POST", "/api/e2e", a.token, body(pub)))), wifi);
  auto page = lan("POST", "/api/e2e", a.token, body(pub));
  page.headers.set("Origin", "http://192.168.1.5:8080");
  EXPECT_EQ(err_of(rig.serve(std::move(page))), wifi);
  EXPECT_EQ(err_of(rig.serve(lan("POST", "/api/e2e", rig.b.key, body(pub)))),
            "forbidden only an approved phone can enroll");
  std::string raw = e2e_phone::public_of(std::string(32, '\x09'));
  for (std::string bad : {crypto::base64_encode(raw.substr(0, 31)), crypto::base64_encode(raw + "x"),
                          crypto::base64_encode(raw, crypto::B64::UrlRaw)}) {
    EXPECT_EQ(err_of(rig.serve(lan("POST", "/api/e2e", a.token, body(bad)))), "bad_request bad key") << bad;
  }

  Rig keyless([](Phones::Deps& d) { d.e2e_public.clear(); });
  auto k = keyless.add("Pixel");
  auto off = lan("POST", "/api/e2e", k.token, body(pub));
  off.remote_addr = "10.9.9.9:1";
  EXPECT_EQ(err_of(keyless.serve(std::move(off))), "not_found this Mac has no end-to-end key");
}

TEST(PhonesPush, Registration) {
  Rig rig;
  auto a = rig.add("A");
  auto b = rig.add("B");
  const std::string key = crypto::base64_encode(std::string(32, 'k'));
  const std::string tok(64, 'a');
  auto reg = [&](const std::string& token, nlohmann::json body) {
    return rig.serve(channel("POST", "/api/push", token, body.dump()));
  };
  struct Case {
    nlohmann::json body;
    std::string message;
  };
  const Case bad[] = {
      {{{"token", std::string(31, 'a')}, {"env", "sandbox"}, {"key", key}}, "token must be 32 to 200 hex characters"},
      {{{"token", std::string(201, 'a')}, {"env", "sandbox"}, {"key", key}}, "token must be 32 to 200 hex characters"},
      {{{"token", std::string(40, 'g')}, {"env", "Sandbox"}, {"key", key}}, "token must be 32 to 200 hex characters"},
      {{{"token", tok}, {"env", "Sandbox"}, {"key", key}}, "env must be sandbox or production"},
      {{{"token", tok}, {"env", " sandbox"}, {"key", key}}, "env must be sandbox or production"},
      {{{"token", tok}, {"env", "sandbox"}, {"key", crypto::base64_encode(std::string(32, 'k'), crypto::B64::StdRaw)}},
       "key must be 32 bytes in base64"},
      {{{"token", tok}, {"env", "sandbox"}, {"key", crypto::base64_encode(std::string(31, 'k'))}},
       "key must be 32 bytes in base64"},
      {{{"token", tok}, {"env", "sandbox"}, {"key", key}, {"activity", "xyz"}}, "activity must be 32 to 200 hex characters"},
      {{{"token", 5}}, "bad body"},
  };
  for (const Case& c : bad) EXPECT_EQ(err_of(reg(a.token, c.body)), "bad_request " + c.message) << c.body.dump();

  const std::string act(40, 'f');
  auto ok = reg(a.token, {{"token", std::string(64, 'A')}, {"env", "sandbox"}, {"key", key}, {"activity", act},
                          {"decides", true}});
  ASSERT_EQ(ok.code(), 200) << ok.body;
  auto got = body_of(rig.serve(channel("GET", "/api/push", a.token)));
  EXPECT_EQ(got.dump(), R"({"action":false,"activity":true,"decides":true,"env":"sandbox","on":true,"token":")" + tok + "\"}");
  // B takes A's activity token only: A keeps its push token.
  ASSERT_EQ(reg(b.token, {{"token", std::string(64, 'b')}, {"env", "production"}, {"key", key}, {"activity", act}}).code(), 200);
  got = body_of(rig.serve(channel("GET", "/api/push", a.token)));
  EXPECT_TRUE(got["on"].get<bool>());
  EXPECT_FALSE(got["activity"].get<bool>());
  // An empty token turns notifications off, whatever else the body says.
  ASSERT_EQ(reg(a.token, {{"token", ""}, {"env", "nonsense"}}).code(), 200);
  EXPECT_FALSE(body_of(rig.serve(channel("GET", "/api/push", a.token)))["on"].get<bool>());

  auto browser = lan("POST", "/api/push", a.token, nlohmann::json{{"token", ""}}.dump());
  browser.headers.set("Origin", "http://192.168.1.5:8080");
  EXPECT_EQ(rig.serve(std::move(browser)).code(), 403);
  auto tunnel = lan("POST", "/api/push", a.token, nlohmann::json{{"token", ""}}.dump());
  tunnel.headers.set("CF-Connecting-IP", "203.0.113.9");
  EXPECT_EQ(rig.serve(std::move(tunnel)).code(), 403);
  EXPECT_EQ(rig.serve(lan("POST", "/api/push", a.token, nlohmann::json{{"token", ""}}.dump())).code(), 200);
}

TEST(PhonesPush, TestNotice) {
  std::atomic<bool> up{false};
  std::string seen_name;
  Rig rig([&](Phones::Deps& d) {
    d.test_push = [&](const PushPhone& p, const std::string& name) -> Result<SealedPush> {
      seen_name = name;
      if (p.key.size() != 32) return fail("notify: key must be 32 bytes");
      return SealedPush{.token = p.token, .env = p.env, .sealed = "x", .collapse = "test", .category = "done"};
    };
    d.send_push = [&](const SealedPush&) { return up.load(); };
  });
  auto a = rig.add("A");
  auto test = [&] { return err_of(rig.serve(channel("POST", "/api/push/test", a.token))); };
  EXPECT_EQ(test(), "no_push Turn on notifications on this phone first.");
  ASSERT_EQ(rig.serve(channel("POST", "/api/push", a.token,
                              nlohmann::json{{"token", std::string(64, 'a')},
                                             {"env", "sandbox"},
                                             {"key", crypto::base64_encode(std::string(32, 'k'))}}
                                  .dump()))
                .code(),
            200);
  EXPECT_EQ(test(), "relay The relay link is down, so the test did not go.");
  up = true;
  EXPECT_EQ(rig.serve(channel("POST", "/api/push/test", a.token)).body, "{\"ok\":true}\n");
  EXPECT_EQ(err_of(rig.serve(channel("POST", "/api/push/test", rig.b.key))),
            "forbidden only an approved phone can ask for a test");

  Rig bare;
  auto c = bare.add("C");
  EXPECT_EQ(err_of(bare.serve(channel("POST", "/api/push/test", c.token))),
            "unavailable This Mac cannot send notifications: its relay link is off.");
}

TEST(PhonesRelayAccount, GetAndHandOver) {
  RelayAccountInfo info{.account = std::string(64, '1'), .source = "own", .by = ""};
  std::vector<std::string> adopted;
  Rig rig([&](Phones::Deps& d) {
    d.relay_account = [&] { return info; };
    d.adopt_relay_account = [&](const std::string& account, const std::string& by) -> Status {
      adopted.push_back(account);
      info = {account, "phone", by};
      return {};
    };
  });
  auto owner = rig.add("Owner phone", "owner");
  auto get = [&](const std::string& token) { return rig.serve(channel("GET", "/api/relay-account", token)); };
  auto got = get(owner.token);
  ASSERT_EQ(got.code(), 200) << got.body;
  EXPECT_EQ(got.sent_headers.value("Cache-Control"), "no-store");
  auto j = body_of(got);
  EXPECT_TRUE(j["joinable"].get<bool>());
  EXPECT_FALSE(j["shared"].get<bool>());
  EXPECT_FALSE(j["derived"].get<bool>());
  EXPECT_EQ(j["setBy"], "mac");
  EXPECT_EQ(j["since"], owner.device.created);

  auto post = [&](const std::string& token, nlohmann::json body) {
    return rig.serve(channel("POST", "/api/relay-account", token, body.dump()));
  };
  const std::string mine(64, '2');
  for (std::string bad : {std::string(64, 'A'), std::string(63, '2')}) {
    EXPECT_EQ(err_of(post(owner.token, {{"account", bad}})), "bad_request account must be 64 lower-case hex digits");
  }
  EXPECT_EQ(body_of(post(owner.token, {{"account", mine}}))["moved"], true);
  EXPECT_EQ(body_of(get(owner.token))["setBy"], "you");
  EXPECT_EQ(body_of(post(owner.token, {{"account", mine}}))["moved"], false);
  EXPECT_EQ(adopted.size(), 1u);

  auto other = rig.add("Other owner", "owner");
  EXPECT_EQ(body_of(get(other.token))["setBy"], "other");
  EXPECT_TRUE(body_of(get(owner.token))["shared"].get<bool>());
  EXPECT_EQ(err_of(post(owner.token, {{"account", std::string(64, '3')}})).substr(0, 4), "kept");
  EXPECT_EQ(body_of(post(owner.token, {{"account", std::string(64, '3')}, {"move", true}}))["moved"], true);

  auto browser = rig.add("Browser \xE2\x80\x93 Firefox", "owner");
  EXPECT_EQ(err_of(get(browser.token)).substr(0, 10), "owner_only");
  auto member = rig.add("Member");
  EXPECT_EQ(err_of(get(member.token)).substr(0, 10), "owner_only");
  EXPECT_EQ(rig.serve(lan("GET", "/api/relay-account", owner.token)).code(), 200) << "the Wi-Fi is a private link";

  info = {std::string(64, '4'), "", ""};
  j = body_of(get(owner.token));
  EXPECT_TRUE(j["derived"].get<bool>());
  EXPECT_FALSE(j["joinable"].get<bool>());
  EXPECT_EQ(j["setBy"], "other");

  Rig host([&](Phones::Deps& d) {
    d.host_mode = true;
    d.relay_account = [&] { return info; };
  });
  auto h = host.add("Owner", "owner");
  EXPECT_EQ(err_of(host.serve(channel("GET", "/api/relay-account", h.token))),
            "not_found This computer takes its relay account from the Mac that added it.");
}

TEST(PhonesPair, SignInByKey) {
  Rig rig;
  auto a = rig.add("Pixel");
  auto pair_call = [&](std::string body, std::string from = "192.168.1.30:1") {
    net::Request r = net::make_request("POST", "/api/pair", std::move(body));
    r.remote_addr = std::move(from);
    return rig.serve(std::move(r));
  };
  auto ok = pair_call(nlohmann::json{{"key", a.token + "\n "}}.dump());
  ASSERT_EQ(ok.code(), 204);
  std::string cookie = ok.sent_headers.value("Set-Cookie");
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
  net::Request me = net::make_request("GET", "/api/me");
  me.headers.set("X-Pelk-Mobile", "1");
  me.headers.set("Cookie", cookie.substr(0, cookie.find(';')));
  EXPECT_EQ(body_of(rig.serve(std::move(me)))["id"], a.device.id);

  EXPECT_EQ(err_of(pair_call("{\"key\":\"" + std::string(2000, 'a') + "\"}")), "bad_request bad body");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(err_of(pair_call("{}")), "wrong_key wrong key");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // Seven more wrong keys: the eighth failure bans the address, even for the right key.
  std::vector<std::thread> wrong;
  std::atomic<int> banned{0};
  for (int i = 0; i < 7; ++i) {
    wrong.emplace_back([&] {
      if (pair_call("{\"key\":\"nope\"}").code() == 429) ++banned;
    });
  }
  for (auto& t : wrong) t.join();
  EXPECT_EQ(banned.load(), 1);
  EXPECT_EQ(pair_call(nlohmann::json{{"key", a.token}}.dump()).code(), 429);
  EXPECT_EQ(pair_call(nlohmann::json{{"key", a.token}}.dump(), "192.168.1.31:1").code(), 204);
  EXPECT_EQ(pair_call(nlohmann::json{{"key", rig.b.key}}.dump(), "192.168.1.31:1").code(), 204);
}

// Relay replays all come from the loopback address: the guesses of one channel, or of the
// plain relayed calls, ban only their own sender, never another channel or this Mac's browser.
TEST(PhonesPair, OneSendersGuessesBanOnlyItself) {
  using Make = std::function<net::Request(std::string body)>;
  auto over = [](std::string key_hash) -> Make {
    return [key_hash](std::string body) {
      net::Request r = net::make_request("POST", "/api/pair", std::move(body));
      r.headers.set("X-Pelk-Channel", kSecret);
      r.headers.set("X-Pelk-Channel-Key", key_hash);
      return r;
    };
  };
  const std::map<std::string, Make> senders = {
      {"channel A", over(relay_hash("tok-A"))},
      {"channel B", over(relay_hash("tok-B"))},
      {"relayed", [](std::string body) {
         net::Request r = net::make_request("POST", "/api/pair", std::move(body));
         r.headers.set("X-Pelk-Relayed", kSecret);
         return r;
       }},
      {"browser", [](std::string body) { return net::make_request("POST", "/api/pair", std::move(body)); }},
      // Without the secret the marks count for nothing: the caller is a local one.
      {"forger", [](std::string body) {
         net::Request r = net::make_request("POST", "/api/pair", std::move(body));
         r.headers.set("X-Pelk-Channel", std::string(64, 'f'));
         r.headers.set("X-Pelk-Channel-Key", relay_hash("tok-C"));
         r.headers.set("X-Pelk-Relayed", std::string(64, 'f'));
         return r;
       }},
  };
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"channel A", {"channel A"}},
      {"relayed", {"relayed"}},
      {"browser", {"browser", "forger"}},
      {"forger", {"browser", "forger"}},
  };
  for (const auto& [guesser, banned] : cases) {
    SCOPED_TRACE(guesser);
    Rig rig;
    auto a = rig.add("Pixel");
    const std::string right = nlohmann::json{{"key", a.token}}.dump();
    std::vector<std::thread> wrong;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i) {
      wrong.emplace_back([&] {
        if (rig.serve(senders.at(guesser)("{\"key\":\"nope\"}")).code() == 429) ++refused;
      });
    }
    for (auto& t : wrong) t.join();
    EXPECT_EQ(refused.load(), 1);
    for (const auto& [name, make] : senders) {
      EXPECT_EQ(rig.serve(make(right)).code(), banned.contains(name) ? 429 : 204) << name;
    }
  }
}

TEST(PhonesBrowser, NamesCodesAndOrigins) {
  struct NameCase {
    std::string in, out;
  };
  for (const NameCase& c : std::vector<NameCase>{{std::string(30, 'x'), std::string(24, 'x')},
                                                 {"  \x01\"`\\ ", "Web"},
                                                 {"Fire\tfox  on\n Mac ", "Firefox on Mac"},
                                                 {"a\xE2\x80\x8E\xE2\x80\xAE" "b", "ab"},
                                                 {"\xff", "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(clean_browser_name(c.in), c.out) << c.in;
  }
  // The code is the first four bytes of the SHA-256 of the boxes in id order, mod 10^6.
  auto code = pair_code({{"b", "second"}, {"a", "first"}});
  auto sum = crypto::sha256("firstsecond");
  uint32_t n = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) | (uint32_t{sum[2]} << 8) | sum[3];
  EXPECT_EQ(code, fmt::format("{:06}", n % 1000000));
  EXPECT_EQ(pair_code({{"z", "x"}}), pair_code({{"a", "x"}})) << "the ids do not count";
  bool padded = false;
  for (int i = 0; i < 200 && !padded; ++i) padded = pair_code({{"", std::to_string(i)}})[0] == '0';
  EXPECT_TRUE(padded) << "a code below 100000 keeps its zeros";

  struct OriginCase {
    std::string in, out;
  };
  for (const OriginCase& c : std::vector<OriginCase>{{" HTTPS://Relay.Example:443/p?q=1 ", "https://relay.example"},
                                                     {"https://relay.example:8443", "https://relay.example:8443"},
                                                     {"http://relay.example", ""},
                                                     {"https://u:p@relay.example", ""},
                                                     {"https://", ""}}) {
    EXPECT_EQ(https_origin(c.in), c.out) << c.in;
  }
  EXPECT_FALSE(agrees(std::string(32, '\0')));
  EXPECT_TRUE(agrees(e2e_phone::public_of(std::string(32, '\x05'))));
}

TEST(PhonesBrowser, Pairing) {
  const std::string browser_priv(32, '\x0b');
  const std::string browser_pub = crypto::base64_encode(e2e_phone::public_of(browser_priv));
  const std::string pairing(32, 'f');
  std::vector<std::pair<std::string, std::string>> posted;
  std::optional<Error> post_err;
  std::string state = "up";
  Rig rig([&](Phones::Deps& d) {
    d.send_pairbox = [&](const std::string& id, const std::string& sealed) -> Status {
      if (post_err) return fail(*post_err);
      posted.emplace_back(id, sealed);
      return {};
    };
    d.remote_state = [&] { return state; };
    d.computer_name = [] { return " Studio "; };
  });
  auto a = rig.add("Pixel");
  auto count = [&] { return rig.b.server->keeper->device_store().list().size(); };
  auto call = [&](nlohmann::json body) {
    return rig.serve(channel("POST", "/api/pair-browser", a.token, body.dump()));
  };
  nlohmann::json body{{"pub", " " + browser_pub + " "}, {"pairing", pairing}, {"name", "Firefox"}};
  auto ok = call(body);
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(ok.sent_headers.value("Cache-Control"), "no-store");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, pairing);
  auto sealed = crypto::base64_decode(posted[0].second);
  ASSERT_TRUE(sealed);
  auto opened = e2e_phone::open_pairbox(browser_priv, *sealed);
  ASSERT_TRUE(opened) << "the box opens with the browser's key";
  auto answer = body_of(ok);
  EXPECT_EQ(crypto::base64_decode(answer["plaintext"].get<std::string>()).value(), *opened);
  EXPECT_EQ(answer["code"], pair_code({{std::string(64, 'c'), *opened}}));
  auto box = nlohmann::json::parse(*opened);
  EXPECT_EQ(box["name"], "Studio");
  EXPECT_EQ(box["macPub"], crypto::base64_encode(rig.pub_of_mac()));
  EXPECT_FALSE(box.contains("relay"));
  auto browser = rig.b.server->keeper->device_store().lookup(box["deviceKey"].get<std::string>());
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->name, "Browser \xE2\x80\x93 Firefox");
  EXPECT_EQ(browser->role, "member");
  EXPECT_EQ(rig.b.server->keeper->device_store().e2e_for(relay_hash(box["deviceKey"].get<std::string>())), browser_pub);
  EXPECT_EQ(rig.hooks->links.back(), relay_hash(box["deviceKey"].get<std::string>()) + " member");

  // The browser itself may not pair another.
  EXPECT_EQ(err_of(rig.serve(channel("POST", "/api/pair-browser", box["deviceKey"].get<std::string>(), body.dump()))),
            "forbidden Only an approved phone can pair a browser.");
  size_t before = count();
  struct Bad {
    nlohmann::json patch;
    std::string err;
  };
  const Bad bad[] = {
      {{{"pub", crypto::base64_encode(std::string(32, '\0'))}},
       "bad_request pub must be the browser's X25519 key, 32 bytes in base64"},
      {{{"pub", crypto::base64_encode(std::string(31, 'x'))}},
       "bad_request pub must be the browser's X25519 key, 32 bytes in base64"},
      {{{"pairing", std::string(32, 'F')}}, "bad_request pairing must be 32 lower-case hex digits"},
  };
  for (const Bad& c : bad) {
    nlohmann::json b = body;
    b.update(c.patch);
    EXPECT_EQ(err_of(call(b)), c.err) << c.patch.dump();
  }
  state = "dialing";
  EXPECT_EQ(call(body).code(), 503);
  EXPECT_EQ(count(), before) << "refused before any device is made";
  state = "up";
  // A post that fails after the add leaves no device behind and unlinks it.
  post_err = Error("relay: not up");
  size_t unlinks = rig.hooks->unlinked().size();
  EXPECT_EQ(err_of(call(body)), "relay_down This Mac is not connected to the relay right now. Try again in a moment.");
  EXPECT_EQ(count(), before);
  EXPECT_EQ(rig.hooks->unlinked().size(), unlinks + 1);
  post_err.reset();

  // A box too large to seal is undone as well.
  Rig big([&](Phones::Deps& d) {
    d.send_pairbox = [](const std::string&, const std::string&) -> Status { return {}; };
    d.computer_name = [] { return std::string(7000, 'n'); };
  });
  auto p = big.add("Pixel");
  EXPECT_EQ(err_of(big.serve(channel("POST", "/api/pair-browser", p.token, body.dump()))),
            "daemon could not seal the browser's box");
  EXPECT_EQ(big.b.server->keeper->device_store().list().size(), 1u);

  // On a host only the owner pairs a browser.
  Rig host([&](Phones::Deps& d) {
    d.host_mode = true;
    d.send_pairbox = [](const std::string&, const std::string&) -> Status { return {}; };
  });
  auto m = host.add("Member");
  EXPECT_EQ(err_of(host.serve(channel("POST", "/api/pair-browser", m.token, body.dump()))),
            "owner_only Only this computer's owner can pair a browser with it.");
  auto o = host.add("Owner", "owner");
  EXPECT_EQ(host.serve(channel("POST", "/api/pair-browser", o.token, body.dump())).code(), 200);
}

}  // namespace
}  // namespace tolvo::httpapi
