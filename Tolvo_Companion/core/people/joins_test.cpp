#include "Tolvo_Companion/core/people/joins.hpp"

#include <gtest/gtest.h>

#include "internal/pair/invite.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::companion {
namespace {

using json = nlohmann::json;

Time at(std::string_view s) { return *timefmt::parse_rfc3339(s); }

TEST(JoinRequest, CodesAreCleanedToWhatTheBridgeAccepts) {
  struct Case {
    json code;
    std::string want;
  } cases[] = {
      {" 42 ", "0042"}, {"\t7", "0007"}, {"1234", "1234"}, {"12345", ""}, {"12a4", ""}, {"1234\n", ""},
      {"", ""},         {"  ", ""},      {7, "0007"},      {-5, ""},        {12345, ""},  {1.5, ""},
      {true, ""},       {nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = JoinRequest::read({{"id", "0123456789abcdef"}, {"code", c.code}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, c.want) << c.code.dump();
    // What it keeps is what the bridge's approval takes.
    if (!r->code.empty()) {
      EXPECT_TRUE(pair::join_code_shape(r->code)) << c.code.dump();
    }
  }
}

TEST(JoinRequest, KeyPrintsMatchTheBridgesOwn) {
  std::string key = crypto::base64_encode(std::string(32, '\x07'));
  std::string fp = pair::key_print(key);
  ASSERT_TRUE(pair::key_print_shape(fp));
  EXPECT_EQ(JoinRequest::key_print(fp), fp);
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& bad : {upper, fp.substr(1), fp + "0", std::string(""), " " + fp.substr(1)})
    EXPECT_EQ(JoinRequest::key_print(bad), "") << bad;
}

TEST(JoinRequest, ListsAndAnswerability) {
  auto l = JoinRequest::list(
      R"({"joins":[{"id":"a1","name":"Kim","platform":"web","role":"guest","guest":{"mode":"watch"},"code":"0042",
      "fp":"0123456789abcdef","created":"2025-04-05T12:00:00.5Z"},{"name":"x"},5,{"id":"b2","code":"xx"}],"joined":null})");
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0], (JoinRequest{"a1", "Kim", "web", "guest", GuestScope{{}, {}, "watch", std::nullopt}, "0042",
                                  "0123456789abcdef", "2025-04-05T12:00:00.5Z"}));
  EXPECT_TRUE((*l)[0].answerable());
  EXPECT_EQ((*l)[0].shown(), "a1|0042|0123456789abcdef");
  EXPECT_FALSE((*l)[1].answerable());
  JoinRequest no_fp{"c", "", "", "", {}, "1234", "", ""};
  EXPECT_FALSE(no_fp.answerable());
  EXPECT_EQ(JoinRequest::list(R"({"joins":null})"), std::vector<JoinRequest>{});
  EXPECT_EQ(JoinRequest::list("[]"), std::nullopt);
  EXPECT_EQ(JoinRequest::list(R"({"joins":"x"})"), std::nullopt);
  EXPECT_TRUE(JoinedNotice::list("[]").empty());
}

TEST(JoinedNotice, RowsAndLines) {
  auto l = JoinedNotice::list(R"({"joined":[{"name":"   "},{"name":"x","role":1},{"name":" Ann ","role":"guest",
      "platform":"web"},{"name":"Bo","role":"member","platform":"ios","at":"yesterday"},
      {"name":"Cy","at":"2025-04-05T10:15:00Z"}]})");
  ASSERT_EQ(l.size(), 3u);
  auto now = at("2025-04-05T12:00:00Z");
  Calendar utc{"UTC"};
  EXPECT_EQ(l[0].line(now, utc, "en_US"), "Ann joined by a QR code, as a Guest, from a browser.");
  EXPECT_EQ(l[1].at, std::nullopt);
  EXPECT_EQ(l[1].line(now, utc, "en_US"), "Bo joined by a QR code, as a Member.");
  EXPECT_EQ(l[2].line(now, utc, "en_US"), "Cy joined by a QR code at 10:15 AM, as a Member.");
}

TEST(JoinApprovals, PathsBodyAndRefusal) {
  EXPECT_EQ(JoinApprovals::approve("a b/c"), "/local/joins/a%20b%2Fc/approve");
  EXPECT_EQ(JoinApprovals::deny("0123456789abcdef"), "/local/joins/0123456789abcdef/deny");
  JoinRequest r{"a", "n", "ios", "member", {}, "0042", "0123456789abcdef", ""};
  EXPECT_EQ(JoinApprovals::body(r), json({{"code", "0042"}, {"fp", "0123456789abcdef"}}));
  EXPECT_EQ(JoinApprovals::refusal(R"({"error":"join_changed","message":"m"})"), "join_changed");
  for (const char* none : {"404 page not found", R"({"error":null})", R"({"error":5})", "{}", "[]"})
    EXPECT_EQ(JoinApprovals::refusal(none), std::nullopt) << none;
  struct Note {
    std::optional<int> status;
    const char* body;
    bool approve;
    std::string want;
  } notes[] = {
      {204, "", true, ""},
      {409, R"({"error":"join_changed","message":"This request changed since you saw it. Check its code again."})",
       true, std::string(JoinApprovals::changed)},
      {409, R"({"error":"owner_exists","message":"This Mac already has an owner."})", true,
       "This Mac already has an owner."},
      {404, "404 page not found", true, "That join was not approved."},
      {503, R"({"error":"busy","message":""})", false, "That join was not denied."},
      {std::nullopt, "", false, "That join was not denied."},
  };
  for (const auto& n : notes) EXPECT_EQ(JoinApprovals::note(n.status, n.body, n.approve), n.want) << n.body;
}

TEST(JoinQueue, OpensForUnseenRequestsAndClosesWhenEmpty) {
  JoinRequest a{"a", "", "", "", {}, "0001", "0123456789abcdef", ""};
  JoinRequest b{"b", "", "", "", {}, "0002", "0123456789abcdef", ""};
  JoinRequest a2 = a;
  a2.code = "0003";
  using V = std::vector<JoinRequest>;
  struct Case {
    V reads;
    JoinStep want;
  };
  // Each row continues the queue of the rows above it.
  Case steps[] = {
      {{}, JoinStep::stay},        // nothing on a new queue
      {{a, b}, JoinStep::open},    // first look finds requests
      {{a, b}, JoinStep::stay},    // the same again
      {{a}, JoinStep::stay},       // one of two leaves
      {{a2}, JoinStep::open},      // its code changed
      {{}, JoinStep::close},       // all gone
      {{}, JoinStep::stay},        // still none
      {{a2}, JoinStep::open},      // came back
  };
  JoinQueue q;
  int i = 0;
  for (const auto& c : steps) EXPECT_EQ(q.take(c.reads), c.want) << "row " << i++;
}

}  // namespace
}  // namespace tolvo::companion
