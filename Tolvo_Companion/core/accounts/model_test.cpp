// The accounts model and the auto-resume card on the shell's recording fake bridge: refusals,
// odd bodies, crossing answers and token states the real bridge does not give on demand.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/auto_resume.hpp"
#include "Tolvo_Companion/core/accounts/auto_resume_model.hpp"
#include "Tolvo_Companion/core/accounts/command.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;

// Starts t as a task of owner's; done turns true when it ends.
template <class Owner>
void start(Owner& owner, Task<void> t, bool& done) {
  owner.spawn([](Task<void> t, bool& done) -> Task<void> {
    co_await t;
    done = true;
  }(std::move(t), done));
}

// Runs t as a task of owner's until it ends.
template <class Owner>
void run_to_end(ManualExecutor& ex, Owner& owner, Task<void> t) {
  bool done = false;
  start(owner, std::move(t), done);
  EXPECT_TRUE(ex.run_until([&] { return done; }));
}

// A model on the fake bridge with its own data folder and local key.
struct OnFake : testing::LinkStage {
  std::mutex mu;
  std::vector<std::string> lines;  // [mu] what the terminal runner was given
  std::optional<std::string> terminal_says;
  std::unique_ptr<Requests> requests;
  std::unique_ptr<Accounts> model;

  OnFake() : LinkStage("key-one", "") {
    requests = std::make_unique<Requests>(ex_);
    model = std::make_unique<Accounts>(*requests, [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
      return terminal_says;
    }, "/home/me");
  }
  void key(const std::string& k) { write_key(k); }
  const AccountsState& s() const { return model->state(); }

  // Runs t as a task of the model until it ends.
  template <class T>
  T finish(Task<T> t) {
    std::optional<T> out;
    model->spawn([](Task<T> t, std::optional<T>& out) -> Task<void> {
      T v = co_await t;
      out = std::move(v);
    }(std::move(t), out));
    EXPECT_TRUE(ex_.run_until([&] { return out.has_value(); }));
    return std::move(*out);
  }
  void finish(Task<void> t) { run_to_end(ex_, *model, std::move(t)); }
};

const char* kTwo = R"({"accounts":[{"id":"a1","provider":"claude","kind":"login","status":"ready"},
                                   {"id":"a2","provider":"codex","kind":"apikey","status":"ready","threads":2}],
                       "chain":["a1","a2"],"autoSwitch":true})";

TEST(AccountsModel, OnlyTheLatestOfTwoCrossingOrderSavesApplies) {
  OnFake f;
  f.fake_.answer("POST /companion/accounts/chain",
                std::vector<Canned>{{.status = 200, .body = R"({"accounts":[{"id":"a1"}],"chain":["a1"],"autoSwitch":false})",
                                     .delay = 1500ms},
                                    {.status = 400, .body = R"({"error":"bad_request","message":"No such account."})"}});
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  bool first_done = false;
  start(*f.model, f.model->save_order({"a1"}, false), first_done);
  ASSERT_TRUE(f.fake_.wait_for("POST /companion/accounts/chain", 1));
  f.finish(f.model->save_order({"a2", "a1"}, true));
  EXPECT_EQ(f.s().order_note, "Not saved. No such account.");
  EXPECT_EQ(f.s().chain, (std::vector<std::string>{"a1", "a2"}));  // put back by the accounts read
  ASSERT_TRUE(f.ex_.run_until([&] { return first_done; }));
  // The earlier save's late success neither clears the note nor shows its list.
  EXPECT_EQ(f.s().order_note, "Not saved. No such account.");
  EXPECT_EQ(f.s().list.size(), 2u);
  auto bodies = f.fake_.requests("POST /companion/accounts/chain");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[1].body), json::parse(R"({"chain":["a2","a1"],"autoSwitch":true})"));
}

TEST(AccountsModel, CheckAgainDuringAReadSendsOneFreshReadAfterIt) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  f.fake_.answer("GET /companion/accounts/usage",
                std::vector<Canned>{{.status = 200, .body = R"({"accounts":[{"id":"a1","plan":"pro"}]})", .delay = 1000ms},
                                    {.status = 200, .body = R"({"accounts":[{"id":"a1","plan":"max"}]})"}});
  f.finish(f.model->refresh_all(false));
  EXPECT_TRUE(f.s().loaded);
  EXPECT_TRUE(f.s().usage_busy);
  for (int i = 0; i < 3; ++i) f.model->read_usage(true);
  f.model->read_usage(false);
  ASSERT_TRUE(f.fake_.wait_for("GET /companion/accounts/usage", 1));
  EXPECT_EQ(f.fake_.requests("GET /companion/accounts/usage").size(), 1u);
  ASSERT_TRUE(f.ex_.run_until([&] { return f.s().usage && f.s().usage->accounts[0].plan == "max"; }));
  ASSERT_TRUE(f.ex_.run_until([&] { return !f.s().usage_busy; }));
  auto reads = f.fake_.requests("GET /companion/accounts/usage");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].target, "/companion/accounts/usage");
  EXPECT_EQ(reads[1].target, "/companion/accounts/usage?fresh=1");
}

TEST(AccountsModel, AnswersAfterCancelReadsChangeNothing) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo, .delay = 800ms});
  f.fake_.answer("GET /companion/accounts/usage", {.status = 500, .body = R"({"message":"Meters are down."})", .delay = 800ms});
  bool done = false;
  start(*f.model, f.model->refresh_all(false), done);
  ASSERT_TRUE(f.fake_.wait_for("GET /companion/accounts/usage", 1));
  f.model->cancel_reads();
  EXPECT_FALSE(f.s().usage_busy);
  ASSERT_TRUE(f.ex_.run_until([&] { return done; }));
  // Give the usage answer time to arrive and be dropped.
  f.ex_.run_until([] { return false; }, 1500ms);
  EXPECT_FALSE(f.s().loaded);
  EXPECT_TRUE(f.s().list.empty());
  EXPECT_EQ(f.s().usage_note, "");
  f.model->read_usage(false);  // refused until the next pair read
  f.ex_.run_until([] { return false; }, 200ms);
  EXPECT_EQ(f.fake_.requests("GET /companion/accounts/usage").size(), 1u);
  EXPECT_FALSE(f.s().usage_busy);
}

TEST(AccountsModel, ReadsNeedExactly200AndUsageFailuresKeepTheLastUsage) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", std::vector<Canned>{{.status = 201, .body = kTwo}, {.status = 200, .body = kTwo}});
  f.fake_.answer("GET /companion/accounts/usage",
                std::vector<Canned>{{.status = 200, .body = R"({"accounts":[{"id":"a1"}]})"},
                                    {.status = 500, .body = R"({"message":"Meters are down."})"},
                                    {.status = 500, .body = R"({"message":""})"},
                                    {.status = 200, .body = "[]"}});
  f.finish(f.model->refresh(std::nullopt));
  EXPECT_FALSE(f.s().loaded);
  f.finish(f.model->refresh_all(false));
  EXPECT_TRUE(f.s().loaded);
  ASSERT_TRUE(f.ex_.run_until([&] { return !f.s().usage_busy && f.s().usage; }));
  const char* notes[] = {"Meters are down.", "The plan meters were not read.", "The plan meters were not read."};
  for (const char* want : notes) {
    f.model->read_usage(false);
    ASSERT_TRUE(f.ex_.run_until([&] { return !f.s().usage_busy; }));
    EXPECT_EQ(f.s().usage_note, want);
    EXPECT_TRUE(f.s().usage);
  }
}

TEST(AccountsModel, EveryRequestCarriesTheKeyOfTheMoment) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  f.fake_.answer("POST /companion/accounts/a1/label", {.status = 200, .body = R"({"id":"a1","ok":true})"});
  f.finish(f.model->refresh(std::nullopt));
  f.key("key-two");
  f.finish(f.model->rename(f.s().list[0], "Home"));
  auto all = f.fake_.requests();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].headers.value("X-Pelk-Local"), "key-one");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].headers.value("X-Pelk-Local"), "key-two") << all[i].target;
  EXPECT_EQ(all[1].target, "/companion/accounts/a1/label");
  EXPECT_EQ(json::parse(all[1].body), json::parse(R"({"label":"Home"})"));
}

TEST(AccountsModel, ChangesAndTheirNotes) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  f.finish(f.model->refresh(std::nullopt));
  const auto a1 = f.s().list[0], a2 = f.s().list[1];

  // A label that does not clean sends nothing.
  EXPECT_FALSE(f.finish(f.model->rename(a1, std::string(41, 'x'))));
  EXPECT_EQ(f.s().row_note.at("a1"), "A label is 1 to 40 characters.");
  EXPECT_TRUE(f.fake_.requests("POST /companion/accounts/a1/label").empty());

  // Removal: threads send "anyway"; a 409 asks to remove again.
  f.fake_.answer("POST /companion/accounts/a2/remove",
                std::vector<Canned>{{.status = 409, .body = R"({"message":"Threads use it."})"}, {.status = 409, .body = "{}"}});
  f.finish(f.model->remove(a2));
  EXPECT_EQ(f.s().note, "Threads use it. Remove it again to go ahead.");
  EXPECT_EQ(json::parse(f.fake_.requests("POST /companion/accounts/a2/remove")[0].body), json::parse(R"({"anyway":true})"));
  f.finish(f.model->remove(a2));
  EXPECT_EQ(f.s().note, "That account was not removed. Remove it again to go ahead.");
  EXPECT_FALSE(f.s().busy);

  // An API-key account whose key is refused stays added, with a note; the form wins a clash.
  f.fake_.answer("POST /companion/accounts", {.status = 200, .body = R"({"account":{"id":"n1","kind":"apikey"}})"});
  f.fake_.answer("POST /companion/accounts/n1/key", {.status = 500, .body = R"({"message":"Keychain locked."})"});
  auto made = f.finish(f.model->add(json{{"provider", "claude"}, {"label", "Work"}, {"kind", "apikey"}, {"home", ""}},
                                    "sk-1", json{{"label", "Other"}, {"extra", "x"}}));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "n1");
  EXPECT_EQ(f.s().note, "Work was added, but its key was not saved. Choose Add key\u2026 to try again.");
  auto added = json::parse(f.fake_.requests("POST /companion/accounts")[0].body);
  EXPECT_EQ(added["label"], "Work");
  EXPECT_EQ(added["extra"], "x");
  EXPECT_FALSE(added.contains("key"));
  EXPECT_EQ(json::parse(f.fake_.requests("POST /companion/accounts/n1/key")[0].body), json::parse(R"({"key":"sk-1"})"));

  // Bedrock models: an empty list has its own note.
  f.fake_.answer("POST /companion/bedrock/models", {.status = 200, .body = R"({"models":[]})"});
  auto listing = f.finish(f.model->bedrock_models(json{{"account", "a1"}, {"region", "us-east-1"}}));
  EXPECT_TRUE(listing.models.empty());
  EXPECT_EQ(listing.note, "Amazon Bedrock lists no Claude model for this region.");
  EXPECT_EQ(Accounts::route("a b/c", "key"), "/companion/accounts/a%20b%2Fc/key");
  EXPECT_EQ(Accounts::route("A-z_09", "login"), "/companion/accounts/A-z_09/login");
}

TEST(AccountsModel, SignInRunsOnlyACheckedLine) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts",
                {.status = 200, .body = R"({"accounts":[{"id":"own","provider":"claude","kind":"login","home":"/h/own"},
                                                        {"id":"def","provider":"claude","kind":"login","default":true}]})"});
  f.finish(f.model->refresh(std::nullopt));
  const auto own = f.s().list[0], def = f.s().list[1];
  struct Case {
    const CompanionAccount* account;
    Canned answer;
    std::string note;  // empty: handed to the terminal
  };
  const std::string unsafe(SignInWords::kUnsafe);
  const Case cases[] = {
      {&own, {.status = 200, .body = R"({"argv":["claude","auth","login"]})"}, unsafe},
      {&own, {.status = 200, .body = R"({"argv":["-c","x"],"env":{"CLAUDE_CONFIG_DIR":"/h/own"}})"}, unsafe},
      {&own, {.status = 200, .body = R"({"argv":["claude"],"env":{"1X":"v"}})"}, unsafe},
      {&own, {.status = 200, .body = "not json"}, unsafe},
      {&own, {.status = 404, .body = R"({"message":"No such account."})"}, "No such account."},
      {&own, {.status = 500, .body = "{}"}, "The bridge gave no sign-in command."},
      {&def, {.status = 200, .body = R"({"argv":["claude","auth","login"]})"}, ""},
  };
  size_t runs = 0;
  for (const auto& c : cases) {
    f.fake_.answer("POST " + Accounts::route(c.account->id, "login"), c.answer);
    f.finish(f.model->sign_in(*c.account));
    std::lock_guard lock(f.mu);
    if (c.note.empty()) {
      ++runs;
      EXPECT_FALSE(f.s().row_note.contains(c.account->id));
      EXPECT_TRUE(f.s().waiting.contains(c.account->id));
    } else {
      EXPECT_EQ(f.s().row_note.at(c.account->id), c.note) << c.answer.body;
    }
    EXPECT_EQ(f.lines.size(), runs) << c.answer.body;
    EXPECT_FALSE(f.s().busy);
  }
  EXPECT_EQ(f.lines.back(), "env 'claude' 'auth' 'login'");

  // The runner's failure becomes the note; nothing waits.
  f.terminal_says = std::string(SignInWords::kNotOpened);
  f.fake_.answer("POST /companion/accounts/own/login",
                {.status = 200, .body = R"({"argv":["claude","auth","login"],"env":{"CLAUDE_CONFIG_DIR":"/h/it's"}})"});
  f.finish(f.model->sign_in(own));
  EXPECT_EQ(f.s().row_note.at("own"), SignInWords::kNotOpened);
  EXPECT_FALSE(f.s().waiting.contains("own"));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.lines.back(), "env CLAUDE_CONFIG_DIR='/h/it'\\''s' 'claude' 'auth' 'login'");
}

TEST(AccountsModel, PortableTokenStates) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  CompanionAccount a{.id = "a1", .provider = "claude", .kind = "login"};
  const std::string path = "/companion/accounts/a1/portable";

  // Already ready: no reads, no note, one accounts read.
  f.fake_.answer("POST " + path, {.status = 200, .body = R"({"state":"ready"})"});
  f.finish(f.model->make_token(a));
  EXPECT_TRUE(f.fake_.requests("GET " + path).empty());
  EXPECT_FALSE(f.s().row_note.contains("a1"));
  EXPECT_EQ(f.fake_.requests("GET /companion/accounts").size(), 1u);
  EXPECT_TRUE(f.s().making.empty());

  // "none" at once: the retry note, and the accounts read.
  f.fake_.answer("POST " + path, {.status = 200, .body = R"({"state":"none"})"});
  f.finish(f.model->make_token(a));
  EXPECT_EQ(f.s().row_note.at("a1"), "No token was made. Try again.");
  EXPECT_EQ(f.fake_.requests("GET /companion/accounts").size(), 2u);

  // Waiting, then ready at the third read: reads 2 s apart on the model's clock.
  f.fake_.answer("POST " + path, {.status = 200, .body = R"({"state":"waiting"})"});
  f.fake_.answer("GET " + path, std::vector<Canned>{{.body = R"({"state":"waiting"})"}, {.body = R"({"state":"waiting"})"},
                                                   {.body = R"({"state":"ready"})"}});
  bool done = false;
  start(*f.model, f.model->make_token(a), done);
  ASSERT_TRUE(f.ex_.run_until([&] { return f.s().making.contains("a1"); }));
  EXPECT_FALSE(f.s().row_note.contains("a1"));
  f.finish(f.model->make_token(a));  // a second call while the first watches does nothing
  EXPECT_EQ(f.fake_.requests("POST " + path).size(), 3u);
  for (size_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(f.fake_.requests("GET " + path).size(), n - 1);
    f.ex_.advance(2s);
    ASSERT_TRUE(f.fake_.wait_for("GET " + path, n));
    ASSERT_TRUE(f.ex_.run_until([&] { return done || f.ex_.pending_timers() > 0; }));
  }
  ASSERT_TRUE(f.ex_.run_until([&] { return done; }));
  EXPECT_FALSE(f.s().row_note.contains("a1"));
  EXPECT_TRUE(f.s().making.empty());

  // A refused read: its message, the id leaves making, no accounts read.
  f.fake_.answer("GET " + path, {.status = 404, .body = R"({"message":"No token job."})"});
  const size_t reads = f.fake_.requests("GET /companion/accounts").size();
  done = false;
  start(*f.model, f.model->make_token(a), done);
  ASSERT_TRUE(f.ex_.run_until([&] { return f.s().making.contains("a1"); }));
  f.ex_.advance(2s);
  ASSERT_TRUE(f.ex_.run_until([&] { return done; }));
  EXPECT_EQ(f.s().row_note.at("a1"), "No token job.");
  EXPECT_TRUE(f.s().making.empty());
  EXPECT_EQ(f.fake_.requests("GET /companion/accounts").size(), reads);
}

TEST(AccountsModel, TokenWatchEndsAtTheFirstCheckAfter320Seconds) {
  OnFake f;
  f.fake_.answer("GET /companion/accounts", {.status = 200, .body = kTwo});
  const std::string path = "/companion/accounts/a1/portable";
  f.fake_.answer("POST " + path, {.status = 200, .body = R"({"state":"waiting"})"});
  f.fake_.answer("GET " + path, {.status = 200, .body = R"({"state":"waiting"})"});
  bool done = false;
  start(*f.model, f.model->make_token(CompanionAccount{.id = "a1", .provider = "claude", .kind = "login"}), done);
  ASSERT_TRUE(f.ex_.run_until([&] { return f.s().making.contains("a1"); }));
  for (size_t n = 1; !done; ++n) {
    ASSERT_LE(n, 200u);
    f.ex_.advance(2s);
    ASSERT_TRUE(f.ex_.run_until([&] { return done || f.fake_.requests("GET " + path).size() == n; }));
    f.ex_.run_until([&] { return done || f.ex_.pending_timers() > 0; });
  }
  EXPECT_EQ(f.fake_.requests("GET " + path).size(), 160u);
  EXPECT_EQ(f.s().row_note.at("a1"), "No token was made. Try again.");
}

// The auto-resume card.
struct AutoOnFake {
  FakeBridge fake;
  tolvo::testing::ScopedEnv env;
  ManualExecutor ex;
  std::unique_ptr<Requests> requests;
  std::unique_ptr<AutoResumeModel> model;
  explicit AutoOnFake(int port = 0) {
    env.set("TOLVO_TEST_PORT", std::to_string(port ? port : fake.port()));
    requests = std::make_unique<Requests>(ex);
    model = std::make_unique<AutoResumeModel>(*requests);
  }
  void finish(Task<void> t) { run_to_end(ex, *model, std::move(t)); }
};

TEST(AutoResumeModel, ReadsSavesAndTheUnsaidAnswer) {
  AutoOnFake f;
  f.finish(f.model->read(false));  // not ready: nothing is sent
  EXPECT_TRUE(f.fake.requests().empty());
  auto v = f.model->view();
  EXPECT_FALSE(v.checked || v.enabled || v.accent);
  EXPECT_EQ(v.note, AutoResume::kNote);

  f.fake.answer("GET /companion/limits",
                std::vector<Canned>{{.status = 404, .body = "404 page not found\n"}, {.body = R"({"autoResume":null})"},
                                    {.body = R"({"autoResume":true})"}, {.body = R"({"autoResume":false})"}});
  f.finish(f.model->read(true));
  EXPECT_EQ(f.model->view().note, AutoResume::kUnsupported);
  EXPECT_TRUE(f.model->view().accent);
  EXPECT_FALSE(f.model->view().enabled);
  f.finish(f.model->read(true));
  EXPECT_EQ(f.model->state().note, "The switch could not be read.");
  f.finish(f.model->read(true));
  EXPECT_EQ(f.model->state().on, true);
  EXPECT_TRUE(f.model->view().enabled);

  // The bridge's word wins over the switch.
  f.fake.answer("POST /companion/limits", std::vector<Canned>{{.body = R"({"autoResume":false})"}, {.body = "{}"}});
  f.finish(f.model->save(true));
  EXPECT_EQ(f.model->state().on, false);
  EXPECT_EQ(f.model->state().note, "");
  // A 2xx that does not say what it holds: the setting is read again and shown.
  f.finish(f.model->save(true));
  EXPECT_EQ(f.fake.requests("GET /companion/limits").size(), 4u);
  EXPECT_EQ(f.model->state().on, false);
  EXPECT_EQ(f.model->state().note, "");
  EXPECT_FALSE(f.model->state().busy);
  EXPECT_EQ(json::parse(f.fake.requests("POST /companion/limits")[1].body), json::parse(R"({"autoResume":true})"));
}

TEST(AutoResumeModel, NoBridgePutsTheSwitchBack) {
  AutoOnFake f;
  f.fake.answer("GET /companion/limits", {.body = R"({"autoResume":true})"});
  f.finish(f.model->read(true));
  ASSERT_EQ(f.model->state().on, true);
  int closed = 0;
  {
    FakeBridge gone;
    closed = gone.port();
  }
  f.env.set("TOLVO_TEST_PORT", std::to_string(closed));
  f.finish(f.model->save(false));
  EXPECT_EQ(f.model->state().on, true);
  EXPECT_EQ(f.model->state().note, "Not saved. The bridge did not answer.");
  f.finish(f.model->read(true));
  EXPECT_EQ(f.model->state().note, "The bridge did not answer.");
  EXPECT_EQ(f.model->state().on, true);
}

}  // namespace
}  // namespace tolvo::companion
