// The companion's loopback routes on a running bridge: status and its page, the settings it
// changes, the paired phones, crash-report consent and reports, and feedback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpapi/companion/companion.hpp"
#include "internal/pair/pair.hpp"
#include "lib/proc/proc.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using nlohmann::json;

class Companion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Bridge::start();
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = std::move(*started);
    auto k = pair::Keeper::load(bridge_->dir(), "");
    ASSERT_TRUE(k) << k.error().message();
    keeper_ = *k;
  }

  const Bridge& b() const { return *bridge_; }

  // A call from the companion: the local key in its header.
  net::ClientResponse call(const std::string& method, const std::string& path, std::string body = {},
                           net::Headers extra = {}) {
    net::Headers h = b().local_headers();
    for (const auto& [name, value] : extra.all()) h.set(name, value);
    auto res = b().call(method, path, std::move(body), h);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : net::ClientResponse{};
  }
  json status() {
    auto res = call("GET", "/companion/status");
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static net::Headers headers(const Pairs& pairs) {
    net::Headers h;
    for (const auto& [name, value] : pairs) h.add(name, value);
    return h;
  }
  static std::string code(const net::ClientResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() + ": " + j["message"].get<std::string>()
                                                : "";
  }

  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<pair::Keeper> keeper_;
};

TEST_F(Companion, StatusPageAndTheKeyInTheQuery) {
  json s = status();
  EXPECT_EQ(s["name"].get<std::string>().empty(), false);
  EXPECT_EQ(s["on"], true);
  EXPECT_EQ(s["line"], httpapi::companion_line(s["state"].get<std::string>(), true)) << s;
  EXPECT_EQ(s["phones"], json::array());
  EXPECT_EQ(s["sidebar"], "");
  // The screen helper is built beside the program; sharing starts switched off.
  EXPECT_EQ(s["screen"]["available"], true);
  EXPECT_EQ(s["screen"]["on"], false);
  EXPECT_EQ(s["diagnostics"], false);
  EXPECT_EQ(s["diagnosticsAnswered"], false);

  // The page opens with the key in "k"; no log keeps it. What the page and the companion
  // call then takes the key in the header only.
  const std::string key = b().local_key();
  auto page = b().get("/companion?k=" + key);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.value("Cache-Control"), "no-cache");
  EXPECT_NE(page->body.find("<title>Remote control</title>"), std::string::npos);
  EXPECT_NE(page->body.find("role=\"switch\""), std::string::npos);
  // Names chosen by phones go in as text only.
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page->body.find("insertAdjacentHTML"), std::string::npos);
  for (const std::string path : {"/companion/status", "/companion/folders"}) {
    auto by_query = b().get(path + "?k=" + key + "&x=1");
    ASSERT_TRUE(by_query);
    EXPECT_EQ(by_query->status, 404) << path;
  }
  auto folders = b().get("/companion/folders?x=1", b().local_headers());
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->status, 200);

  // Another computer, or this one without the key, meets the plain 404.
  for (const auto& [path, extra] : std::vector<std::pair<std::string, Pairs>>{
           {"/companion/status", {}},
           {"/companion/status?k=" + std::string(key.size(), '0'), {}},
           {"/companion/status?k=" + key, {{"X-Forwarded-For", "198.51.100.7"}}},
           {"/companion?k=" + key, {{"X-Real-IP", "198.51.100.7"}}},
       }) {
    auto res = b().get(path, headers(extra));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }

  EXPECT_TRUE(b().wait_output("path=/companion/folders status=200")) << b().out();
  EXPECT_EQ(b().out().find(key), std::string::npos) << b().out();
  EXPECT_EQ(b().err().find(key), std::string::npos) << b().err();
  EXPECT_EQ(b().out().find("k="), std::string::npos) << b().out();
  EXPECT_EQ(tolvo::testing::read_file(b().dir() / "requests.log").find(key), std::string::npos);
}

TEST_F(Companion, SwitchAndName) {
  EXPECT_EQ(call("POST", "/companion/remote", "{}").status, 204);
  json s = status();
  EXPECT_EQ(s["on"], false);
  EXPECT_EQ(s["line"], "Remote control is off. This Mac stays private.");
  EXPECT_EQ(call("POST", "/companion/remote", R"({"on": true})").status, 204);
  EXPECT_EQ(status()["on"], true);
  EXPECT_EQ(code(call("POST", "/companion/remote", R"({"on": "yes"})")), "bad_request: bad body");

  EXPECT_EQ(code(call("POST", "/companion/name", R"({"name": "   "})")), "bad_request: a name is required");
  // Passed on as given, saved cleaned.
  EXPECT_EQ(call("POST", "/companion/name", R"({"name": " Studio \"B\" "})").status, 204);
  EXPECT_EQ(status()["name"], "Studio B");

  // The bridge has no desktop app here.
  EXPECT_EQ(code(call("POST", "/companion/sidebar", R"({"position": "left"})")),
            "pelk_quit: Pelk is not installed on this Mac.");
}

TEST_F(Companion, PhonesChangeOwnerAndRole) {
  auto a = keeper_->device_store().add_device("Phone A", "owner");
  auto b2 = keeper_->device_store().add_device("<img src=x onerror=alert(1)>", "member");
  ASSERT_TRUE(a && b2);
  auto role_of = [&](const std::string& id) {
    json s = status();
    for (const json& p : s["phones"]) {
      if (p["id"] == id) return p["role"].get<std::string>();
    }
    return std::string("gone");
  };
  auto body = [](const std::string& id, const std::string& role = "") {
    json j{{"id", id}};
    if (!role.empty()) j["role"] = role;
    return j.dump();
  };

  EXPECT_EQ(call("POST", "/companion/phone/owner", body(b2->device.id)).status, 204);
  EXPECT_EQ(role_of(b2->device.id), "owner");
  EXPECT_EQ(role_of(a->device.id), "member");
  // A member has no owner date; the name a phone chose comes back as it was given.
  json phones = status()["phones"];
  for (const json& p : phones) {
    if (p["id"] == a->device.id) {
      EXPECT_FALSE(p.contains("ownerSince")) << p;
    } else if (p["id"] == b2->device.id) {
      EXPECT_EQ(p["name"], "<img src=x onerror=alert(1)>") << p;
    }
  }

  EXPECT_EQ(code(call("POST", "/companion/phone/role", body(b2->device.id, "member"))),
            "last_owner: This is the Mac's last owner. Make another of your devices an owner first.");
  EXPECT_EQ(call("POST", "/companion/phone/role", body(a->device.id, "owner")).status, 204);
  EXPECT_EQ(role_of(a->device.id), "owner");

  // The pairing routes take the key from the header only, and refuse another site's page.
  const std::string key = b().local_key();
  for (const auto& [path, extra] : std::vector<std::pair<std::string, Pairs>>{
           {"/companion/phone?k=" + key, {}},
           {"/companion/phone", {{"X-Pelk-Local", key}, {"Origin", "http://evil.example"}}},
           {"/companion/phone", {{"X-Pelk-Local", key}, {"Host", "evil.example"}}},
       }) {
    auto res = b().call("POST", path, body(a->device.id), headers(extra));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_EQ(role_of(a->device.id), "owner");

  EXPECT_EQ(call("POST", "/companion/phone", body(a->device.id)).status, 204);
  EXPECT_EQ(role_of(a->device.id), "gone");
  EXPECT_EQ(code(call("POST", "/companion/phone", body(a->device.id))), "not_found: no phone with that id");
  EXPECT_EQ(b().reach_as(a->token), 401);
}

// The page in a real browser: it reads the status with the key of its own address, and a
// name a phone chose shows as text, never as markup.
TEST_F(Companion, PageInHeadlessChromium) {
  auto chromium = proc::look_path("chromium");
  if (!chromium) GTEST_SKIP() << "no chromium on this machine";
  ASSERT_TRUE(keeper_->device_store().add_device("<img src=x onerror=alert(1)>", "owner"));
  ASSERT_TRUE(keeper_->device_store().add_device("Member phone", "member"));
  TempDir profile{"companion-chromium"};
  auto shown = proc::run(Context::background().with_timeout(std::chrono::seconds(60)),
                         proc::Spec{.argv = {chromium->string(), "--headless", "--no-sandbox", "--disable-gpu",
                                             "--no-first-run", "--user-data-dir=" + profile.path().string(),
                                             "--virtual-time-budget=3000", "--dump-dom",
                                             b().url("/companion?k=" + b().local_key())}});
  ASSERT_TRUE(shown) << shown.error().message();
  const std::string& dom = shown->out;
  EXPECT_NE(dom.find("<span>&lt;img src=x onerror=alert(1)&gt;</span><span class=\"role\">Owner</span>"),
            std::string::npos)
      << dom << shown->err;
  EXPECT_NE(dom.find("<span>Member phone</span><span class=\"role\">Member</span>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_NE(dom.find("aria-checked=\"true\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("Checking remote control."), std::string::npos) << dom;
}

TEST_F(Companion, ConsentReportsFeedbackAndFolders) {
  EXPECT_EQ(call("POST", "/companion/diagnostics", R"({"allowed": true})").status, 204);
  json s = status();
  EXPECT_EQ(s["diagnostics"], true);
  EXPECT_EQ(s["diagnosticsAnswered"], true);

  json report = {{"v", 1},          {"source", "companion"}, {"kind", "crash"}, {"signature", std::string(64, 'c')},
                 {"version", "1.4"}, {"build", "77"},         {"count", 1},      {"at", 1700000000000}};
  std::string raw = report.dump();
  raw.resize(httpapi::kCompanionReportMost, ' ');
  EXPECT_EQ(call("POST", "/companion/diagnostics/report", raw).status, 204);
  EXPECT_EQ(code(call("POST", "/companion/diagnostics/report", raw + " ")), "too_large: The report is too large.");
  EXPECT_EQ(code(call("POST", "/companion/diagnostics/report", "{}")),
            "bad_request: That is not a report this bridge sends.");
  auto queued = [&] {
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(b().dir() / "diagnostics")) {
      files += e.path().extension() == ".json" && e.path().filename() != "consent.json";
    }
    return files;
  };
  EXPECT_EQ(queued(), 1u);
  // Refusing drops what waits.
  EXPECT_EQ(call("POST", "/companion/diagnostics", R"({"allowed": false})").status, 204);
  EXPECT_EQ(status()["diagnostics"], false);
  EXPECT_EQ(queued(), 0u);

  EXPECT_EQ(code(call("POST", "/companion/feedback", std::string(relay::kFeedbackMax + 1, ' '))),
            "too_large: That report is too big. Send fewer or smaller pictures.");
  // No relay service answers this bridge.
  EXPECT_EQ(code(call("POST", "/companion/feedback", "{nope")), "bad_feedback: That report could not be read.");
  auto sent = call("POST", "/companion/feedback", R"({"text": "hello"})");
  EXPECT_EQ(sent.status, 502);
  EXPECT_EQ(code(sent), "relay_unreachable: The Tolvo relay could not be reached. Try again, or send it by mail.");

  fs::create_directory(b().home() / "Desktop");
  auto folders = json::parse(call("GET", "/companion/folders").body, nullptr, false);
  json want = json::array();
  for (auto [name, state] : {std::pair{"Downloads", "missing"}, {"Desktop", "allowed"}, {"Documents", "missing"}}) {
    want.push_back({{"name", name}, {"path", (b().home() / name).string()}, {"state", state}});
  }
  EXPECT_EQ(folders["folders"], want);
}

}  // namespace
}  // namespace tolvo::test
