// The setup page in headless Chromium, driven over its DevTools protocol: the ticket leaves
// the address bar and is spent, the owner's code is shown and ended, an invite's picture
// shows, the management cards change the bridge's accounts and folders, and names from the
// bridge show as text, never as markup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/proc/proc.hpp"
#include "tests/browser.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kHostile = "<img src=x onerror=alert(1)>";

// The page of a fresh ticket, once it holds the key and has loaded its cards.
void open_page(Bridge& b, Browser& page) {
  auto t = b.call("POST", "/local/ticket", "{}", b.local_headers());
  ASSERT_TRUE(t);
  std::string ticket = nlohmann::json::parse(t->body)["ticket"];
  ASSERT_TRUE(page.send("Page.navigate", {{"url", b.url("/setup#t=" + ticket)}}));
  ASSERT_TRUE(page.until("!first")) << page.eval("location.href").dump();
}

nlohmann::json local_get(Bridge& b, const std::string& path) {
  auto res = b.get(path, b.local_headers());
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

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

TEST(SetupPage, ManagementCardsInHeadlessChromium) {
  if (!proc::look_path("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
  auto started = Bridge::start();
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  fs::create_directories(b.home() / "proj");
  tolvo::testing::TempDir profile("tolvo-chromium");
  auto browser = Browser::start(profile.path());
  ASSERT_TRUE(browser) << browser.error().message();
  Browser& page = **browser;
  open_page(b, page);
  auto text = [&](const std::string& id) { return page.eval("document.getElementById('" + id + "').textContent"); };
  auto msg_is = [&](const std::string& id, const std::string& want) {
    return page.until("document.getElementById('" + id + "').textContent === " + quoted(want));
  };
  page.eval("window.confirm = (t) => { window.asked = t; return true; }");
  const std::string pick = "(id, v) => { const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change')); }";
  page.eval("window.pick = " + pick);

  // Accounts: empty, refused adds, an API-key account with a hostile name, a new sign-in.
  ASSERT_TRUE(page.until("document.getElementById('accounts').textContent.startsWith('No accounts yet.')"))
      << text("accounts").dump();
  struct Refused {
    const char* agent;
    const char* way;
    const char* message;
  };
  for (const Refused& c : {Refused{"codex", "apikey", "Paste the API key first."},
                           Refused{"gemini", "found", "No login of Gemini was found on this Mac. Pick another way."}}) {
    page.eval(std::string("pick('add-agent', '") + c.agent + "'); pick('add-way', '" + c.way +
              "'); document.getElementById('add-go').click()");
    EXPECT_TRUE(msg_is("accounts-msg", c.message)) << text("accounts-msg").dump();
  }
  page.eval("pick('add-agent', 'codex'); pick('add-way', 'apikey');"
            "document.getElementById('add-label').value = " + quoted(kHostile) + ";"
            "document.getElementById('add-key').value = ' sk-test-1234 '; document.getElementById('add-go').click()");
  ASSERT_TRUE(msg_is("accounts-msg", "Added.")) << text("accounts-msg").dump();
  EXPECT_EQ(page.eval("document.getElementById('add-key').value"), "") << "the key leaves the field";
  auto listed = local_get(b, "/companion/accounts");
  ASSERT_EQ(listed["accounts"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["accounts"][0]["label"], kHostile);
  EXPECT_EQ(listed["accounts"][0]["kind"], "apikey");
  const std::string keyed = listed["accounts"][0]["id"];
  ASSERT_TRUE(page.until("document.querySelectorAll('#accounts .acct').length === 1"));
  EXPECT_EQ(page.eval("document.querySelector('#accounts .acct .row div div').firstChild.textContent"), kHostile);
  EXPECT_EQ(page.eval("document.querySelectorAll('#accounts img, #chain img').length"), 0);
  EXPECT_EQ(page.eval("[...document.querySelectorAll('#accounts button')].map(b => b.textContent).join(',')"),
            "Replace key,Remove");

  page.eval("pick('add-agent', 'claude'); pick('add-way', 'new');"
            "document.getElementById('add-label').value = 'Work'; document.getElementById('add-go').click()");
  ASSERT_TRUE(msg_is("accounts-msg", "Added. Now sign it in from Terminal with the command above."))
      << text("accounts-msg").dump();
  EXPECT_TRUE(page.eval("!document.getElementById('signin-box').classList.contains('hidden')") == true);
  EXPECT_TRUE(page.eval("/^env( [A-Za-z_][A-Za-z0-9_]*='[^']*')* '/.test(document.getElementById('signin-cmd').textContent)") ==
              true)
      << text("signin-cmd").dump();
  ASSERT_TRUE(page.until("document.querySelectorAll('#accounts .acct').length === 2"));

  // The fallback order: every change goes to the bridge.
  auto chain = [&] { return local_get(b, "/companion/accounts")["chain"]; };
  ASSERT_TRUE(page.until("document.querySelectorAll('#chain .row').length === 2"));
  const std::string adds = "[...document.querySelectorAll('#chain button')].filter(b => b.textContent === 'Add to the order')";
  for (int left = page.eval(adds + ".length").get<int>(); left > 0; --left) {
    page.eval(adds + "[0].click()");
    ASSERT_TRUE(page.until(adds + ".length === " + std::to_string(left - 1)));
  }
  ASSERT_EQ(chain().size(), 2u) << chain().dump();
  const std::string head = chain()[0];
  page.eval("[...document.querySelectorAll('#chain button')].find(b => b.textContent === 'Leave out').click()");
  ASSERT_TRUE(page.until("document.getElementById('chain').textContent.includes(' · left out')"));
  EXPECT_EQ(chain().size(), 1u);
  EXPECT_NE(chain()[0], head) << "the first one was left out";
  page.eval("document.getElementById('auto-switch').click()");
  for (int i = 0; i < 50 && local_get(b, "/companion/accounts")["autoSwitch"] != true; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(local_get(b, "/companion/accounts")["autoSwitch"], true);

  // A new key through the row's form, which a redraw of the list leaves open and filled.
  const std::string api_row =
      "[...document.querySelectorAll('#accounts .acct')].find(a => a.textContent.includes('API key'))";
  page.eval(api_row + ".querySelector('button').click()");
  ASSERT_TRUE(page.until("!!document.querySelector('#accounts .inline input')"));
  page.eval("document.querySelector('#accounts .inline input').value = 'sk-new-5678'; drawAccounts()");
  EXPECT_EQ(page.eval("document.querySelector('#accounts .inline input').value"), "sk-new-5678");
  page.eval("document.querySelector('#accounts .inline button.go').click()");
  ASSERT_TRUE(msg_is("accounts-msg", "Kept in this Mac's Keychain.")) << text("accounts-msg").dump();
  EXPECT_TRUE(page.until("!document.querySelector('#accounts .inline')")) << "the form closes";

  // Removing asks first, in words that keep the name as text.
  page.eval("[...document.querySelectorAll('#accounts .acct')].find(a => a.textContent.includes('API key'))"
            ".querySelector('button.no').click()");
  ASSERT_TRUE(msg_is("accounts-msg", "Removed.")) << text("accounts-msg").dump();
  const bool made = listed["accounts"][0].value("made", false) && !listed["accounts"][0].value("home", "").empty();
  EXPECT_EQ(page.eval("window.asked"),
            "Remove " + kHostile + "?" + (made ? " Its sign-in folder, which Tolvo made, is deleted too." : ""));
  EXPECT_EQ(local_get(b, "/companion/accounts")["accounts"].size(), 1u);

  // Folders for direct threads.
  page.eval("document.getElementById('folder-add').click()");
  EXPECT_TRUE(msg_is("folders-msg", "Type the folder's path, such as ~/code/my-project."));
  page.eval("document.getElementById('folder-path').value = ' ~/proj '; document.getElementById('folder-add').click()");
  ASSERT_TRUE(msg_is("folders-msg", "Added.")) << text("folders-msg").dump();
  const std::string proj = (b.home() / "proj").string();
  ASSERT_TRUE(page.until("document.getElementById('folders').textContent.includes(" + quoted(proj) + ")"))
      << text("folders").dump();
  EXPECT_EQ(page.eval("document.getElementById('folder-path').value"), "");
  page.eval("document.querySelector('#folders button').click()");
  ASSERT_TRUE(msg_is("folders-msg", "Taken off the list. Its threads stay."));
  ASSERT_TRUE(page.until("document.getElementById('folders').textContent === 'No folders yet.'"));

  // Other computers and sandboxes show what their routes answer.
  auto hosts = b.get("/companion/hosts", b.local_headers());
  ASSERT_TRUE(hosts);
  if (hosts->status == 503) {
    EXPECT_EQ(text("hosts"), "This bridge does not add other computers.");
  } else if (hosts->status != 200) {
    EXPECT_EQ(text("hosts"), nlohmann::json::parse(hosts->body)["message"]);
  }
  auto sandbox = b.get("/companion/sandbox", b.local_headers());
  ASSERT_TRUE(sandbox);
  if (sandbox->status != 200) {
    EXPECT_EQ(text("sandbox-line"), nlohmann::json::parse(sandbox->body)["message"]);
  } else {
    // The card drawn from the bridge's own overview: its line and one row per runtime choice.
    auto overview = nlohmann::json::parse(sandbox->body);
    ASSERT_TRUE(page.until("document.getElementById('sandbox-line').textContent !== ''"));
    EXPECT_EQ(text("sandbox-line"),
              page.eval("sandboxLine(" + sandbox->body + ", " + overview["install"].dump() + ", false, false)"));
    EXPECT_EQ(page.eval("document.querySelectorAll('#runtimes .row').length"), overview["choices"].size());
  }

  // The words the cards make of answers.
  struct Shown {
    std::string expr, want;
  };
  const Shown shown[] = {
      {"signInLine({argv: ['claude', \"it's\"], env: {Z: 'z', 'A-B': 'x', B: \"b'c\"}})",
       "env B='b'\\''c' Z='z' 'claude' 'it'\\''s'"},
      {"signInLine({env: {A: 'a'}})", ""},
      {"runtimeRow({id: 'docker', supported: true, size: 400000}, {}, '', false).textContent",
       "Docker Desktopabout 1 MB to downloadSet up"},
      {"runtimeRow({id: 'docker', supported: true, size: 1600000}, {}, '', false).querySelector('.dim').textContent",
       "about 2 MB to download"},
      {"runtimeRow({id: 'container', supported: false, why: 'Needs macOS 26.', recommended: true}, {}, '', false).textContent",
       "Apple's container toolRecommended · Needs macOS 26."},
      {"runtimeRow({id: 'docker', supported: true, installed: true, running: false}, {}, 'docker', false).textContent",
       "Docker DesktopInstalled, not running · in useOpen Docker Desktop"},
      {"sandboxLine({runtime: 'docker', image: 'downloading', progress: 0.426}, {}, false, true)",
       "Downloading the sandbox desktop… 43%"},
      {"sandboxLine({runtime: 'container'}, {step: 'checking', runtime: 'docker'}, true, false)",
       "Checking its signature Docker Desktop…"},
      {"sandboxLine({}, {step: 'failed'}, false, false)", "The setup did not finish."},
      {"sandboxLine({}, {}, false, false)",
       "Sandboxes need Apple's container tool or Docker Desktop on this Mac. Set up installs the one you pick."},
  };
  for (const Shown& c : shown) EXPECT_EQ(page.eval(c.expr), c.want) << c.expr;

  // Cursor offers two ways; a way it lacks falls back to an API key without a login found.
  struct Switch {
    const char* from;
    const char* want;
  };
  for (const Switch& c : {Switch{"new", "apikey"}, Switch{"found", "found"}}) {
    page.eval(std::string("cards.accounts.found = []; pick('add-agent', 'claude'); pick('add-way', '") + c.from +
              "'); pick('add-agent', 'cursor')");
    EXPECT_EQ(page.eval("document.getElementById('add-way').value"), c.want) << c.from;
    EXPECT_EQ(page.eval("document.getElementById('add-way').options.length"), 2);
  }
  std::this_thread::sleep_for(300ms);
  page.eval("1");
  EXPECT_TRUE(page.dialogs().empty()) << page.dialogs().front();
}

}  // namespace
}  // namespace tolvo::test
