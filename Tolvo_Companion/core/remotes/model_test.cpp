// The remote desktops model and the add sheet's logic against the stand-in bridge: each
// route's own success rule, the notes, and the RDP certificate's trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "Tolvo_Companion/core/remotes/views.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;

const std::string kList = "GET /companion/remotes", kTest = "POST /companion/remotes/test",
                  kAdd = "POST /companion/remotes/add", kRemove = "POST /companion/remotes/remove";
const std::string kOne = R"({"remotes":[{"id":"a1","name":"Lab","protocol":"vnc","host":"h","port":5900,"user":""}]})";
const std::string kFp = "ab:cd:ef";

class RemotesModel : public testing::ModelFixture<Remotes> {
 protected:
  bool add(RemoteForm f) {
    bool out = false;
    run([](Remotes& m, RemoteForm f, bool* out) -> Task<void> { *out = co_await m.add(std::move(f)); }(model_, f, &out));
    return out;
  }
};

TEST_F(RemotesModel, RefreshReplacesTheListOnlyWithAWholeGoodAnswer) {
  fake_.answer(kList, {Canned{200, kOne},
                       Canned{503, R"({"error":"no_remotes","message":"This companion cannot reach remote desktops."})"},
                       Canned{404, "404 page not found"},
                       Canned{200, R"({"remotes":[{"id":"b","name":"n","protocol":"vnc","host":"h"}]})"},
                       Canned{200, R"({"remotes":null})"}, Canned{200, "not json"}, Canned{200, R"({"remotes":[]})"}});
  run(model_.refresh());
  ASSERT_EQ(model_.state().list.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    run(model_.refresh());
    EXPECT_EQ(model_.state().list.size(), 1u) << i;
  }
  EXPECT_EQ(model_.state().note, "");
  run(model_.refresh());
  EXPECT_TRUE(model_.state().list.empty());
  auto r = fake_.requests(kList).front();
  EXPECT_EQ(r.headers.get("X-Pelk-Local"), "key-1");
}

TEST_F(RemotesModel, TestNotes) {
  struct Case {
    Canned answer;
    std::string note;
    bool found;
  };
  const Case cases[] = {
      {{200, R"({"ok":true,"fingerprint":"ab:cd:ef","confirm":true})"}, "", true},
      {{200, R"({"ok":false})"}, "It could not be reached.", true},
      {{200, R"({"ok":false,"error":"remote_auth","message":"The VNC server did not take that password."})"},
       "The VNC server did not take that password.", true},
      {{200, R"({"ok":false,"message":""})"}, "", true},
      {{200, R"({"error":"x"})"}, "The bridge did not answer.", false},
      {{200, "nope"}, "The bridge did not answer.", false},
      // The bridge answered with its own sentence: it is shown, as an add shows it.
      {{503, R"({"error":"no_remotes","message":"This companion cannot reach remote desktops."})"},
       "This companion cannot reach remote desktops.", false},
      {{400, R"({"error":"bad_request","message":"bad body"})"}, "bad body", false},
      {{404, "404 page not found"}, "The bridge did not answer.", false},
      {{500, R"({"message":""})"}, "The bridge did not answer.", false},
      {{0, ""}, "The bridge did not answer.", false},
  };
  for (const auto& c : cases) {
    fake_.answer(kTest, c.answer);
    run(model_.test(RemoteForm{.host = "h"}));
    EXPECT_EQ(model_.state().note, c.note) << c.answer.body;
    EXPECT_EQ(model_.state().found.has_value(), c.found) << c.answer.body;
  }
}

TEST_F(RemotesModel, ATestClearsTheLastAnswerAtOnce) {
  fake_.answer(kTest, {Canned{200, R"({"ok":false,"message":"No."})"}, Canned{200, R"({"ok":true})", std::chrono::milliseconds(300)}});
  run(model_.test(RemoteForm{.host = "h"}));
  ASSERT_TRUE(model_.state().found);
  model_.spawn(model_.test(RemoteForm{.host = "h"}));
  EXPECT_TRUE(model_.state().busy);
  EXPECT_FALSE(model_.state().found);
  EXPECT_EQ(model_.state().note, "");
  settle();
  ASSERT_TRUE(model_.state().found);
  EXPECT_TRUE(model_.state().found->ok);
}

TEST_F(RemotesModel, AddAndRemove) {
  fake_.answer(kTest, Canned{200, R"({"ok":true})"});
  run(model_.test(RemoteForm{.host = "h"}));
  fake_.answer(kAdd, {Canned{400, R"({"error":"bad_request","message":"not a desktop: the port is from 1 to 65535"})"},
                      Canned{500, "oops"}, Canned{200, R"({"ok":true,"remote":{"id":"a1"}})"},
                      Canned{200, R"({"ok":true})"}});
  fake_.answer(kList, {Canned{200, kOne}, Canned{500, "{}"}});
  EXPECT_FALSE(add(RemoteForm{.host = "h", .port = "0"}));
  EXPECT_EQ(model_.state().note, "not a desktop: the port is from 1 to 65535");
  EXPECT_TRUE(model_.state().found) << "a refused add leaves the test's answer";
  EXPECT_FALSE(add(RemoteForm{.host = "h"}));
  EXPECT_EQ(model_.state().note, "It was not added.");
  EXPECT_TRUE(add(RemoteForm{.host = "h", .password = " pw "}));
  EXPECT_EQ(model_.state().note, "");
  EXPECT_EQ(model_.state().list.size(), 1u) << "read again before the add returns";
  EXPECT_EQ(sent(kAdd, 2)["password"], " pw ");
  // A kept desktop whose re-read fails still counts as added.
  EXPECT_TRUE(add(RemoteForm{.host = "h2"}));
  EXPECT_EQ(model_.state().list.size(), 1u);

  // A removal is never judged: whatever the answer, the list is read again and no note shows.
  fake_.answer(kList, Canned{200, R"({"remotes":[]})"});
  model_.set_note("earlier");
  for (Canned c : {Canned{404, R"({"error":"not_found","message":"No such remote desktop."})"}, Canned{500, "{}"},
                   Canned{204, ""}}) {
    size_t reads = fake_.requests(kList).size();
    run(model_.remove(CompanionRemote{.id = "a1"}));
    EXPECT_EQ(fake_.requests(kList).size(), reads + 1);
    EXPECT_EQ(model_.state().note, "earlier");
  }
  EXPECT_TRUE(model_.state().list.empty());
  EXPECT_EQ(sent(kRemove, 0), (json{{"id", "a1"}}));
}

TEST_F(RemotesModel, WithNoBridgeListening) {
  int port = 0;
  ::close(tolvo::testing::listen_loopback(0, &port));
  env_.set("TOLVO_TEST_PORT", std::to_string(port));
  fake_.answer(kList, Canned{200, kOne});
  run(model_.refresh());
  EXPECT_TRUE(model_.state().list.empty());
  int changes = 0;
  model_.on_change([&] { ++changes; });
  run(model_.remove(CompanionRemote{.id = "a1"}));
  EXPECT_EQ(model_.state().note, "");
  EXPECT_EQ(changes, 2) << "busy on, then off";
  run(model_.test(RemoteForm{.host = "h"}));
  EXPECT_EQ(model_.state().note, "The bridge did not answer.");
  EXPECT_FALSE(add(RemoteForm{.host = "h"}));
  EXPECT_EQ(model_.state().note, "The bridge did not answer.");
}

TEST_F(RemotesModel, RdpTrustInTheSheet) {
  AddRemote sheet(model_);
  sheet.shown();
  EXPECT_FALSE(sheet.view().test_enabled);
  sheet.set_host(" \t ");
  EXPECT_FALSE(sheet.ready());
  sheet.set_host("pc.local");
  EXPECT_TRUE(sheet.ready());
  sheet.set_proto("rdp");
  EXPECT_FALSE(sheet.ready()) << "RDP needs a user";
  sheet.set_user("anna");
  sheet.set_password("pw");
  auto v = sheet.view();
  EXPECT_TRUE(v.rdp);
  EXPECT_EQ(v.port_placeholder, "3389");
  EXPECT_EQ(v.port_help, "Empty uses 3389, the usual port for RDP.");
  EXPECT_EQ(v.password_placeholder, "");
  EXPECT_EQ(v.protocol_note, RemoteTexts::rdp_note);
  ASSERT_TRUE(v.test_enabled);

  fake_.answer(kTest, {Canned{200, R"({"ok":true,"fingerprint":")" + kFp + R"(","confirm":true})"},
                       Canned{200, R"({"ok":true,"fingerprint":")" + kFp + R"("})"}});
  sheet.test();
  settle();
  v = sheet.view();
  EXPECT_EQ(v.result, AddRemoteView::Result::certificate);
  EXPECT_EQ(v.fingerprint, kFp);
  EXPECT_TRUE(v.trust_enabled);
  EXPECT_FALSE(v.add_enabled);
  EXPECT_EQ(v.add_help, RemoteTexts::add_first_help);
  EXPECT_FALSE(sent(kTest, 0).contains("fingerprint")) << "the first test only reads the certificate";

  sheet.trust();
  EXPECT_FALSE(sheet.view().trust_enabled) << "busy while the second test runs";
  settle();
  EXPECT_EQ(sent(kTest, 1)["fingerprint"], kFp);
  EXPECT_EQ(sent(kTest, 1)["password"], "pw");
  v = sheet.view();
  EXPECT_EQ(v.result, AddRemoteView::Result::rdp);
  EXPECT_EQ(v.reached, "Reached it, with the certificate you trusted.");
  EXPECT_TRUE(v.add_enabled);
  EXPECT_EQ(v.add_help, RemoteTexts::add_ready_help);

  // Name, user, domain and password edits keep it; an address or protocol edit, even back to
  // the same value, clears the trusted certificate and the answer.
  sheet.set_name("Office");
  sheet.set_domain("CORP");
  sheet.set_password("pw2");
  EXPECT_TRUE(sheet.view().add_enabled);
  auto trusted = [&] {
    sheet.test();
    settle();
    sheet.trust();
    settle();
  };
  for (auto edit : {&AddRemote::set_host, &AddRemote::set_port, &AddRemote::set_proto}) {
    trusted();
    ASSERT_TRUE(sheet.view().add_enabled);
    std::string same = edit == &AddRemote::set_host ? "pc.local" : edit == &AddRemote::set_port ? "" : "rdp";
    (sheet.*edit)(same);
    EXPECT_EQ(sheet.form().fingerprint, "");
    EXPECT_FALSE(model_.state().found);
    EXPECT_FALSE(sheet.view().add_enabled);
  }

  // Adding sends the trusted fingerprint and closes the sheet with its password cleared.
  trusted();
  fake_.answer(kAdd, Canned{200, R"({"ok":true})"});
  fake_.answer(kList, Canned{200, kOne});
  bool closed = false;
  sheet.add([&] { closed = true; });
  settle();
  EXPECT_TRUE(closed);
  EXPECT_EQ(sent(kAdd, 0)["fingerprint"], kFp);
  EXPECT_EQ(sheet.form().password, "");
}

TEST_F(RemotesModel, VncLinesAndAGoneSheet) {
  auto sheet = std::make_unique<AddRemote>(model_);
  sheet->set_host("h");
  struct Case {
    std::string answer, line;
  };
  const Case cases[] = {
      {R"({"ok":true})", "Reached it, 0\u00d70, with no password."},
      {R"({"ok":true,"name":"","w":1920,"h":1080,"security":"none"})", "Reached it, 1920\u00d71080, with no password."},
      {R"({"ok":true,"name":"Lab","w":640,"h":480,"security":"vnc"})", "Reached Lab, 640\u00d7480, signed in with its password."},
  };
  for (const auto& c : cases) {
    fake_.answer(kTest, Canned{200, c.answer});
    sheet->test();
    settle();
    auto v = sheet->view();
    EXPECT_EQ(v.result, AddRemoteView::Result::vnc);
    EXPECT_EQ(v.reached, c.line);
    EXPECT_TRUE(v.add_enabled);
  }
  // The sheet goes while its add runs: the add still lands in the model.
  fake_.answer(kAdd, Canned{200, R"({"ok":true})", std::chrono::milliseconds(200)});
  fake_.answer(kList, Canned{200, kOne});
  bool closed = false;
  sheet->add([&] { closed = true; });
  sheet.reset();
  settle();
  EXPECT_FALSE(closed);
  EXPECT_EQ(model_.state().list.size(), 1u);
}

}  // namespace
}  // namespace tolvo::companion
