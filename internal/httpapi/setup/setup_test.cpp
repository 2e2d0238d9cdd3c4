// The Mac's own door through the route table: tickets and launcher files, the page and its
// state, local decisions, owner setup codes with the screen gate, and invites on the local
// door. Calls come from 127.0.0.1 with the local key unless a case says otherwise.
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/setup/setup.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <regex>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/testing/phone.hpp"
#include "internal/httpapi/testing.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
namespace fs = std::filesystem;

const std::string kLocalKey(64, 'a');

struct Rig {
  Bridge b;
  std::shared_ptr<Setup> setup;
  std::shared_ptr<Joins> joins;
  net::Handler h;
  Time now = Clock::now();
  std::atomic<bool> watching{false};
  std::vector<std::string> opened;
  int invites_changed = 0;

  explicit Rig(std::function<void(Setup::Deps&, Joins::Deps&)> more = {}) {
    Server& s = *b.server;
    s.local_key = kLocalKey;
    s.clock = [this] { return now; };
    b.server->keeper->set_clock([this] { return now; });
    b.server->keeper->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
      auto psk = TRY(e2e::invite_psk(secret, id));
      return std::string(psk.begin(), psk.end());
    });
    Phones::Deps pd;
    pd.guards = &s;
    pd.keeper = s.keeper;
    s.groups.set(std::make_shared<Phones>(std::move(pd)));
    Joins::Deps jd;
    jd.guards = &s;
    jd.keeper = s.keeper;
    jd.phones = s.groups.get<Phones>();
    jd.log = s.process_log;
    jd.e2e_public = e2e_phone::public_of(std::string(32, '\x07'));
    jd.invite_origin = "https://join.example";
    jd.on_invites = [this] { ++invites_changed; };
    Setup::Deps d;
    d.guards = &s;
    d.keeper = s.keeper;
    d.phones = s.groups.get<Phones>();
    d.log = s.process_log;
    d.setup_dir = b.dir.string();
    d.setup_port = "8787";
    d.version = "0.21.0";
    d.e2e_public = jd.e2e_public;
    d.invite_origin = jd.invite_origin;
    d.screen_watching = [this] { return watching.load(); };
    d.open_setup = [this](const std::string& p) { opened.push_back(p); };
    d.fetch_latest = [](const Context&) -> Result<std::string> { return std::string("0.22.0"); };
    d.self = "~/.local/bin/tolvo";
    if (more) more(d, jd);
    joins = std::make_shared<Joins>(std::move(jd));
    s.groups.set(joins);
    d.joins = joins;
    setup = std::make_shared<Setup>(std::move(d));
    s.groups.set(setup);
    h = s.handler();
  }
  ~Rig() {
    setup->stop();
    joins->stop();
  }

  net::Recorder call(std::string method, std::string_view target, std::string body = {}, bool key = true,
                     std::string host = "127.0.0.1:8787") {
    net::Request r = net::make_request(std::move(method), target, std::move(body));
    r.host = std::move(host);
    if (key) r.headers.set("X-Pelk-Local", kLocalKey);
    net::Recorder rec;
    h(rec, r);
    return rec;
  }
  nlohmann::json json(const net::Recorder& rec) { return nlohmann::json::parse(rec.body, nullptr, false); }
  std::string error(const net::Recorder& rec) {
    auto j = json(rec);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  std::string ticket() {
    auto rec = call("POST", "/local/ticket");
    EXPECT_EQ(rec.code(), 200) << rec.body;
    return json(rec)["ticket"].get<std::string>();
  }
  net::Recorder redeem(const std::string& t) {
    return call("POST", "/local/ticket/redeem", nlohmann::json{{"ticket", t}}.dump(), false);
  }
};

bool plain_404(const net::Recorder& rec) { return rec.code() == 404 && rec.body == "404 page not found\n"; }

TEST(Tickets, OneUseSixtySecondsAndThirtyTwoAtOnce) {
  Rig rig;
  std::string t = rig.ticket();
  EXPECT_EQ(t.size(), 32u);
  auto first = rig.redeem(t);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(rig.json(first)["key"], kLocalKey);
  EXPECT_EQ(first.sent_headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(rig.error(rig.redeem(t)), "ticket") << "a ticket is tried once";

  std::string late = rig.ticket();
  rig.now += 61s;
  EXPECT_EQ(rig.redeem(late).code(), 403);
  rig.now += 1s;

  for (int i = 0; i < 32; ++i) rig.ticket();
  auto over = rig.call("POST", "/local/ticket");
  EXPECT_EQ(over.code(), 429);
  EXPECT_EQ(rig.error(over), "busy");
  rig.now += 61s;
  EXPECT_EQ(rig.call("POST", "/local/ticket").code(), 200) << "expired tickets make room";

  // Too long is refused unlooked; nothing decodable is a 403 too.
  EXPECT_FALSE(rig.setup->book().redeem(std::string(65, 'x'), rig.now));
  EXPECT_EQ(rig.call("POST", "/local/ticket/redeem", "[", false).code(), 403);
}

TEST(Tickets, RedeemNeedsThisMacAndItsOrigin) {
  Rig rig;
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"plain", "127.0.0.1:8787", {}, true},
      {"own origin", "127.0.0.1:8787", {{"Origin", "http://127.0.0.1:8787"}}, true},
      {"localhost in capitals", "LOCALHOST:8787", {}, true},
      {"bracketed IPv6 loopback", "[::1]:8787", {}, true},
      {"origin of localhost on 127.0.0.1", "127.0.0.1:8787", {{"Origin", "http://localhost:8787"}}, false},
      {"other host name", "evil.example:8787", {}, false},
      {"empty join header", "127.0.0.1:8787", {{"X-Pelk-Join", ""}}, false},
      {"relayed", "127.0.0.1:8787", {{"X-Pelk-Channel", "x"}}, false},
      {"proxied", "127.0.0.1:8787", {{"X-Forwarded-For", "203.0.113.9"}}, false},
  };
  for (const Case& c : cases) {
    std::string t = rig.ticket();
    net::Request r = net::make_request("POST", "/local/ticket/redeem", nlohmann::json{{"ticket", t}}.dump());
    r.host = c.host;
    for (const auto& [k, v] : c.headers) r.headers.set(k, v);
    net::Recorder rec;
    rig.h(rec, r);
    if (c.ok) {
      EXPECT_EQ(rec.code(), 200) << c.what;
    } else {
      EXPECT_TRUE(plain_404(rec)) << c.what << ": " << rec.body;
    }
  }
}

TEST(SetupGuard, EveryRefusalIsThePlain404) {
  Rig rig;
  const char* routes[] = {"POST /local/ticket", "POST /local/launcher", "GET /local/setup", "POST /local/approve",
                          "POST /local/revoke", "POST /local/invite", "GET /local/invites", "GET /local/scope",
                          "GET /local/invite.png", "GET /local/owner-setup", "POST /local/owner-setup/cancel",
                          "GET /local/joins"};
  for (std::string_view route : routes) {
    std::string method(route.substr(0, route.find(' ')));
    std::string path(route.substr(route.find(' ') + 1));
    EXPECT_TRUE(plain_404(rig.call(method, path, "{}", false))) << route << " without the key";
    EXPECT_TRUE(plain_404(rig.call(method, path + "?k=" + kLocalKey, "{}", false))) << route << ": the query is not read";
    EXPECT_TRUE(plain_404(rig.call(method, path, "{}", true, "tolvo.example:8787"))) << route << " by another name";
  }
}

TEST(Launchers, FileModeContentAndRemoval) {
  Rig rig;
  auto rec = rig.call("POST", "/local/launcher", "{}", true, "127.0.0.1:9123");
  ASSERT_EQ(rec.code(), 200) << rec.body;
  fs::path path = rig.json(rec)["launcher"].get<std::string>();
  EXPECT_EQ(path.parent_path(), rig.b.dir / "launch");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(setup-[0-9a-f]{32}\.html)")));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string text = ::tolvo::testing::read_file(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(location\.replace\("http://127\.0\.0\.1:9123/setup#t=([A-Za-z0-9_-]{32})"\))re")))
      << text;
  EXPECT_TRUE(text.starts_with("<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                               "<title>Tolvo setup</title>\n<script>"));
  EXPECT_TRUE(text.ends_with(
      "<noscript>This page opens Tolvo setup, and needs JavaScript. In Terminal, run: tolvo setup --no-open</noscript>\n"));
  EXPECT_EQ(rig.redeem(m[1]).code(), 200);
  EXPECT_FALSE(fs::exists(path)) << "redeeming the ticket removes its launcher";

  // A later launcher sweeps files older than a minute and never an odd name.
  auto old = rig.setup->setup_launcher("8787");
  ASSERT_TRUE(old);
  fs::path odd = rig.b.dir / "launch" / "setup-XYZ.html";
  ::tolvo::testing::write_file(odd, "mine");
  auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(*old, an_hour_ago);
  fs::last_write_time(odd, an_hour_ago);
  ASSERT_TRUE(rig.setup->setup_launcher("8787"));
  EXPECT_FALSE(fs::exists(*old));
  EXPECT_TRUE(fs::exists(odd));
  rig.setup->sweep_setup_launchers();
  EXPECT_TRUE(fs::is_empty(rig.b.dir / "launch") == false && fs::exists(odd)) << "the start sweep keeps odd names";
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(rig.b.dir / "launch")) left += e.path() != odd;
  EXPECT_EQ(left, 0u) << "the start sweep removes every launcher";
}

TEST(Launchers, RefusedPortsAndFolders) {
  Rig rig;
  for (std::string port : {"08", "0", "65536", "+80", " 80", ""}) {
    auto r = rig.setup->setup_launcher(port);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().message(), "setup: port \"" + port + "\"");
  }
  EXPECT_FALSE(fs::exists(rig.b.dir / "launch"));
  // The ticket of a failed launcher never stays usable: 32 fresh ones still fit.
  for (int i = 0; i < 32; ++i) rig.ticket();

  Rig other;
  fs::path real = other.b.dir / "elsewhere";
  fs::create_directories(real);
  fs::create_symlink(real, other.b.dir / "launch");
  auto linked = other.setup->setup_launcher("8787");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "setup: the launcher folder is not a folder");
  fs::remove(other.b.dir / "launch");
  fs::create_directories(other.b.dir / "launch");
  fs::permissions(other.b.dir / "launch", fs::perms(0755));
  ASSERT_TRUE(other.setup->setup_launcher("8787"));
  EXPECT_EQ(fs::status(other.b.dir / "launch").permissions(), fs::perms(0700));
}

pair::Ask join_ask() {
  pair::Ask a;
  a.join = true;
  return a;
}

TEST(PagePrompt, OpensThePageOnlyWhenNobodyWatches) {
  Rig rig;
  auto join = rig.setup->page_prompt(Context::background(), join_ask());
  ASSERT_FALSE(join);
  EXPECT_TRUE(join.error().is(pair::ErrNoDialog));
  EXPECT_TRUE(rig.opened.empty()) << "a join ask opens nothing";

  pair::Ask ask;
  ask.name = "Ann";
  ask.code = "1234-5678";
  EXPECT_TRUE(rig.setup->page_prompt(Context::background(), ask).error().is(pair::ErrNoDialog));
  rig.now += 10s;
  std::ignore = rig.setup->page_prompt(Context::background(), ask);
  EXPECT_EQ(rig.opened.size(), 1u) << "two prompts 10 s apart open the page once";

  rig.now += 30s;
  EXPECT_EQ(rig.call("GET", "/local/setup").code(), 200);
  rig.now += 3s;
  std::ignore = rig.setup->page_prompt(Context::background(), ask);
  EXPECT_EQ(rig.opened.size(), 1u) << "the page polls: nothing opens";
}

TEST(SetupPage, FreshNonceAndLockedHeaders) {
  Rig rig;
  auto one = rig.call("GET", "/setup", "", false);
  auto two = rig.call("GET", "/setup", "", false);
  ASSERT_EQ(one.code(), 200);
  std::smatch m;
  std::string csp = one.sent_headers.value("Content-Security-Policy");
  ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src 'nonce-([A-Za-z0-9_-]{24})'")));
  std::string nonce = m[1];
  EXPECT_EQ(csp, "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                     "'; img-src 'self' blob: data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                     "form-action 'none'");
  EXPECT_NE(two.sent_headers.value("Content-Security-Policy"), csp);
  EXPECT_NE(one.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(one.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(one.body.find("{{nonce}}"), std::string::npos);
  for (auto [k, v] : {std::pair{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"},
                      {"X-Content-Type-Options", "nosniff"}}) {
    EXPECT_EQ(one.sent_headers.value(k), v) << k;
  }
  // No markup is built from the bridge's texts.
  EXPECT_EQ(one.body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(one.body.find("insertAdjacentHTML"), std::string::npos);

  net::Request relayed = net::make_request("GET", "/setup");
  relayed.host = "127.0.0.1:8787";
  relayed.headers.set("X-Pelk-Channel", std::string(64, '5'));
  net::Recorder rec;
  rig.h(rec, relayed);
  EXPECT_TRUE(plain_404(rec));
}

TEST(SetupPage, LocalTradesTheKeyForATicket) {
  Rig rig;
  auto rec = rig.call("GET", "/local?k=" + kLocalKey, "", false);
  ASSERT_EQ(rec.code(), 303);
  std::string to = rec.sent_headers.value("Location");
  EXPECT_TRUE(std::regex_match(to, std::regex("/setup#t=[A-Za-z0-9_-]{32}"))) << to;
  EXPECT_EQ(rec.sent_headers.value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(rig.redeem(to.substr(9)).code(), 200);
  EXPECT_TRUE(plain_404(rig.call("GET", "/local?k=" + std::string(64, 'b'), "", false)));
  EXPECT_TRUE(plain_404(rig.call("GET", "/local", "", true, "tolvo.example:8787")));
  EXPECT_EQ(rig.call("GET", "/local", "", true).code(), 303) << "the header works too";
}

TEST(SetupPage, StateAndTheLatestVersionCache) {
  std::atomic<int> fetches{0};
  std::string answer = "0.22.0";
  std::mutex mu;
  Rig rig([&](Setup::Deps& d, Joins::Deps&) {
    d.fetch_latest = [&](const Context&) -> Result<std::string> {
      ++fetches;
      std::lock_guard l(mu);
      return answer;
    };
  });
  auto first = rig.json(rig.call("GET", "/local/setup"));
  EXPECT_EQ(first["version"], "0.21.0");
  EXPECT_EQ(first["latest"], "") << "the first poll never waits for the network";
  EXPECT_TRUE(first["waiting"].is_null());
  EXPECT_EQ(first["invite"], false);
  EXPECT_EQ(first["commands"]["start"], "~/.local/bin/tolvo up");
  auto latest = [&] { return rig.json(rig.call("GET", "/local/setup"))["latest"].get<std::string>(); };
  for (int i = 0; i < 200 && latest() != "0.22.0"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(latest(), "0.22.0");
  {
    std::lock_guard l(mu);
    answer = "1.2.3.4.5";
  }
  rig.now += 2h;
  std::ignore = rig.call("GET", "/local/setup");
  for (int i = 0; i < 200 && fetches.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(latest(), "0.22.0") << "a bad version keeps the last one";
  EXPECT_EQ(fetches.load(), 2) << "one fetch an hour";
}

// The version fetch runs in the book's own task group, under the wrap it was given (the
// bridge's diagnostics guard), and stopping the book waits for a fetch still running and
// starts no other.
TEST(SetupPage, TheVersionFetchRunsUnderTheWrapAndEndsWithTheBook) {
  std::mutex mu;
  std::vector<std::string> wrapped;
  std::atomic<bool> release{false}, done{false};
  SetupBook book([&](const std::string& name, const std::function<void()>& task) {
    {
      std::lock_guard l(mu);
      wrapped.push_back(name);
    }
    task();
  });
  auto fetch = [&](const Context&) -> Result<std::string> {
    while (!release) std::this_thread::sleep_for(1ms);
    done = true;
    return std::string("0.3.0");
  };
  const Time t0 = Time{} + 24h;
  EXPECT_EQ(book.latest(t0, Context::background(), fetch), "");
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  book.stop();
  EXPECT_TRUE(done) << "stop waits for the running fetch";
  releaser.join();
  EXPECT_EQ(book.latest(t0 + 3h, Context::background(), fetch), "0.3.0");
  std::lock_guard l(mu);
  EXPECT_EQ(wrapped, std::vector<std::string>{"setup latest"}) << "no fetch starts after stop";
}

TEST(SetupPage, AWaitingPhoneAndTheOwnersPhoneAgain) {
  Rig rig;
  auto& keeper = rig.b.server->keeper;
  const std::string mine(64, 'e'), theirs(64, 'f');
  auto owner = keeper->device_store().add_device("Ann's iPhone", "owner");
  auto member = keeper->device_store().add_device("Sam's iPhone", "member");
  ASSERT_TRUE(owner && member);
  ASSERT_TRUE(keeper->device_store().set_install(owner->device.id, mine));
  ASSERT_TRUE(keeper->device_store().set_install(member->device.id, theirs));

  EXPECT_TRUE(waiting_of(std::nullopt, "", keeper.get()).is_null());
  auto again = waiting_of(pair::Desk::Waiting{"1234", "iPhone", mine}, "192.168.1.9", keeper.get());
  EXPECT_EQ(again, (nlohmann::ordered_json{{"code", "1234"}, {"name", "iPhone"}, {"from", "192.168.1.9"},
                                           {"again", kOwnerAgain}}));
  for (pair::Keeper* k : {keeper.get(), static_cast<pair::Keeper*>(nullptr)}) {
    auto plain = waiting_of(pair::Desk::Waiting{"1234", "iPhone", theirs}, "", k);
    EXPECT_FALSE(plain.contains("again")) << "a member's phone, or no keeper";
    EXPECT_EQ(plain["code"], "1234");
  }
}

TEST(SetupPage, CommandLinesAsTypedInATerminal) {
  struct Case {
    const char* path;
    const char* start;
  } cases[] = {
      {"/home/ann/.local/bin/tolvo", "~/.local/bin/tolvo up"},
      {"/home/ann/my tools/tolvo", "\"$HOME\"/'my tools/tolvo' up"},
      {"/opt/it's/tolvo", "'/opt/it'\\''s/tolvo' up"},
      {"/usr/local/bin/tolvo", "/usr/local/bin/tolvo up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup_commands(terminal_path(c.path, "/home/ann"))["start"], c.start) << c.path;
  }
  for (const char* inside : {"/Applications/Tolvo Companion.app/Contents/Resources/tolvo", "/usr/lib/tolvo-companion/tolvo",
                             "/home/ann/.local/lib/tolvo-companion/tolvo"}) {
    auto bundled = setup_commands(self_command_of(inside, "/home/ann"));
    EXPECT_EQ(bundled.size(), 2u) << inside << bundled.dump();
    EXPECT_TRUE(bundled.contains("install") && bundled.contains("uninstall"));
  }
  EXPECT_EQ(self_command_of("/opt/tolvo-companion-tools/tolvo", "/home/ann"), "/opt/tolvo-companion-tools/tolvo");
  EXPECT_FALSE(self_command("/home/ann").empty()) << "this test program has a path";
}

// The launcher files' names are lower-case hex only; versions have one to four parts.
TEST(SetupPage, LauncherNamesAndVersionShapes) {
  EXPECT_TRUE(launcher_shape("setup-0123456789abcdef0123456789abcdef.html"));
  EXPECT_FALSE(launcher_shape("setup-0123456789ABCDEF0123456789abcdef.html"));
  EXPECT_FALSE(launcher_shape("setup-0123456789abcdef0123456789abcdef.html.bak"));
  EXPECT_TRUE(version_shape("1.2.3.4"));
  EXPECT_TRUE(version_shape("12"));
  EXPECT_FALSE(version_shape("1.2.3.4.5"));
  EXPECT_FALSE(version_shape("v1.2"));
}

TEST(LocalDecisions, ApproveRejectAndRevoke) {
  Rig rig;
  auto bad = rig.call("POST", "/local/approve", "");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(rig.error(bad), "bad_request");
  EXPECT_EQ(rig.error(rig.call("POST", "/local/approve", R"({"code":"1234-5678"})")), "confirm_mismatch");
  EXPECT_EQ(rig.error(rig.call("POST", "/local/reject", R"({"code":"1234-5678"})")), "confirm_mismatch");

  ASSERT_TRUE(rig.b.server->keeper->device_store().add_device("Twin", "member"));
  ASSERT_TRUE(rig.b.server->keeper->device_store().add_device("Twin", "member"));
  size_t before = rig.b.server->keeper->device_store().list().size();
  EXPECT_EQ(rig.call("POST", "/local/revoke", R"({"name":"Twin"})").code(), 204);
  EXPECT_LE(rig.b.server->keeper->device_store().list().size(), before - 1);
  for (const char* body : {R"({"name":"   "})", R"({"name":"Nobody"})"}) {
    auto rec = rig.call("POST", "/local/revoke", body);
    EXPECT_EQ(rec.code(), 404) << body;
    EXPECT_EQ(rig.json(rec)["message"], "no phone with that name") << body;
  }
}

TEST(OwnerSetup, TwoCodesInARowAndTheImage) {
  Rig rig;
  EXPECT_TRUE(plain_404(rig.call("GET", "/local/owner-setup.png")));
  auto state = rig.json(rig.call("GET", "/local/owner-setup"));
  EXPECT_EQ(state, (nlohmann::json{{"available", true}, {"live", false}}));

  auto one = rig.call("POST", "/local/owner-setup", "{}");
  ASSERT_EQ(one.code(), 200) << one.body;
  EXPECT_EQ(one.sent_headers.value("Cache-Control"), "no-store");
  auto two = rig.call("POST", "/local/owner-setup", "{}");
  ASSERT_EQ(two.code(), 200) << two.body;
  std::string first = rig.json(one)["id"], second = rig.json(two)["id"];
  EXPECT_NE(first, second);
  auto listed = rig.json(rig.call("GET", "/local/invites"))["invites"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[0]["role"], "owner");
  EXPECT_EQ(rig.json(rig.call("GET", "/local/owner-setup"))["live"], true);

  auto png = rig.call("GET", "/local/owner-setup.png");
  EXPECT_EQ(png.code(), 200);
  EXPECT_EQ(png.sent_headers.value("Content-Type"), "image/png");
  EXPECT_TRUE(png.body.starts_with("\x89PNG"));
  EXPECT_TRUE(plain_404(rig.call("GET", "/local/invite.png?id=" + second))) << "an owner code is never an invite image";
  EXPECT_TRUE(plain_404(rig.call("GET", "/local/invite.png"))) << "the newest link skips owner codes";

  EXPECT_EQ(rig.call("POST", "/local/owner-setup/cancel", "{}").code(), 204);
  EXPECT_EQ(rig.json(rig.call("GET", "/local/owner-setup"))["live"], false);
  EXPECT_EQ(rig.call("POST", "/local/owner-setup/cancel", "{}").code(), 204) << "nothing live is fine too";

  ASSERT_TRUE(rig.b.server->keeper->device_store().add_device("Owner phone", "owner"));
  auto taken = rig.call("POST", "/local/owner-setup", "{}");
  EXPECT_EQ(taken.code(), 409);
  EXPECT_EQ(rig.error(taken), "owner_exists");
  EXPECT_EQ(taken.sent_headers.value("X-Pelk-Error"), "owner_exists");
  EXPECT_EQ(rig.json(rig.call("GET", "/local/owner-setup")), (nlohmann::json{{"available", false}, {"live", false}}));
}

TEST(OwnerSetup, TheScreenGateBothWays) {
  Rig rig;
  // A phone watches: no code is made or drawn.
  rig.watching = true;
  auto refused = rig.call("POST", "/local/owner-setup", "{}");
  EXPECT_EQ(refused.code(), 409);
  EXPECT_EQ(rig.error(refused), "screen_shared");
  rig.watching = false;

  // A gated watch holds codes off until it is released, once.
  int started = 0;
  auto gated = rig.setup->watch_gated([&]() -> Status {
    ++started;
    return {};
  });
  ASSERT_FALSE(gated.refused);
  EXPECT_EQ(rig.error(rig.call("POST", "/local/owner-setup", "{}")), "screen_shared");
  gated.release();
  gated.release();
  ASSERT_EQ(rig.call("POST", "/local/owner-setup", "{}").code(), 200);

  // A live code: a new watch is refused and never starts; the drawing waits for the watcher.
  auto blocked = rig.setup->watch_gated([&]() -> Status {
    ++started;
    return {};
  });
  EXPECT_TRUE(blocked.refused);
  EXPECT_EQ(started, 1);
  rig.watching = true;
  EXPECT_EQ(rig.error(rig.call("GET", "/local/owner-setup.png")), "screen_shared");
  rig.watching = false;
  EXPECT_EQ(rig.call("GET", "/local/owner-setup.png").code(), 200);
  auto failed = rig.setup->watch_gated([]() -> Status { return fail("screen: no display"); });
  EXPECT_TRUE(failed.refused);
}

TEST(OwnerSetup, NeedsAProperLocalKeyAndTheMac) {
  Rig odd;
  odd.b.server->local_key = std::string(64, 'z');
  net::Request r = net::make_request("GET", "/local/owner-setup");
  r.host = "127.0.0.1:8787";
  r.headers.set("X-Pelk-Local", std::string(64, 'z'));
  net::Recorder rec;
  odd.h(rec, r);
  EXPECT_TRUE(plain_404(rec));

  Rig host([](Setup::Deps& d, Joins::Deps&) { d.host_mode = true; });
  EXPECT_EQ(host.json(host.call("GET", "/local/owner-setup")), (nlohmann::json{{"available", false}, {"live", false}}));
  EXPECT_EQ(host.error(host.call("POST", "/local/owner-setup", "{}")), "host");
  Rig keyless([](Setup::Deps& d, Joins::Deps&) { d.e2e_public.clear(); });
  EXPECT_EQ(keyless.error(keyless.call("POST", "/local/owner-setup", "{}")), "no_key");
}

TEST(OwnerSetup, OrphanedCodesEndAtStart) {
  Rig rig;
  ASSERT_EQ(rig.call("POST", "/local/owner-setup", "{}").code(), 200);
  // Another process on the same folder holds no link for that code.
  auto again = pair::Keeper::load(rig.b.dir, "");
  ASSERT_TRUE(again);
  httpapi::Setup::Deps d;
  d.keeper = *again;
  httpapi::Setup next(std::move(d));
  ASSERT_TRUE(next.end_orphan_setup_codes());
  EXPECT_TRUE((*again)->invite_store().invites().empty());
  // The code this process made stays.
  ASSERT_EQ(rig.call("POST", "/local/owner-setup", "{}").code(), 200);
  ASSERT_TRUE(rig.setup->end_orphan_setup_codes());
  EXPECT_EQ(rig.json(rig.call("GET", "/local/owner-setup"))["live"], true);
}

TEST(OwnerNotices, EachNewOwnerOnceToTheOthers) {
  std::vector<std::string> pushed;
  Rig rig([&](Setup::Deps& d, Joins::Deps&) {
    d.notice_push = [](const PushPhone& p, std::string_view title, std::string_view text,
                       std::string_view collapse) -> Result<SealedPush> {
      SealedPush s;
      s.token = p.token;
      s.sealed = std::string(title) + "|" + std::string(text);
      s.collapse = std::string(collapse);
      return s;
    };
    d.send_push = [&](const SealedPush& p) {
      pushed.push_back(p.token + " " + p.sealed + " " + p.collapse);
      return true;
    };
  });
  auto& k = *rig.b.server->keeper;
  auto old = k.device_store().add_device("Old owner", "owner");
  ASSERT_TRUE(old);
  pair::Push push;
  push.token = "tok-old";
  push.env = "prod";
  push.key = crypto::base64_encode(std::string(32, 'k'));
  ASSERT_TRUE(k.push_store().set_push(old->device.id, push));
  ASSERT_TRUE(k.device_store().watch_owners());
  rig.setup->notice_owners();
  EXPECT_TRUE(pushed.empty()) << "an owner from before the watch is no news";
  auto added = k.device_store().add_device("New owner", "owner");
  ASSERT_TRUE(added);
  rig.setup->notice_owners();
  rig.setup->notice_owners();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], "tok-old New owner is now an owner of This Mac|If you didn't expect this, remove it in Tolvo "
                       "Companion on This Mac. owner-" + added->device.id);
  EXPECT_NE(rig.b.process_log().find("now an owner"), std::string::npos);
}

TEST(Invites, MakeListCancelOnTheLocalDoor) {
  Rig rig;
  auto made = rig.call("POST", "/local/invite", "");
  ASSERT_EQ(made.code(), 200) << made.body;
  auto j = rig.json(made);
  EXPECT_EQ(j["kind"], "qr");
  EXPECT_TRUE(j["link"].get<std::string>().starts_with("https://join.example/join#v1."));
  EXPECT_EQ(made.sent_headers.value("Cache-Control"), "no-store");
  auto expires = timefmt::parse_rfc3339(j["expires"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_LE(*expires - rig.now, 10min + 1s);
  EXPECT_EQ(rig.invites_changed, 1);

  auto png = rig.call("GET", "/local/invite.png");
  EXPECT_EQ(png.code(), 200);
  EXPECT_EQ(png.sent_headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(rig.call("GET", "/local/invite.png?id=" + j["id"].get<std::string>()).code(), 200);

  auto listed = rig.json(rig.call("GET", "/local/invites"))["invites"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["role"], "member");
  EXPECT_FALSE(listed[0].contains("waiting"));

  EXPECT_EQ(rig.error(rig.call("POST", "/local/invites/ABCDEF0123456789/cancel")), "not_found");
  EXPECT_EQ(rig.error(rig.call("POST", "/local/invites/0123456789abcdef/cancel")), "not_found");
  EXPECT_EQ(rig.call("POST", "/local/invites/" + j["id"].get<std::string>() + "/cancel").code(), 204);
  EXPECT_EQ(rig.json(rig.call("GET", "/local/invites")), (nlohmann::json{{"invites", nlohmann::json::array()}}));
  EXPECT_TRUE(plain_404(rig.call("GET", "/local/invite.png")));
}

TEST(Invites, RefusedOptions) {
  Rig rig;
  std::string future = timefmt::rfc3339(rig.now + 1h), past = timefmt::rfc3339(rig.now - 1h);
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 65; ++i) many.push_back("p" + std::to_string(i));
  struct Case {
    nlohmann::json body;
    const char* code;
    const char* message;
  } cases[] = {
      {{{"role", "guest"}}, "bad_request", "a guest needs projects or sessions, a mode and an end date"},
      {{{"role", "member"}, {"guest", {{"projects", {"p"}}, {"mode", "watch"}, {"ends", future}}}},
       "bad_request", "only a guest has limits"},
      {{{"kind", "QR"}}, "bad_request", "kind must be qr or link"},
      {{{"role", "owner"}}, "bad_request", "role must be member or guest"},
      {{{"role", "owner"}, {"kind", "x"}}, "bad_request", "kind must be qr or link"},
      {{{"role", "guest"}, {"guest", {{"projects", many}, {"mode", "watch"}, {"ends", future}}}},
       "bad_request", "a guest names too many projects or sessions"},
      {{{"role", "guest"}, {"guest", {{"projects", {"p"}}, {"mode", "watch"}, {"ends", past}}}},
       "bad_request", "a guest needs an end date in the future"},
      {{{"role", "guest"}, {"guest", {{"projects", {"p"}}, {"mode", "reply"}, {"ends", future}}}},
       "reply_unavailable", "Guests who can reply aren't available yet."},
  };
  for (const Case& c : cases) {
    auto rec = rig.call("POST", "/local/invite", c.body.dump());
    EXPECT_EQ(rec.code(), 400) << c.body.dump();
    EXPECT_EQ(rig.error(rec), c.code) << c.body.dump();
    EXPECT_EQ(rig.json(rec)["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(rig.error(rig.call("POST", "/local/invite", "[1]")), "bad_request");

  Rig replies([](Setup::Deps&, Joins::Deps& j) { j.guest_replies = true; });
  auto ok = replies.call("POST", "/local/invite", cases[7].body.dump());
  EXPECT_EQ(ok.code(), 200) << ok.body;
}

TEST(Invites, SixtyFourLiveAtMostAndTheirHome) {
  Rig rig;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.call("POST", "/local/invite", "{}").code(), 200) << i;
  auto full = rig.call("POST", "/local/invite", "{}");
  EXPECT_EQ(full.code(), 429);
  EXPECT_EQ(rig.error(full), "too_many_invites");
  std::string id = rig.json(rig.call("GET", "/local/invites"))["invites"][0]["id"];
  EXPECT_EQ(rig.call("POST", "/local/invites/" + id + "/cancel").code(), 204);
  EXPECT_EQ(rig.call("POST", "/local/invite", "{}").code(), 200);

  Rig host([](Setup::Deps&, Joins::Deps& j) { j.host_mode = true; });
  EXPECT_EQ(host.error(host.call("POST", "/local/invite", "{}")), "host");
  Rig keyless([](Setup::Deps&, Joins::Deps& j) { j.e2e_public.clear(); });
  EXPECT_EQ(keyless.error(keyless.call("POST", "/local/invite", "{}")), "no_key");
}

TEST(Invites, ScopeListsFoldersAndTheNewestFiftyThreads) {
  Rig rig([](Setup::Deps&, Joins::Deps& j) {
    j.host_mode = true;
    j.pelk_projects = [](const Context&) -> Result<nlohmann::json> { return nlohmann::json::array({{{"id", "pelk"}}}); };
    j.acp_projects = [] { return nlohmann::json::array({{{"id", "f1"}, {"name", "Folder"}, {"path", "/x"}}}); };
    j.acp_threads = [] {
      nlohmann::json rows = nlohmann::json::array();
      for (int i = 0; i < 60; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-01-01T00:%02d:00Z", i);
        rows.push_back({{"id", "acp-" + std::to_string(i)}, {"name", 7}, {"updatedAt", at}});
      }
      return rows;
    };
  });
  auto j = rig.json(rig.call("GET", "/local/scope"));
  EXPECT_EQ(j["projects"], (nlohmann::json::array({{{"id", "f1"}, {"name", "Folder"}}}))) << "a host lists no desktop app";
  ASSERT_EQ(j["sessions"].size(), 50u);
  EXPECT_EQ(j["sessions"][0]["id"], "acp-59");
  EXPECT_EQ(j["sessions"][0]["name"], "") << "a value that is no text is empty";
  EXPECT_EQ(j["sessions"][49]["id"], "acp-10");
}

TEST(Invites, ScopeAsksTheDesktopAppOnlyWhileItIsUpOrAlone) {
  struct Case {
    const char* word;
    bool acp;
    bool desktop;
  };
  for (const Case& c : {Case{"up", true, true}, Case{"closed", true, false}, Case{"absent", true, false},
                        Case{"closed", false, true}}) {
    Rig rig([&](Setup::Deps&, Joins::Deps& j) {
      j.acp = c.acp;
      j.pelk_now = [w = std::string(c.word)](const Context&) { return w; };
      j.pelk_projects = [](const Context&) -> Result<nlohmann::json> {
        return nlohmann::json::array({{{"id", "p1"}, {"name", "App project"}, {"path", "/a"}}});
      };
      j.pelk_sessions = [](const Context&) -> Result<nlohmann::json> {
        return nlohmann::json::array({{{"id", "s1"}, {"name", "Fix it"}, {"goal", "tests"}, {"projectId", "p1"},
                                       {"projectName", "App project"}, {"git", true}}});
      };
      j.acp_projects = [] { return nlohmann::json::array({{{"id", "f1"}, {"name", "Folder"}}}); };
    });
    auto j = rig.json(rig.call("GET", "/local/scope"));
    SCOPED_TRACE(std::string(c.word) + (c.acp ? " with direct threads" : " alone"));
    if (c.desktop) {
      EXPECT_EQ(j["projects"], (nlohmann::json::array({{{"id", "p1"}, {"name", "App project"}},
                                                       {{"id", "f1"}, {"name", "Folder"}}})));
      EXPECT_EQ(j["sessions"], (nlohmann::json::array({{{"id", "s1"}, {"name", "Fix it"}, {"goal", "tests"},
                                                       {"projectId", "p1"}, {"projectName", "App project"}}})));
    } else {
      EXPECT_EQ(j["projects"], (nlohmann::json::array({{{"id", "f1"}, {"name", "Folder"}}})));
      EXPECT_EQ(j["sessions"], nlohmann::json::array());
    }
  }
  Rig failing([](Setup::Deps&, Joins::Deps& j) {
    j.pelk_projects = [](const Context&) -> Result<nlohmann::json> { return fail("daemon: not running"); };
    j.pelk_sessions = [](const Context&) -> Result<nlohmann::json> { return fail("daemon: not running"); };
  });
  auto rec = failing.call("GET", "/local/scope");
  EXPECT_EQ(rec.code(), 200) << "a failed desktop read only leaves its rows out";
  EXPECT_EQ(failing.json(rec), (nlohmann::json{{"projects", nlohmann::json::array()}, {"sessions", nlohmann::json::array()}}));
}

TEST(LocalJoins, TheCompanionsList) {
  Rig rig;
  auto j = rig.json(rig.call("GET", "/local/joins"));
  EXPECT_EQ(j, (nlohmann::json{{"joins", nlohmann::json::array()}, {"joined", nlohmann::json::array()}}));
  auto bad = rig.call("POST", "/local/joins/0123456789abcdef/approve", "{}");
  EXPECT_EQ(bad.code(), 400);
  auto gone = rig.call("POST", "/local/joins/0123456789abcdef/deny", R"({"code":"1234","fp":"0123456789abcdef"})");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(rig.error(gone), "not_found");
}

}  // namespace
}  // namespace tolvo::httpapi
