// The setup page in headless Chromium, driven over its DevTools protocol: the ticket leaves
// the address bar and is spent, the owner's code is shown and ended, an invite's picture
// shows, and names from the bridge show as text, never as markup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/net/websocket.hpp"
#include "lib/proc/proc.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kHostile = "<img src=x onerror=alert(1)>";

// One page of a headless Chromium this test owns.
class Browser {
 public:
  static Result<std::unique_ptr<Browser>> start(const fs::path& profile) {
    auto exe = proc::look_path("chromium");
    if (!exe) return fail("no chromium");
    auto b = std::unique_ptr<Browser>(new Browser);
    b->port_ = free_port_pair();
    proc::Spec spec{.argv = {exe->string(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
                             "--remote-debugging-port=" + std::to_string(b->port_), "--user-data-dir=" + profile.string(),
                             "about:blank"},
                    .out = proc::Stdio::Null,
                    .err = proc::Stdio::Null,
                    .own_group = true};
    b->child_.emplace(TRY(proc::Child::start(spec)));
    // The page's own socket, once the browser lists it.
    for (int i = 0; i < 150; ++i) {
      net::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(b->port_) + "/json/list";
      req.timeout = 2s;
      if (auto res = net::fetch(Context::background(), req); res && res->status == 200) {
        auto list = nlohmann::json::parse(res->body, nullptr, false);
        for (const auto& t : list) {
          if (t.value("type", "") != "page") continue;
          b->ws_ = TRY(net::dial(t["webSocketDebuggerUrl"].get<std::string>(), Context::background().with_timeout(5s)));
          TRY(b->send("Page.enable"));
          TRY(b->send("Runtime.enable"));
          return b;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return fail("chromium did not list a page");
  }

  // One command; events read on the way are noted.
  Result<nlohmann::json> send(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    int id = ++next_;
    TRY_STATUS(ws_->send_text(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    Context ctx = Context::background().with_timeout(10s);
    while (true) {
      auto msg = TRY(ws_->read(ctx));
      auto j = nlohmann::json::parse(msg.data, nullptr, false);
      if (j.value("method", "") == "Page.javascriptDialogOpening") dialogs_.push_back(j["params"].value("message", ""));
      if (j.value("id", 0) != id) continue;
      if (j.contains("error")) return fail(j["error"].dump());
      return j["result"];
    }
  }
  // The value of an expression in the page.
  nlohmann::json eval(const std::string& expr) {
    auto r = send("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
    if (!r || !r->contains("result")) return nullptr;
    return (*r)["result"].value("value", nlohmann::json());
  }
  // Waits until an expression is true in the page.
  bool until(const std::string& expr, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (eval(expr) == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  const std::vector<std::string>& dialogs() const { return dialogs_; }

 private:
  Browser() = default;
  int port_ = 0;
  std::optional<proc::Child> child_;  // destroying it ends the browser's group
  std::unique_ptr<net::WebSocket> ws_;
  int next_ = 0;
  std::vector<std::string> dialogs_;
};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(SetupPage, InHeadlessChromium) {
  if (!proc::look_path("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
  auto started = Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  auto t = b.call("POST", "/local/ticket", "{}", b.local_headers());
  ASSERT_TRUE(t);
  std::string ticket = nlohmann::json::parse(t->body)["ticket"];

  tolvo::testing::TempDir profile("tolvo-chromium");
  auto browser = Browser::start(profile.path());
  ASSERT_TRUE(browser) << browser.error().message();
  Browser& page = **browser;
  ASSERT_TRUE(page.send("Page.navigate", {{"url", b.url("/setup#t=" + ticket)}}));

  // The ticket leaves the address bar and the history, and is traded for the key once.
  ASSERT_TRUE(page.until("location.hash === '' && !!sessionStorage.getItem('tolvo-local-key')"))
      << page.eval("location.href").dump();
  EXPECT_EQ(page.eval("location.href"), b.url("/setup"));
  EXPECT_EQ(page.eval("sessionStorage.getItem('tolvo-local-key')"), b.local_key());
  auto again = b.call("POST", "/local/ticket/redeem", nlohmann::json{{"ticket", ticket}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "the page spent the ticket";

  // The owner's setup code: shown as a picture, then ended.
  ASSERT_TRUE(page.until("!document.getElementById('owner-panel').classList.contains('hidden')"));
  page.eval("document.getElementById('owner-make').click()");
  ASSERT_TRUE(page.until("document.getElementById('owner-img').naturalWidth > 0"))
      << page.eval("document.getElementById('owner-msg').textContent").dump();
  EXPECT_TRUE(page.eval("document.getElementById('owner-msg').textContent.startsWith(\"Point the iPhone's Camera\")") == true);
  auto live = b.get("/local/owner-setup", b.local_headers());
  ASSERT_TRUE(live);
  EXPECT_EQ(nlohmann::json::parse(live->body)["live"], true);
  page.eval("document.getElementById('owner-end').click()");
  ASSERT_TRUE(page.until("document.getElementById('owner-msg').textContent === 'The code ended.'"));
  live = b.get("/local/owner-setup", b.local_headers());
  ASSERT_TRUE(live);
  EXPECT_EQ(nlohmann::json::parse(live->body)["live"], false);

  // An invite for a phone with a hostile name: its picture shows, the name stays text.
  page.eval("document.getElementById('invite-name').value = " + quoted(kHostile) +
            "; document.getElementById('invite-make').click()");
  ASSERT_TRUE(page.until("document.getElementById('invite-img').naturalWidth > 0"))
      << page.eval("document.getElementById('invite-msg').textContent").dump();
  EXPECT_EQ(page.eval("document.getElementById('invite-msg').textContent"),
            "Point " + kHostile + "'s Camera at this code. It works once, for 10 minutes.");
  EXPECT_EQ(page.eval("document.querySelectorAll('#invite-msg *').length"), 0);

  // A phone of that name in the phone list.
  page.eval("state.status = {phones: [{id: 'p1', name: " + quoted(kHostile) + ", role: 'member'}]}; drawPhones()");
  EXPECT_EQ(page.eval("document.querySelector('#phones .row span').firstChild.textContent"), kHostile);
  EXPECT_EQ(page.eval("document.querySelectorAll('#phones img').length"), 0);
  std::this_thread::sleep_for(300ms);
  page.eval("1");  // reads the events that came meanwhile
  EXPECT_TRUE(page.dialogs().empty()) << page.dialogs().front();
}

}  // namespace
}  // namespace tolvo::test
