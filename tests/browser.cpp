#include "tests/browser.hpp"

#include <unistd.h>

#include <thread>

#include "lib/crypto/crypto.hpp"
#include "lib/net/client.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {

Result<std::unique_ptr<Browser>> Browser::start(const fs::path& profile, const std::vector<std::string>& switches) {
  auto exe = proc::look_path("chromium");
  if (!exe) return fail("no chromium");
  auto b = std::unique_ptr<Browser>(new Browser);
  b->port_ = free_port_pair();
  std::vector<std::string> argv{exe->string(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--no-default-browser-check", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync", "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=" + std::to_string(b->port_),
                                "--user-data-dir=" + profile.string()};
  // Chromium's sandbox refuses to run as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), switches.begin(), switches.end());
  argv.push_back("about:blank");
  proc::Spec spec{.argv = argv, .out = proc::Stdio::Null, .err = proc::Stdio::Null, .own_group = true};
  b->child_.emplace(TRY(proc::Child::start(spec)));
  // The page's own socket, once the browser lists it.
  for (int i = 0; i < 300; ++i) {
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

void Browser::note(const nlohmann::json& j) {
  const std::string method = j.value("method", "");
  if (method == "Page.javascriptDialogOpening") {
    dialogs_.push_back(j["params"].value("message", ""));
    // A dialog left open would stop the page: it is noted and dismissed.
    nlohmann::json close = {{"id", ++next_}, {"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", false}}}};
    std::ignore = ws_->send_text(close.dump());
  } else if (method == "Runtime.exceptionThrown") {
    const auto& d = j["params"]["exceptionDetails"];
    errors_.push_back(d.contains("exception") ? d["exception"].value("description", d.value("text", ""))
                                              : d.value("text", ""));
  } else if (method == "Page.loadEventFired") {
    loaded_ = true;
  }
}

Result<nlohmann::json> Browser::send(const std::string& method, nlohmann::json params) {
  int id = ++next_;
  TRY_STATUS(ws_->send_text(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
  Context ctx = Context::background().with_timeout(30s);
  while (true) {
    auto msg = TRY(ws_->read(ctx));
    auto j = nlohmann::json::parse(msg.data, nullptr, false);
    if (j.contains("method")) note(j);
    if (j.value("id", 0) != id) continue;
    if (j.contains("error")) return fail(j["error"].dump());
    return j["result"];
  }
}

nlohmann::json Browser::eval(const std::string& expr) {
  auto r = send("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r || !r->contains("result") || r->contains("exceptionDetails")) return nullptr;
  return (*r)["result"].value("value", nlohmann::json());
}

nlohmann::json Browser::await(const std::string& expr) {
  auto r = send("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r || !r->contains("result") || r->contains("exceptionDetails")) return nullptr;
  return (*r)["result"].value("value", nlohmann::json());
}

bool Browser::until(const std::string& expr, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait * tolvo::testing::kSlowness;
  while (std::chrono::steady_clock::now() < end) {
    if (eval(expr) == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  return eval(expr) == true;
}

Status Browser::viewport(int width, int height) {
  const bool phone = width < 700;
  TRY(send("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", phone}}));
  TRY(send("Emulation.setTouchEmulationEnabled", {{"enabled", phone}}));
  return {};
}

Status Browser::screenshot(const fs::path& file) {
  auto shot = TRY(send("Page.captureScreenshot", {{"format", "png"}}));
  auto png = TRY(crypto::base64_decode(shot.value("data", "")));
  fs::create_directories(file.parent_path());
  tolvo::testing::write_file(file, png);
  return {};
}

Status Browser::open(const std::string& url) {
  loaded_ = false;
  auto nav = TRY(send("Page.navigate", {{"url", url}}));
  if (nav.contains("errorText")) return fail("chromium: " + nav.value("errorText", ""));
  if (!nav.contains("loaderId")) return {};  // only the fragment changed: no new document
  auto end = std::chrono::steady_clock::now() + 20s * tolvo::testing::kSlowness;
  while (!loaded_ && std::chrono::steady_clock::now() < end) {
    TRY(send("Runtime.evaluate", {{"expression", "1"}}));
    if (!loaded_) std::this_thread::sleep_for(50ms);
  }
  if (!loaded_) return fail("the page did not load");
  return {};
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace tolvo::test
