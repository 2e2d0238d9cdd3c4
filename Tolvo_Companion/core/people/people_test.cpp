// The people model on the link, on a manual executor against the stand-in bridge: the phone
// and join actions, owner notices and the reads that fall back.
#include "Tolvo_Companion/core/people/people.hpp"

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/testing/link_fixture.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;

class PeopleLink : public testing::LinkFixture {
 protected:
  People people_{bridge_, host_.defaults};
};

// One answer of the bridge and the note each people action makes of it. The bodies are the
// bridge's error form with its codes; 0 closes the connection with no answer.
TEST_F(PeopleLink, PeopleActionsNotePerAnswer) {
  const std::string changed_body = R"({"error":"join_changed","message":"The request changed."})";
  struct Reply {
    int status;
    std::string body;
  } answers[] = {
      {200, "{}"},
      {204, ""},
      {409, changed_body},
      {404, R"({"error":"not_found","message":"Nothing is here."})"},
      {503, R"({"error":"unavailable","message":"Busy."})"},
      {501, R"({"error":"not_built","message":"Not built yet."})"},
      {400, R"({"error":"bad_request"})"},
      {0, ""},
  };
  // Notes in the order of the answers above.
  struct Action {
    std::string method_path;
    std::function<Task<void>()> run;
    std::vector<std::string> notes;
    std::function<std::string()> note;
    std::function<bool()> busy;
  };
  JoinRequest join;
  join.id = "inv-1", join.code = "0042", join.fp = "0123456789abcdef";
  CompanionPhone guest;
  guest.id = "g1", guest.role = "guest";
  auto phone_note = [&] { return people_.state().phone_note; };
  auto phone_busy = [&] { return people_.state().phone_busy; };
  auto join_note = [&] { return people_.state().join_note; };
  auto join_busy = [&] { return people_.state().join_busy; };
  const std::string still = "That iPhone is still approved.";
  Action actions[] = {
      {"POST /companion/phone/role", [&] { return people_.set_role("p1", false); },
       {"", "", "The role did not change. The request changed.",
        "The role did not change. That device is no longer on this Mac.", "The role did not change. Try again in a moment.",
        "The role did not change. Not built yet.", "The role did not change.", "The role did not change."},
       phone_note, phone_busy},
      {"POST /companion/phone", [&] { return people_.remove_phone("p1"); },
       {still, "", still, still, still + " Try again in a moment.", still, still, still}, phone_note, phone_busy},
      {"POST /local/devices/extend", [&] { return people_.extend_guest(guest, 1); },
       {"", "", "The request changed.", "Nothing is here.", "Busy.", "Not built yet.",
        "That guest's end date did not change.", "That guest's end date did not change."},
       phone_note, phone_busy},
      {"POST /local/joins/inv-1/approve", [&] { return people_.answer_join(join, true); },
       {"", "", std::string(JoinApprovals::changed), "Nothing is here.", "Busy.", "Not built yet.",
        "That join was not approved.", "That join was not approved."},
       join_note, join_busy},
      {"POST /local/joins/inv-1/deny", [&] { return people_.answer_join(join, false); },
       {"", "", std::string(JoinApprovals::changed), "Nothing is here.", "Busy.", "Not built yet.",
        "That join was not denied.", "That join was not denied."},
       join_note, join_busy},
  };
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"phones":[]})"});
  for (auto& act : actions) {
    for (size_t i = 0; i < std::size(answers); ++i) {
      const auto& ans = answers[i];
      SCOPED_TRACE(act.method_path + " " + std::to_string(ans.status));
      fake_.answer(act.method_path, Canned{.status = ans.status, .body = ans.body});
      size_t sent = count(act.method_path), polls = count("GET /companion/status");
      people_.spawn(act.run());
      EXPECT_TRUE(act.busy());
      EXPECT_EQ(act.note(), "");  // cleared as the action starts
      settle();
      EXPECT_EQ(count(act.method_path), sent + 1);
      EXPECT_EQ(act.note(), act.notes[i]);
      EXPECT_FALSE(act.busy());
      // A removal that failed reads nothing again; everything else refreshes.
      bool refreshes = act.method_path != "POST /companion/phone" || ans.status == 204;
      EXPECT_EQ(count("GET /companion/status"), polls + (refreshes ? 1 : 0));
    }
  }
  EXPECT_TRUE(people_.promoted_here().empty());  // made member, never owner

  // Bodies as sent; the extension of a guest without an end date runs from now.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  people_.wall = [&] { return now; };
  fake_.answer("POST /local/devices/extend", Canned{.status = 204, .body = ""});
  struct Extend {
    std::optional<Time> ends;
    Time from;
  } extends[] = {{std::nullopt, now}, {now - 48h, now}, {now + 5h, now + 5h}};
  for (const auto& e : extends) {
    CompanionPhone p = guest;
    if (e.ends) p.guest.emplace().ends = e.ends;
    people_.spawn(people_.extend_guest(p, 7));
    settle();
    EXPECT_EQ(json::parse(fake_.requests("POST /local/devices/extend").back().body),
              (json{{"id", "g1"}, {"ends", RFC3339::string(e.from + 7 * 24h)}}));
  }
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/phone/role").back().body), (json{{"id", "p1"}, {"role", "member"}}));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/phone").back().body), (json{{"id", "p1"}}));
  EXPECT_EQ(json::parse(fake_.requests("POST /local/joins/inv-1/deny").back().body),
            (json{{"code", "0042"}, {"fp", "0123456789abcdef"}}));

  // One at a time, and nothing sent without an id or an answerable request.
  fake_.answer("POST /companion/phone/role", Canned{.status = 200, .delay = 300ms});
  size_t roles = count("POST /companion/phone/role");
  people_.spawn(people_.set_role("p1", true));
  people_.spawn(people_.set_role("p2", true));
  people_.spawn(people_.remove_phone("p2"));
  people_.spawn(people_.extend_guest(guest, 1));
  settle();
  people_.spawn(people_.set_role("", true));
  people_.spawn(people_.remove_phone(""));
  people_.spawn(people_.extend_guest(CompanionPhone{}, 1));
  settle();
  EXPECT_EQ(count("POST /companion/phone/role"), roles + 1);
  EXPECT_EQ(people_.promoted_here(), (std::set<std::string>{"p1"}));  // no owner-since in the status yet
  size_t joins = count("POST /local/joins/inv-1/approve");
  JoinRequest no_code = join;
  no_code.code = "";
  people_.spawn(people_.answer_join(no_code, true));
  JoinRequest no_id = join;
  no_id.id = "";
  people_.spawn(people_.answer_join(no_id, true));
  settle();
  EXPECT_EQ(count("POST /local/joins/inv-1/approve"), joins);
}

// Owner notices from the statuses as they come: the first only records the time, an owner
// made elsewhere later is noticed until dismissed, one made here never is, and a status
// without a phone list neither notices nor forgets anything.
TEST_F(PeopleLink, OwnerNoticesFollowTheStatusAndTheStore) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto now = t0;
  people_.wall = [&] { return now; };
  auto owner = [](const std::string& id, Time since) {
    return json{{"id", id}, {"name", "Phone " + id}, {"role", "owner"}, {"ownerSince", RFC3339::string(since)}};
  };
  auto stored = [&] {
    auto v = host_.defaults.get(host_.host().bundle, "ownerNotices.v1");
    return v && v->is_string() ? OwnerNotices::decode(v->get<std::string>()) : OwnerNotices{};
  };
  const json a = owner("a", t0 - 24h), b = owner("b", t0 + 1h), c = owner("c", t0 + 2h);
  struct Step {
    std::string what;
    std::optional<json> phones;  // none: the status has no "phones"
    std::vector<std::string> notices;
    std::function<void()> before = nullptr;
  } steps[] = {
      {"first status", json::array({a}), {}},
      {"made owner elsewhere", json::array({a, b}), {"b"}},
      {"no phone list", std::nullopt, {}},
      {"the list again", json::array({a, b}), {"b"}},
      {"dismissed", json::array({a, b}), {}, [&] { people_.dismiss_owner_notices(); }},
      {"no phone list after dismissing", std::nullopt, {}},
      {"dismissed stays dismissed", json::array({a, b}), {}},
      {"made owner here", json::array({a, b, c}), {},
       [&] {
         fake_.answer("POST /companion/phone/role", Canned{.status = 200});
         fake_.answer("GET /companion/status", Canned{.status = 200, .body = json{{"phones", json::array({a, b, c})}}.dump()});
         people_.spawn(people_.set_role("c", true));
         settle();
       }},
      {"owner-since changed elsewhere", json::array({a, owner("b", t0 + 3h), c}), {"b"}},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    now += 10min;
    if (st.before) st.before();
    json status = json::object();
    if (st.phones) status["phones"] = *st.phones;
    fake_.answer("GET /companion/status", Canned{.status = 200, .body = status.dump()});
    auto kept = stored();
    people_.spawn(bridge_.refresh());
    settle();
    std::vector<std::string> ids;
    for (const auto& n : people_.state().owner_notices) ids.push_back(n.id);
    EXPECT_EQ(ids, st.notices);
    EXPECT_EQ(stored(), people_.owners_seen());  // saved whenever it changed
    if (!st.phones) {
      EXPECT_EQ(stored(), kept);
    }
  }
  EXPECT_EQ(stored().seen_through, OwnerNotices::seconds(t0 + 10min));
  EXPECT_TRUE(people_.promoted_here().empty());
  EXPECT_EQ(stored().seen.at("c"), RFC3339::string(t0 + 2h));

  // Dismissing with nothing shown still saves the store and leaves the list empty.
  people_.dismiss_owner_notices();
  host_.defaults.remove(host_.host().bundle, "ownerNotices.v1");
  people_.dismiss_owner_notices();
  EXPECT_TRUE(people_.state().owner_notices.empty());
  EXPECT_EQ(stored(), people_.owners_seen());
}

// Reads that fall back: the device list (which this bridge does not serve) and the scope list.
TEST_F(PeopleLink, GuestsAndScopeReadsFallBackQuietly) {
  std::vector<CompanionPhone> phones(2);
  phones[0].id = "m", phones[0].role = "member";
  phones[1].id = "g", phones[1].role = "guest";
  auto run = [&](std::vector<CompanionPhone> in) {
    std::vector<CompanionPhone> out;
    people_.spawn([](People& b, std::vector<CompanionPhone> in, std::vector<CompanionPhone>& out) -> Task<void> {
      auto t = b.with_guests(std::move(in));
      out = co_await t;
    }(people_, std::move(in), out));
    settle();
    return out;
  };
  EXPECT_EQ(run(phones), phones);  // 404: unchanged
  ASSERT_EQ(count("GET /local/devices"), 1u);
  fake_.answer("GET /local/devices", Canned{.status = 200,
                                            .body = R"({"devices":[{"id":"g","role":"guest","guest":{"ends":"2027-01-02T03:04:05Z"}}]})"});
  auto merged = run(phones);
  ASSERT_EQ(merged.size(), 2u);
  ASSERT_TRUE(merged[1].guest && merged[1].guest->ends);
  EXPECT_EQ(RFC3339::string(*merged[1].guest->ends), "2027-01-02T03:04:05Z");
  EXPECT_EQ(run(merged), merged);  // no guest lacks its end: no request
  EXPECT_EQ(count("GET /local/devices"), 2u);

  auto scope = [&] {
    std::optional<ScopeList> out = ScopeList{};
    people_.spawn([](People& b, std::optional<ScopeList>& out) -> Task<void> {
      auto t = b.scope();
      out = co_await t;
    }(people_, out));
    settle();
    return out;
  };
  EXPECT_EQ(scope(), std::nullopt);  // 404
  fake_.answer("GET /local/scope", Canned{.status = 200, .body = "not json"});
  EXPECT_EQ(scope(), std::nullopt);
  fake_.answer("GET /local/scope", Canned{.status = 200, .body = R"({"projects":[],"sessions":[]})"});
  EXPECT_EQ(scope(), ScopeList{});
}

// A people model that goes while the link's status waits on its reads: the link finishes the
// status without it, and a later status reads no phones.
class PeopleGone : public testing::LinkFixture {};

TEST_F(PeopleGone, MidStatusLeavesTheLinkWhole) {
  auto people = std::make_unique<People>(bridge_, host_.defaults);
  fake_.answer("GET /companion/status",
               Canned{.status = 200, .body = R"({"name":"Den","pelk":"up","phones":[{"id":"g","role":"guest","guest":{}}]})"});
  fake_.answer("GET /local/devices", Canned{.status = 200, .body = R"({"devices":[]})", .delay = 300ms});
  bridge_.spawn(bridge_.refresh());
  ASSERT_TRUE(ex_.run_until([&] { return count("GET /local/devices") >= 1; }));
  people.reset();
  settle();
  EXPECT_EQ(bridge_.state().name, "Den");
  EXPECT_EQ(bridge_.state().pelk, "up");
  bridge_.spawn(bridge_.refresh());
  settle();
  EXPECT_EQ(count("GET /local/devices"), 1u);
  EXPECT_EQ(count("GET /local/joins"), 0u);
}

}  // namespace
}  // namespace tolvo::companion
