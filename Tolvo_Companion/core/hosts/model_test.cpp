// The computers model, its sheets' state and the card's records on the shell's recording fake
// bridge: the answers the real one does not give on demand (refusals, odd bodies, transport
// failures, long polls), on the manual clock.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/hosts/card.hpp"
#include "Tolvo_Companion/core/hosts/model.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "Tolvo_Companion/core/link/testing/tasks.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;

const json kRow = {{"target", "dev@box:22"}, {"name", "Box"},    {"computerId", "c1"}, {"arch", "amd64"},
                   {"os", "linux"},         {"address", "box"}, {"port", 22},         {"user", "dev"},
                   {"service", "systemd"},  {"docker", "ready"}, {"terminalOnly", false}, {"version", "0.21.0"},
                   {"older", false}};

Canned ok(json body) { return {200, body.dump()}; }
Canned refused(int status, json body) { return {status, body.dump()}; }
const Canned kGone{0, ""};  // the connection closes with no answer

struct OnFake : ::testing::Test, testing::LinkStage {
  std::unique_ptr<Requests> requests;
  std::unique_ptr<Hosts> model;
  CompanionHost box = *CompanionHost::read(kRow);

  OnFake() : LinkStage("key-one", "") {
    fake_.answer("GET /companion/hosts", ok({{"hosts", {kRow}}, {"ssh", json::array()}, {"bridge", "0.21.0"}}));
    requests = std::make_unique<Requests>(ex_);
    model = std::make_unique<Hosts>(*requests);
  }
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  }
  const HostsState& s() const { return model->state(); }

  template <class T>
  T finish(Task<T> t, bool clock = false) {
    return testing::finish_on(*model, std::move(t), [&](const std::function<bool()>& done) {
      drive(done, clock);
      return done();
    });
  }
  void finish(Task<void> t, bool clock = false) {
    testing::finish_on(*model, std::move(t), [&](const std::function<bool()>& done) {
      drive(done, clock);
      return done();
    });
  }
  // Runs until done; with clock, moves the manual clock on whenever only timers are left.
  void drive(const std::function<bool()>& done, bool clock) {
    for (int i = 0; i < 100000 && !done(); ++i) {
      ASSERT_TRUE(ex_.run_until([&] { return done() || (clock && ex_.pending_timers() > 0 && requests->in_flight() == 0); }, 20s));
      if (!done() && clock) ex_.advance_to_next();
    }
    ASSERT_TRUE(done());
  }
  json body(const std::string& route, size_t i = 0) {
    auto r = fake_.requests(route);
    return i < r.size() ? json::parse(r[i].body, nullptr, false) : json();
  }
};

TEST_F(OnFake, RefreshKeepsTheListOnOddAnswersAndOffersNewConfigHosts) {
  fake_.answer("GET /companion/hosts",
              std::vector<Canned>{ok({{"hosts", {kRow}}, {"ssh", {"lab", "dev@box:22", "box"}}}),
                                  ok({{"hosts", {kRow}}}), ok({{"hosts", nullptr}, {"ssh", json::array()}}),
                                  ok({{"hosts", {json{{"target", "x"}}}}, {"ssh", json::array()}}), {500, "{}"}, kGone});
  finish(model->refresh());
  EXPECT_EQ(s().hosts.size(), 1u);
  EXPECT_EQ(s().ssh_hosts, (std::vector<std::string>{"lab", "box"}));  // a target is not offered, an address is
  EXPECT_EQ(s().bridge, "");
  for (int i = 0; i < 5; ++i) finish(model->refresh());
  EXPECT_EQ(s().hosts.size(), 1u);
  EXPECT_EQ(s().ssh_hosts.size(), 2u);
  EXPECT_EQ(fake_.requests("GET /companion/hosts")[0].headers.value("X-Pelk-Local"), "key-one");
}

TEST_F(OnFake, TestAndAddFailures) {
  ComputerForm f;
  f.address = " box ";
  fake_.answer("POST /companion/hosts/test",
              std::vector<Canned>{refused(502, {{"error", "test_failed"}, {"message", "No route."}}), {502, "<html>"},
                                  ok({{"os", "linux"}}), kGone});
  finish(model->test(f));
  EXPECT_EQ(s().note, "No route.");
  finish(model->test(f));
  EXPECT_EQ(s().note, "Could not reach that computer.");
  finish(model->test(f));
  EXPECT_FALSE(s().found);
  EXPECT_EQ(s().note, "");
  finish(model->test(f));
  EXPECT_TRUE(s().note.starts_with("Could not reach that computer. ")) << s().note;
  EXPECT_GT(s().note.size(), 31u);
  EXPECT_FALSE(s().busy);
  EXPECT_EQ(body("POST /companion/hosts/test")["address"], "box");

  fake_.answer("POST /companion/hosts/add",
              std::vector<Canned>{refused(502, {{"error", "install_failed"}, {"message", "No disk."}, {"steps", {"a", "b"}}}),
                                  ok({{"steps", {"a"}}}), refused(502, {{"error", "x"}}), kGone});
  EXPECT_FALSE(finish(model->add(f)));
  EXPECT_EQ(s().steps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s().note, "No disk.");
  EXPECT_FALSE(finish(model->add(f)));
  EXPECT_EQ(s().note, "The computer was added, but the bridge did not say how to reach it.");
  EXPECT_FALSE(finish(model->add(f)));
  EXPECT_EQ(s().note, "Could not add  box .");
  EXPECT_FALSE(finish(model->add(f)));
  EXPECT_EQ(s().steps, std::vector<std::string>{"Connecting to  box \u2026"});
  EXPECT_TRUE(s().note.starts_with("Could not add  box . ")) << s().note;
  EXPECT_EQ(fake_.requests("GET /companion/hosts").size(), 4u);  // each add reads the list again
}

TEST_F(OnFake, ARefusedRemovalSaysSoUnderTheList) {
  fake_.answer("POST /companion/hosts/remove",
              std::vector<Canned>{refused(502, {{"error", "remove_failed"},
                                                {"message", "Forgot dev@box:22 here, but could not stop the bridge there: x"}}),
                                  kGone, {204, ""}});
  model->edit().steps = {"old"};
  finish(model->remove(box));
  EXPECT_EQ(s().note, "Forgot dev@box:22 here, but could not stop the bridge there: x");
  EXPECT_TRUE(s().steps.empty());
  auto card = hosts_card(s());
  ASSERT_TRUE(card.note);
  EXPECT_EQ(card.note->text, s().note);
  finish(model->remove(box));
  EXPECT_EQ(s().note, "The bridge did not answer.");
  finish(model->remove(box));
  EXPECT_EQ(s().note, "");
  EXPECT_FALSE(hosts_card(s()).note);
  // A test's note is the sheet's, not the card's.
  fake_.answer("POST /companion/hosts/test", refused(502, {{"message", "No route."}}));
  finish(model->test(ComputerForm{}));
  EXPECT_FALSE(hosts_card(s()).note);
  EXPECT_EQ(fake_.requests("GET /companion/hosts").size(), 3u);
}

TEST_F(OnFake, UpdateAndCheckNotes) {
  fake_.answer("POST /companion/hosts/update",
              std::vector<Canned>{refused(502, {{"message", "No space."}, {"steps", {"one", "two"}}}), refused(502, {}),
                                  ok({{"host", kRow}}), kGone});
  const std::string notes[] = {"one. two. No space.", "The bridge there was not updated.", "",
                               "The bridge did not answer. Check says what is there now."};
  for (const auto& n : notes) {
    finish(model->update_bridge(box));
    EXPECT_EQ(s().host_note.at(box.target), n);
    EXPECT_FALSE(s().working.contains(box.target));
  }
  EXPECT_EQ(fake_.requests("GET /companion/hosts").size(), 3u);  // none after the transport failure

  model->edit().sandbox[box.target] = HostSandbox{};
  fake_.answer("POST /companion/hosts/check",
              std::vector<Canned>{ok({{"docker", "ready"}}), ok({{"docker", "ready"}, {"note", "Docker hung."}}),
                                  ok({{"sandbox", {{"image", "ready"}}}}), refused(502, {{"message", "Down."}}), kGone});
  finish(model->check(box));
  EXPECT_FALSE(s().sandbox.contains(box.target));
  EXPECT_EQ(s().host_note.at(box.target), "The bridge did not answer. Check says what is there now.");
  finish(model->check(box));
  EXPECT_EQ(s().host_note.at(box.target), "Docker hung.");
  finish(model->check(box));
  EXPECT_EQ(s().sandbox.at(box.target).image, "ready");
  finish(model->check(box));
  EXPECT_EQ(s().host_note.at(box.target), "Down.");
  finish(model->check(box));
  EXPECT_EQ(s().host_note.at(box.target), "Could not reach that computer.");
}

TEST_F(OnFake, DockerSetUpAndTheSudoRoundTrip) {
  CompanionHost stopped = box;
  stopped.docker = "stopped";
  fake_.answer("POST /companion/hosts/docker",
              std::vector<Canned>{refused(401, {{"error", "sudo_password"}, {"message", "sudo on that computer asks for the password."}}),
                                  ok({{"docker", "ready"}, {"steps", {"Installed", "Started"}}})});
  fake_.answer("POST /companion/hosts/check", ok({{"docker", "ready"}}));
  model->spawn(model->install_docker(stopped, ""));
  EXPECT_EQ(s().host_note.at(box.target), "Starting Docker's engine there\u2026");
  EXPECT_TRUE(s().working.contains(box.target));
  ASSERT_TRUE(ex_.run_until([&] { return !s().working.contains(box.target); }));
  EXPECT_EQ(s().host_note.at(box.target), "");
  ASSERT_TRUE(s().sudo_for);
  EXPECT_EQ(body("POST /companion/hosts/docker"), (json{{"target", box.target}}));
  EXPECT_EQ(fake_.requests("GET /companion/hosts").size(), 0u);

  finish(model->install_docker(box, "  "));
  EXPECT_EQ(body("POST /companion/hosts/docker", 1)["password"], "  ");
  EXPECT_EQ(fake_.requests("POST /companion/hosts/check").size(), 1u);
  EXPECT_EQ(s().host_note.at(box.target), "Installed. Started");  // the check brought no note

  fake_.answer("POST /companion/hosts/docker", refused(502, {{"error", "docker_failed"}}));
  CompanionHost missing = box;
  missing.docker = std::nullopt;
  model->spawn(model->install_docker(missing, ""));
  EXPECT_EQ(s().host_note.at(box.target), "Installing Docker there\u2026 The package manager may take a few minutes.");
  ASSERT_TRUE(ex_.run_until([&] { return !s().working.contains(box.target); }));
  EXPECT_EQ(s().host_note.at(box.target), "Docker did not install.");
}

TEST_F(OnFake, TheImageBuildIsWatchedAtMost800Times) {
  json busy = {{"sandbox", {{"image", "downloading"}, {"progress", 0.5}}}};
  fake_.answer("POST /companion/hosts/sandbox", ok(busy));
  const auto start = ex_.now();
  finish(model->build_image(box), true);
  EXPECT_EQ(fake_.requests("POST /companion/hosts/sandbox").size(), 801u);  // the build, then 800 polls
  EXPECT_GE(ex_.now() - start, 800 * 1500ms);
  EXPECT_EQ(body("POST /companion/hosts/sandbox", 1)["action"], "status");
  EXPECT_FALSE(s().working.contains(box.target));
  EXPECT_EQ(s().sandbox.at(box.target).image, "downloading");

  // A build refused, then a status that fails, stops at once with the build's line kept.
  fake_.answer("POST /companion/hosts/sandbox",
              std::vector<Canned>{refused(502, {{"message", "No engine."}}), refused(502, {{"error", "x"}})});
  finish(model->build_image(box), true);
  EXPECT_EQ(s().host_note.at(box.target), "The bridge there did not answer.");
  EXPECT_EQ(fake_.requests("POST /companion/hosts/sandbox").size(), 803u);

  // A tools call refused with a message keeps the sandbox state.
  fake_.answer("POST /companion/hosts/sandbox", refused(400, {{"message", "action is status, build or tools"}}));
  finish(model->add_tools(box));
  EXPECT_EQ(s().host_note.at(box.target), "action is status, build or tools");
  EXPECT_EQ(s().sandbox.at(box.target).image, "downloading");
}

TEST_F(OnFake, AgentInstallsAndTheirProgressLines) {
  fake_.answer("POST /companion/hosts/agents",
              std::vector<Canned>{refused(401, {{"error", "sudo_password"}, {"steps", {"Looked"}}}), {200, "[1]"},
                                  refused(502, {{"message", "Codex did not install."}, {"steps", 7}}), kGone});
  model->edit().steps = {"earlier"};
  EXPECT_EQ(finish(model->install_agents("t", {"node", "codex"}, "")), (AgentInstall{AgentInstall::needs_sudo, {}}));
  EXPECT_EQ(s().steps, (std::vector<std::string>{"earlier", "Looked"}));
  EXPECT_EQ(s().note, "");
  EXPECT_EQ(finish(model->install_agents("t", {"codex"}, "pw")).kind, AgentInstall::done);
  EXPECT_EQ(body("POST /companion/hosts/agents", 1), (json{{"target", "t"}, {"agents", {"codex"}}, {"password", "pw"}}));
  EXPECT_EQ(finish(model->install_agents("t", {"codex"}, "")).kind, AgentInstall::failed);
  EXPECT_EQ(s().note, "The agents did not install.");  // the body did not read
  EXPECT_EQ(finish(model->install_agents("t", {"codex"}, "")).kind, AgentInstall::failed);
  EXPECT_TRUE(s().note.starts_with("The bridge did not answer while the agents installed."));
  EXPECT_EQ(s().steps, (std::vector<std::string>{"earlier", "Looked"}));  // no progress line is left
  EXPECT_FALSE(s().busy);
  EXPECT_EQ(fake_.requests("POST /companion/hosts/agents")[0].headers.value("X-Pelk-Local"), "key-one");
}

TEST_F(OnFake, CopiesAndARefusalWhoseResultsDoNotRead) {
  std::vector<CompanionAccount> list(1);
  list[0].id = "x1";
  list[0].provider = "codex";
  fake_.answer("POST /companion/hosts/accounts",
              std::vector<Canned>{
                  refused(409, {{"error", "replaces_login"}, {"message", "This replaces the Codex sign-in on Box."},
                                {"results", {{{"id", "x1"}, {"code", "replaces_login"}}, {{"copied", true}}}}}),
                  refused(409, {{"error", "replaces_login"}, {"results", {{{"copied", true}}}}}),
                  refused(409, {{"results", {{{"id", "x1"}, {"code", "needs_token"}}}}, {"steps", {"s"}}}),
                  refused(409, {{"error", "replaces_login"}, {"message", "This replaces the Codex sign-in on Box."},
                                {"results", {{{"id", "x1"}, {"code", "replaces_login"}}}}}),
                  refused(400, {{"message", "accounts names the accounts to copy."}})});
  auto first = finish(model->copy_accounts(box, {"x1", "k1"}, list, false));
  EXPECT_TRUE(first.results.empty());
  EXPECT_FALSE(first.ask);
  EXPECT_EQ(s().note, "This replaces the Codex sign-in on Box.");
  finish(model->copy_accounts(box, {"x1"}, list, false));
  EXPECT_EQ(s().note, "The accounts were not copied.");
  auto third = finish(model->copy_accounts(box, {"x1"}, list, false));
  EXPECT_EQ(third.results.size(), 1u);
  EXPECT_FALSE(third.ask);
  EXPECT_EQ(s().note, "");
  auto fourth = finish(model->copy_accounts(box, {"x1"}, list, false));
  ASSERT_TRUE(fourth.ask);
  EXPECT_EQ(fourth.ask->ids, std::vector<std::string>{"x1"});
  EXPECT_EQ(s().note, "");
  finish(model->copy_accounts(box, {}, list, false));
  EXPECT_EQ(s().note, "accounts names the accounts to copy.");
  EXPECT_EQ(s().steps, std::vector<std::string>{"s"});
  EXPECT_EQ(body("POST /companion/hosts/accounts", 4), (json{{"target", box.target}, {"accounts", json::array()}}));
}

TEST_F(OnFake, SignInCalls) {
  fake_.answer("POST /companion/hosts/signin/tools",
              std::vector<Canned>{ok({{"tools", json::array()}}), ok({{"signIns", json::object()}}),
                                  refused(502, {{"error", "unreachable"}, {"message", "The bridge on that computer is older."}}),
                                  kGone});
  auto none = finish(model->sign_in_tools("t"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tools.empty());
  EXPECT_EQ(s().note, "");
  EXPECT_FALSE(finish(model->sign_in_tools("t")));
  EXPECT_EQ(s().note, "That computer did not say what can sign in.");
  EXPECT_FALSE(finish(model->sign_in_tools("t")));
  EXPECT_EQ(s().note, "The bridge on that computer is older.");
  EXPECT_FALSE(finish(model->sign_in_tools("t")));
  EXPECT_EQ(s().note, "Could not reach that computer.");

  fake_.answer("POST /companion/hosts/signin/code",
              std::vector<Canned>{refused(409, {{"message", "No sign-in is waiting for a code. Start again."}}), ok(json::object()),
                                  refused(409, {{"message", ""}})});
  auto refused_code = finish(model->sign_in_call("/companion/hosts/signin/code", "t", "codex", "AB"));
  EXPECT_EQ(refused_code.why, "No sign-in is waiting for a code. Start again.");
  auto empty = finish(model->sign_in_call("/companion/hosts/signin/code", "t", "codex", "AB"));
  ASSERT_TRUE(empty.state);
  EXPECT_EQ(HostSignInStep::of(*empty.state).kind, HostSignInStep::failed);
  EXPECT_EQ(finish(model->sign_in_call("/companion/hosts/signin/code", "t", "codex", "AB")).why,
            "The sign-in did not start. Try again.");
}

struct Pasted : Pasteboard {
  void put_secret(const std::string& text) override { secrets.push_back(text); }
  std::vector<std::string> secrets;
};

TEST_F(OnFake, ASignInNobodyFinishesEndsAfter630sWithoutACancel) {
  json link = {{"tool", "codex"}, {"state", "show-link"}, {"url", "https://auth.openai.com/x"}, {"code", "AB-12"}};
  fake_.answer("POST /companion/hosts/signin", ok(link));
  fake_.answer("POST /companion/hosts/signin/state",
              std::vector<Canned>{kGone, ok({{"tool", "codex"}, {"state", "show-link"}, {"url", "https://other.example/"}, {"code", "ZZ"}})});
  fake_.answer("POST /companion/hosts/signin/tools", ok({{"tools", json::array()}}));
  Pasted paste;
  RecordingOpener opener;
  bool closed = false;
  auto run = std::make_shared<HostSignInRun>(*model, box, paste, opener, [&] { closed = true; });
  run->begin("codex");
  const auto start = ex_.now();
  drive([&] { return run->step.kind == HostSignInStep::failed; }, true);
  EXPECT_EQ(run->step.text, "No one finished signing in in time. Try again.");
  EXPECT_GE(ex_.now() - start, 630s);
  EXPECT_LT(ex_.now() - start, 640s);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://auth.openai.com/x"});  // once, the later page not
  EXPECT_EQ(paste.secrets, std::vector<std::string>{"AB-12"});
  EXPECT_TRUE(run->copied);
  EXPECT_TRUE(fake_.requests("POST /companion/hosts/signin/cancel").empty());
  EXPECT_GE(fake_.requests("POST /companion/hosts/signin/state").size(), 300u);
  run->close();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(fake_.requests("POST /companion/hosts/signin/cancel").empty());  // a failed run sends nothing
}

TEST_F(OnFake, CodesStopAndClose) {
  fake_.answer("POST /companion/hosts/signin",
              ok({{"tool", "grok"}, {"state", "waiting-for-code"}, {"url", "https://x.ai/s"}, {"paste", true}}));
  fake_.answer("POST /companion/hosts/signin/state", ok({{"tool", "grok"}, {"state", "waiting-for-code"}, {"url", "https://x.ai/s"}, {"paste", true}}));
  fake_.answer("POST /companion/hosts/signin/code",
              std::vector<Canned>{refused(400, {{"message", "Paste the code the sign-in page showed, on one line."}}), ok({{"state", "verifying"}})});
  fake_.answer("POST /companion/hosts/signin/cancel", ok({{"tool", "grok"}, {"state", "canceled"}}));
  fake_.answer("POST /companion/hosts/signin/tools", ok({{"tools", json::array()}}));
  Pasted paste;
  RecordingOpener opener;
  int closes = 0;
  auto run = std::make_shared<HostSignInRun>(*model, box, paste, opener, [&] { ++closes; });
  run->begin("grok");
  ASSERT_TRUE(ex_.run_until([&] { return run->step.kind == HostSignInStep::waiting; }));
  EXPECT_TRUE(paste.secrets.empty());  // no code to copy
  EXPECT_EQ(opener.opened.size(), 1u);
  run->pasted = "   ";
  EXPECT_FALSE(run->can_send());
  run->send();
  run->pasted = " AB\tCD ";
  run->send();
  EXPECT_TRUE(fake_.requests("POST /companion/hosts/signin/code").empty());
  run->pasted = "\tAB-CD\n";
  run->send();
  EXPECT_TRUE(run->sending);
  run->send();  // while one is on its way: nothing
  ASSERT_TRUE(ex_.run_until([&] { return !run->sending; }));
  EXPECT_EQ(run->line, "Paste the code the sign-in page showed, on one line.");
  EXPECT_EQ(run->pasted, "\tAB-CD\n");
  run->send();
  ASSERT_TRUE(ex_.run_until([&] { return !run->sending; }));
  EXPECT_EQ(run->pasted, "");
  EXPECT_EQ(body("POST /companion/hosts/signin/code", 1), (json{{"target", box.target}, {"tool", "grok"}, {"code", "AB-CD"}}));
  EXPECT_EQ(fake_.requests("POST /companion/hosts/signin/code").size(), 2u);

  // "Stop and close": one cancel, closed at once.
  run->close();
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(fake_.wait_for("POST /companion/hosts/signin/cancel", 1));
  ex_.run_until([&] { return requests->in_flight() == 0; }, 2s);
  EXPECT_EQ(fake_.requests("POST /companion/hosts/signin/cancel").size(), 1u);

  // Stop on a fresh run shows the fallback line for a cancel without a message.
  run->begin("grok");
  ASSERT_TRUE(ex_.run_until([&] { return run->step.kind == HostSignInStep::waiting; }));
  run->stop();
  ASSERT_TRUE(ex_.run_until([&] { return run->step.kind == HostSignInStep::failed; }));
  EXPECT_EQ(run->step.text, "The sign-in was stopped.");
}

TEST_F(OnFake, TheOpeningChecksRunOneAfterAnother) {
  json a = kRow, b = kRow, c = kRow, d = kRow;
  a["target"] = "a";  // ready: checked although its version is known
  b["target"] = "b";
  b["docker"] = "missing";  // known and not ready: skipped
  c["target"] = "c";
  c["version"] = "";  // no version: checked
  d["target"] = "d";
  d["terminalOnly"] = true;
  d["docker"] = nullptr;
  fake_.answer("GET /companion/hosts", ok({{"hosts", {a, b, c, d}}, {"ssh", json::array()}}));
  fake_.answer("POST /companion/hosts/check", Canned{200, R"({"docker":"ready"})", 300ms});
  auto showing = std::make_shared<int>(0);
  finish(opening_checks(*model, showing));
  auto checks = fake_.requests("POST /companion/hosts/check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(json::parse(checks[0].body)["target"], "a");
  EXPECT_EQ(json::parse(checks[1].body)["target"], "c");

  // Gone after the first: no new check starts.
  fake_.answer("GET /companion/hosts", ok({{"hosts", {a, c}}, {"ssh", json::array()}}));
  bool done = false;
  model->spawn([](Hosts& m, std::weak_ptr<void> w, bool& done) -> Task<void> {
    Task<void> t = opening_checks(m, std::move(w));
    co_await t;
    done = true;
  }(*model, showing, done));
  ASSERT_TRUE(ex_.run_until([&] { return fake_.requests("POST /companion/hosts/check").size() >= 3; }));
  showing.reset();
  ASSERT_TRUE(ex_.run_until([&] { return done; }));
  EXPECT_EQ(fake_.requests("POST /companion/hosts/check").size(), 3u);
}

TEST_F(OnFake, AnswersForAGoneModelAreDropped) {
  fake_.answer("POST /companion/hosts/update", Canned{200, R"({"steps":["x"]})", 300ms});
  model->spawn(model->update_bridge(box));
  ASSERT_TRUE(fake_.wait_for("POST /companion/hosts/update", 1));
  model.reset();
  ex_.run_until([&] { return requests->in_flight() == 0; }, 5s);
  ex_.run();
  SUCCEED();  // nothing ran on the gone model (ASan would say)
}

TEST_F(OnFake, TheStagedAddAsksForSudoThenCopies) {
  fake_.answer("POST /companion/hosts/add", ok({{"host", kRow}, {"steps", {"Added Box"}}}));
  fake_.answer("POST /companion/hosts/agents",
              std::vector<Canned>{refused(401, {{"error", "sudo_password"}, {"packages", {"curl"}}}),
                                  refused(401, {{"error", "sudo_password"}, {"packages", {"curl"}}}),
                                  ok({{"steps", {"Installed Claude Code"}}})});
  fake_.answer("POST /companion/hosts/accounts",
              ok({{"steps", {"Copied k1"}}, {"results", {{{"id", "k1"}, {"copied", true}}}}}));
  fake_.answer("GET /companion/accounts",
              ok({{"accounts", {{{"id", "k1"}, {"provider", "codex"}, {"label", "Key"}, {"kind", "apikey"}, {"status", "ready"}}}},
                  {"chain", json::array()}}));
  Accounts accounts(*requests, [](const std::string&) { return std::nullopt; }, "/home/me");
  finish([](Accounts& a) -> Task<void> {
    Task<void> t = a.refresh();
    co_await t;
  }(accounts));
  ASSERT_EQ(accounts.state().list.size(), 1u);
  bool closed = false;
  auto flow = std::make_shared<AddComputer>(*model, accounts, "me", [&] { closed = true; });
  model->edit().found = ComputerFound{.os = "linux", .arch = "amd64", .fingerprint = "SHA256:x", .agents = {}, .node = true};
  flow->form.address = "box";
  flow->form.secret = "pw";
  flow->agents = {"claude"};
  flow->copying = {"k1"};
  EXPECT_TRUE(flow->pickers());
  flow->add();
  ASSERT_TRUE(ex_.run_until([&] { return flow->sudo.has_value(); }));
  EXPECT_EQ(flow->form.secret, "");  // gone once the computer is added
  ASSERT_TRUE(flow->added);
  EXPECT_EQ(flow->sudo->purpose, SudoPurpose::for_agents({"curl"}));
  EXPECT_EQ(flow->sudo->agents, std::vector<std::string>{"claude"});
  EXPECT_EQ(flow->sudo->accounts, std::vector<std::string>{"k1"});
  EXPECT_TRUE(fake_.requests("POST /companion/hosts/accounts").empty());  // the copy waits for the answer

  // A password sends the same agents with it; a second ask comes back as a new sheet.
  std::string first = flow->sudo->id;
  flow->sudo_answered(std::string("pw 1"));
  ASSERT_TRUE(ex_.run_until([&] { return flow->sudo.has_value(); }));
  EXPECT_NE(flow->sudo->id, first);
  EXPECT_EQ(body("POST /companion/hosts/agents", 1), (json{{"target", box.target}, {"agents", {"claude"}}, {"password", "pw 1"}}));
  // Cancelled: the line says so, and the accounts are still copied.
  flow->sudo_answered(std::nullopt);
  ASSERT_TRUE(ex_.run_until([&] { return !fake_.requests("POST /companion/hosts/accounts").empty() && !s().busy; }));
  EXPECT_EQ(fake_.requests("POST /companion/hosts/agents").size(), 2u);
  EXPECT_EQ(s().steps, (std::vector<std::string>{"Added Box", "Did not install the agents: sudo's password was not given",
                                                 "Copied k1"}));
  EXPECT_FALSE(flow->replacing);
  EXPECT_FALSE(closed);  // stays open with Done
}

TEST_F(OnFake, TheSetupSheetLooksInstallsAndCopies) {
  fake_.answer("POST /companion/hosts/agents/look",
              std::vector<Canned>{ok({{"os", "linux"}, {"agents", json::array()}, {"node", false}}),
                                  ok({{"os", "linux"}, {"agents", {"claude"}}, {"node", true}})});
  fake_.answer("POST /companion/hosts/agents",
              std::vector<Canned>{refused(401, {{"packages", json::array()}}), refused(401, {{"packages", json::array()}}),
                                  ok({{"steps", {"Installed"}}})});
  Accounts accounts(*requests, [](const std::string&) { return std::nullopt; }, "/home/me");
  bool closed = false;
  auto agents = std::make_shared<HostSetupFlow>(*model, accounts, HostSetup{box, HostSetup::Part::agents}, [&] { closed = true; });
  model->edit().note = "old";
  model->edit().steps = {"old"};
  agents->shown();
  EXPECT_TRUE(s().steps.empty());
  EXPECT_TRUE(agents->reading());
  EXPECT_FALSE(agents->can_install());
  ASSERT_TRUE(ex_.run_until([&] { return agents->there.has_value(); }));
  agents->agents = {"claude"};
  EXPECT_EQ(agents->install_list(), (std::vector<std::string>{"node", "claude"}));
  agents->install("");
  ASSERT_TRUE(ex_.run_until([&] { return agents->sudo.has_value(); }));
  EXPECT_EQ(agents->sudo->purpose.why("dev").substr(0, 41), "The agents' installers need a few tools, ");
  agents->sudo_answered(std::nullopt);  // cancelled: nothing is sent
  ex_.run();
  EXPECT_EQ(fake_.requests("POST /companion/hosts/agents").size(), 1u);
  agents->install("");
  ASSERT_TRUE(ex_.run_until([&] { return agents->sudo.has_value(); }));  // every ask brings the sheet back
  agents->sudo_answered(std::string("pw"));
  ASSERT_TRUE(ex_.run_until([&] { return fake_.requests("POST /companion/hosts/agents/look").size() == 2 && !s().busy; }));
  ex_.run_until([&] { return agents->agents.empty(); }, 5s);
  EXPECT_EQ(body("POST /companion/hosts/agents", 2)["password"], "pw");
  EXPECT_TRUE(agents->agents.empty());  // the fresh look empties the choice
  EXPECT_EQ(agents->there->agents, std::vector<std::string>{"claude"});
  EXPECT_FALSE(agents->can_install());
  EXPECT_EQ(agents->install_help(), "Installs the agents you chose there, as dev. The bridge there finds them at once.");

  // Copies: the copied leave the choice; Replace sends only the question's ids, with replace.
  fake_.answer("POST /companion/hosts/accounts",
              std::vector<Canned>{refused(409, {{"error", "replaces_login"}, {"message", "Replace it?"},
                                                {"results", {{{"id", "k1"}, {"copied", true}},
                                                             {{"id", "x1"}, {"code", "replaces_login"}}}}}),
                                  ok({{"results", {{{"id", "x1"}, {"copied", true}}}}})});
  auto copy = std::make_shared<HostSetupFlow>(*model, accounts, HostSetup{box, HostSetup::Part::accounts}, [] {});
  copy->shown();
  EXPECT_EQ(fake_.requests("POST /companion/hosts/agents/look").size(), 2u);  // the accounts part reads nothing
  copy->copying = {"k1", "x1"};
  copy->copy({"k1", "x1"}, false);
  ASSERT_TRUE(ex_.run_until([&] { return copy->replacing.has_value(); }));
  EXPECT_EQ(copy->copying, std::set<std::string>{"x1"});
  copy->replace(*copy->replacing);
  ASSERT_TRUE(ex_.run_until([&] { return fake_.requests("POST /companion/hosts/accounts").size() == 2 && !s().busy; }));
  EXPECT_EQ(body("POST /companion/hosts/accounts", 1), (json{{"target", box.target}, {"accounts", {"x1"}}, {"replace", true}}));
  ex_.run_until([&] { return copy->copying.empty(); }, 5s);
  EXPECT_TRUE(copy->copying.empty());
  EXPECT_FALSE(closed);
}

TEST(HostCard, SandboxRowsAndEnabling) {
  HostsState s;
  auto h = *CompanionHost::read(kRow);
  auto row = [&](json patch, std::optional<json> sandbox) {
    json r = kRow;
    if (patch.is_object()) r.update(patch);
    auto host = *CompanionHost::read(r);
    if (sandbox)
      s.sandbox[host.target] = *HostSandbox::read(*sandbox);
    else
      s.sandbox.erase(host.target);
    return sandbox_row(s, host);
  };
  auto titles = [](const SandboxRowView& v) {
    std::vector<std::string> out;
    for (const auto& b : v.buttons) out.push_back(b.title);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(row({{"os", "darwin"}, {"docker", "missing"}}, std::nullopt)), V{"Check"});
  EXPECT_EQ(titles(row({{"os", "freebsd"}, {"docker", "missing"}}, std::nullopt)), V{});
  auto denied = row({{"os", nullptr}, {"docker", "denied"}}, std::nullopt);
  EXPECT_EQ(titles(denied), (V{"Set up Docker", "Check"}));
  EXPECT_EQ(denied.buttons[0].help, HostDocker::why);
  EXPECT_EQ(row({{"docker", "stopped"}}, std::nullopt).buttons[0].help, HostDocker::start_help);
  EXPECT_EQ(titles(row({{"docker", "unsupported"}}, std::nullopt)), V{"Check"});
  auto no_record = row({}, std::nullopt);
  EXPECT_EQ(no_record.status.text, "Sandboxes: Docker is ready.");
  EXPECT_EQ(no_record.status.ink, Role::dim);
  auto down = row({}, json{{"image", "downloading"}, {"progress", 0.425}});
  EXPECT_EQ(down.bar, SandboxRowView::determinate);
  EXPECT_DOUBLE_EQ(down.value, 0.425);
  EXPECT_TRUE(down.status.text.ends_with("42%")) << down.status.text;
  EXPECT_EQ(row({}, json{{"image", "building"}}).bar, SandboxRowView::indeterminate);
  auto failed = row({}, json{{"image", "failed"}, {"note", ""}, {"agents", {{"claude", true}, {"codex", false}}}});
  EXPECT_EQ(failed.status.text, "The sandbox desktop could not be made there.");
  EXPECT_EQ(titles(failed), (V{"Try getting the sandbox desktop there again", "Turn on desktop mode for its agents", "Check"}));
  EXPECT_EQ(row({}, json{{"image", "failed"}, {"note", "No disk."}}).status.text, "No disk.");
  EXPECT_EQ(titles(row({}, json{{"image", "ready"}, {"agents", {{"claude", true}}}})), V{"Check"});
  EXPECT_EQ(row({}, json{{"image", "ready"}}).status.ink, Role::ink);
  auto missing = row({}, json{{"image", "missing"}, {"download", 0}});
  EXPECT_TRUE(missing.buttons[0].help.starts_with("Builds the sandbox desktop on Box, once,")) << missing.buttons[0].help;
  EXPECT_TRUE(missing.buttons[0].help.ends_with("Tolvo sends only its recipe."));

  // Working on one computer disables its row and its Update bridge; busy disables the action rows and Remove.
  json older = kRow;
  older["older"] = true;
  json other = older;
  other["target"] = "other";
  s = HostsState{};
  s.hosts = {*CompanionHost::read(older), *CompanionHost::read(other)};
  s.working.insert(h.target);
  s.host_note[h.target] = "Updating";
  auto card = hosts_card(s);
  ASSERT_EQ(card.entries.size(), 2u);
  EXPECT_EQ(card.entries[0].actions[0].title, "Update bridge");
  EXPECT_FALSE(card.entries[0].actions[0].enabled);
  EXPECT_TRUE(card.entries[0].actions[1].enabled);
  EXPECT_TRUE(card.entries[1].actions[0].enabled);
  EXPECT_TRUE(card.entries[0].sandbox->spinner);
  EXPECT_FALSE(card.entries[0].sandbox->buttons_enabled);
  EXPECT_EQ(card.entries[0].sandbox->note->text, "Updating");
  EXPECT_EQ(card.entries[0].bridge->ink, Role::accent);
  s.working.clear();
  s.busy = true;
  card = hosts_card(s);
  for (const auto& a : card.entries[0].actions) EXPECT_FALSE(a.enabled) << a.title;
  EXPECT_FALSE(card.entries[0].remove_enabled);
  EXPECT_TRUE(card.entries[0].sandbox->buttons_enabled);
  EXPECT_EQ(update_confirmation(s.hosts[0], "").message.substr(0, 34), "Puts this Mac's bridge there in pl");
  json shells = kRow;
  shells["terminalOnly"] = true;
  EXPECT_EQ(removal_confirmation(*CompanionHost::read(shells)).message,
            "Its shells end, and this Mac's key comes off it if the companion put one there.");
}

TEST(HostSheets, SudoSheetHandsThePasswordOnOnce) {
  std::vector<std::optional<std::string>> got;
  SudoSheet sheet{*CompanionHost::read(kRow), SudoPurpose::for_docker(), "", [&](auto p) { got.push_back(p); }};
  EXPECT_EQ(sheet.title(), "sudo on Box");
  EXPECT_FALSE(sheet.can_send());
  sheet.send();
  EXPECT_TRUE(got.empty());
  sheet.password = "  ";
  sheet.send();
  sheet.send();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "  ");
  sheet.password = "typed";
  sheet.cancel();
  EXPECT_EQ(got.back(), std::nullopt);
  EXPECT_EQ(sheet.password, "");
  sheet.host.user = "";
  EXPECT_NE(sheet.why().find("Type this user's password"), std::string::npos);
}

TEST(HostSheets, PickerViews) {
  HostAgentsThere all{"linux", {"claude", "codex", "grok", "cursor", "gemini"}, true};
  auto v = agent_picker(all, {});
  EXPECT_TRUE(v.all_there);
  EXPECT_TRUE(v.boxes.empty());
  HostAgentsThere bare{"linux", {}, false};
  auto chosen = agent_picker(bare, {"claude"});
  ASSERT_EQ(chosen.boxes.size(), 6u);
  EXPECT_TRUE(chosen.boxes.back().checked);
  EXPECT_FALSE(chosen.boxes.back().enabled);
  auto node = agent_picker(bare, {"grok"}).boxes.back();
  EXPECT_FALSE(node.checked);
  EXPECT_TRUE(node.enabled);
  all.node = false;
  EXPECT_EQ(agent_picker(all, {}).boxes.size(), 1u);  // only Node.js

  AccountsState a;
  EXPECT_EQ(account_picker(a, {}, "Box").empty->text, "Reading this Mac's accounts\u2026");
  a.loaded = true;
  EXPECT_EQ(account_picker(a, {}, "Box").empty->text, "This Mac has no accounts yet. Add them in Accounts.");
  CompanionAccount c;
  c.id = "c1";
  c.provider = "claude";
  c.kind = "login";
  a.list = {c};
  auto rows = account_picker(a, {}, "Box").rows;
  EXPECT_FALSE(rows[0].box.enabled);
  EXPECT_TRUE(rows[0].make_token);
  a.making.insert("c1");
  EXPECT_TRUE(account_picker(a, {}, "Box").rows[0].making);
}

}  // namespace
}  // namespace tolvo::companion
