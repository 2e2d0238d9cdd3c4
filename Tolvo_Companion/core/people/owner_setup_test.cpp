#include "Tolvo_Companion/core/people/owner_setup.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "lib/base/time.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using P = OwnerSetupPhase;
using K = OwnerSetupPhase::Kind;
using S = OwnerSetupStep::Kind;
using Problem = OwnerSetupProblem;

Time at(std::string_view s) { return *timefmt::parse_rfc3339(s); }
const Time kNow = at("2025-04-05T12:00:00Z");
const Time kEnds = kNow + 600s;

OwnerSetupAnswer answer(int status, std::string error = "", std::string message = "",
                        std::optional<Time> expires = std::nullopt) {
  return {status, std::move(error), std::move(message), expires};
}
OwnerSetupFlow flow(P phase, bool may_be_live = false, bool making = false, std::optional<Time> ends = std::nullopt) {
  return {phase, may_be_live, making, ends};
}
OwnerSetupStep step(S k, double after = 0) { return {k, after}; }
const OwnerSetupStep kNothing = step(S::nothing);
Problem failed(std::string_view t) { return {Problem::Kind::failed, std::string(t)}; }

TEST(OwnerSetupFlow, Transitions) {
  using Event = std::function<OwnerSetupStep(OwnerSetupFlow&)>;
  auto made = [](OwnerSetupAnswer a, Time now = kNow) -> Event { return [=](auto& f) { return f.made(a, now); }; };
  auto read = [](OwnerSetupAnswer a, bool pic) -> Event { return [=](auto& f) { return f.code_read(a, pic); }; };
  auto checked = [](std::optional<OwnerSetupStatus> s, Time now) -> Event {
    return [=](auto& f) { return f.checked(s, now); };
  };
  auto ended = [](OwnerSetupAnswer a, Time now) -> Event { return [=](auto& f) { return f.ended(a, now); }; };
  Event again = [](auto& f) { return f.again(); };
  Event close = [](auto& f) { return f.close(); };
  const auto making = flow(P::of(K::making), false, true);
  const auto showing = flow(P::showing_until(kEnds), true, false, kEnds);
  struct Case {
    const char* name;
    OwnerSetupFlow from;
    Event event;
    OwnerSetupFlow to;
    OwnerSetupStep step;
  } cases[] = {
      {"made with expires", making, made(answer(201, "", "", kEnds)),
       flow(P::reading_until(kEnds), true, false, kEnds), step(S::read_code)},
      {"made 2xx without expires", making, made(answer(200)),
       flow(P::failed(failed(OwnerSetupWords::not_made)), true, false, kNow + 600s), kNothing},
      {"made without answer", making, made(answer(0)),
       flow(P::failed(failed(OwnerSetupWords::not_made)), true, false, kNow + 600s), kNothing},
      {"made owner exists", making, made(answer(409, "owner_exists", "m")),
       flow(P::failed({Problem::Kind::owner_exists, ""})), kNothing},
      {"made 503 busy", making, made(answer(503, "busy", "m")), flow(P::failed({Problem::Kind::busy, ""})), kNothing},
      {"made 503 other", making, made(answer(503, "daemon", "It broke.")), flow(P::failed(failed("It broke."))),
       kNothing},
      {"made 429", making, made(answer(429, "whatever")), flow(P::failed({Problem::Kind::too_many, ""})), kNothing},
      {"made screen", making, made(answer(409, "screen_shared")), flow(P::failed({Problem::Kind::screen_shared, ""})),
       kNothing},
      {"made host", making, made(answer(409, "host")), flow(P::failed({Problem::Kind::host, ""})), kNothing},
      {"made plain 404", making, made(answer(404)), flow(P::failed(failed(OwnerSetupWords::not_made))), kNothing},
      {"late made answer", flow(P::of(K::making)), made(answer(201, "", "", kEnds)), flow(P::of(K::making)), kNothing},
      {"made while ending, may be live", flow(P::ending_after(0), false, true), made(answer(0)),
       flow(P::ending_after(0), true, false, kNow + 600s), step(S::end, 0)},
      {"made while ending, refused", flow(P::ending_after(0), false, true), made(answer(409, "owner_exists")),
       flow(P::of(K::closed)), step(S::close, 0)},
      {"made while ending, refused after an earlier code", flow(P::ending_after(0), true, true, kEnds),
       made(answer(409, "owner_exists")), flow(P::ending_after(0), true, false, kEnds), step(S::end, 0)},
      {"picture 404", flow(P::reading_until(kEnds), true, false, kEnds), read(answer(404), false),
       flow(P::of(K::over), false, false, kEnds), kNothing},
      {"picture shown", flow(P::reading_until(kEnds), true, false, kEnds), read(answer(200), true), showing,
       step(S::check, 1.5)},
      {"picture not decoded", flow(P::reading_until(kEnds), true, false, kEnds), read(answer(200), false),
       flow(P::failed(failed(OwnerSetupWords::not_read)), true, false, kEnds), kNothing},
      {"picture screen shared", flow(P::reading_until(kEnds), true, false, kEnds), read(answer(409, "screen_shared"), false),
       flow(P::failed({Problem::Kind::screen_shared, ""}), true, false, kEnds), kNothing},
      {"picture after close", flow(P::ending_after(0), true), read(answer(200), true), flow(P::ending_after(0), true),
       kNothing},
      {"check live", showing, checked(OwnerSetupStatus{false, true}, kNow + 1s), showing, step(S::check, 1.5)},
      {"check failed", showing, checked(std::nullopt, kNow + 1s), showing, step(S::check, 1.5)},
      {"check failed at the end", showing, checked(std::nullopt, kEnds), flow(P::of(K::over), false, false, kEnds),
       kNothing},
      {"check ended elsewhere", showing, checked(OwnerSetupStatus{true, false}, kNow + 1s),
       flow(P::of(K::over), false, false, kEnds), kNothing},
      {"check owner added", showing, checked(OwnerSetupStatus{false, false}, kNow + 1s),
       flow(P::of(K::added), false, false, kEnds), step(S::close, 2.0)},
      {"check after close", flow(P::ending_after(0), true), checked(OwnerSetupStatus{false, false}, kNow),
       flow(P::ending_after(0), true), kNothing},
      {"again from over", flow(P::of(K::over), false, false, kEnds), again, flow(P::of(K::making), false, true, kEnds),
       step(S::make)},
      {"again from a retrying problem", flow(P::failed({Problem::Kind::busy, ""}), true), again,
       flow(P::of(K::making), true, true), step(S::make)},
      {"again from owner exists", flow(P::failed({Problem::Kind::owner_exists, ""})), again,
       flow(P::failed({Problem::Kind::owner_exists, ""})), kNothing},
      {"again from host", flow(P::failed({Problem::Kind::host, ""})), again, flow(P::failed({Problem::Kind::host, ""})),
       kNothing},
      {"again while showing", showing, again, showing, kNothing},
      {"again while making", making, again, making, kNothing},
      {"again after added", flow(P::of(K::added)), again, flow(P::of(K::added)), kNothing},
      {"close while making", making, close, flow(P::ending_after(0), false, true), kNothing},
      {"close while showing", showing, close, flow(P::ending_after(0), true, false, kEnds), step(S::end, 0)},
      {"close with nothing live", flow(P::failed({Problem::Kind::owner_exists, ""})), close, flow(P::of(K::closed)),
       step(S::close, 0)},
      {"close again", flow(P::ending_after(2), true), close, flow(P::ending_after(2), true), kNothing},
      {"close when closed", flow(P::of(K::closed)), close, flow(P::of(K::closed)), kNothing},
      {"cancel done", flow(P::ending_after(0), true, false, kEnds), ended(answer(204), kNow),
       flow(P::of(K::closed), false, false, kEnds), step(S::close, 0)},
      {"cancel failed", flow(P::ending_after(0), true, false, kEnds), ended(answer(503, "busy"), kNow),
       flow(P::ending_after(1), true, false, kEnds), step(S::end, 1)},
      {"cancel failed past the code's end", flow(P::ending_after(5), true, false, kEnds), ended(answer(0), kEnds),
       flow(P::of(K::closed), false, false, kEnds), step(S::close, 0)},
      {"cancel answer while a make runs", flow(P::ending_after(0), true, true, kEnds), ended(answer(204), kNow),
       flow(P::ending_after(0), true, true, kEnds), kNothing},
      {"cancel answer after closing", flow(P::of(K::closed)), ended(answer(204), kNow), flow(P::of(K::closed)),
       kNothing},
  };
  for (const auto& c : cases) {
    auto f = c.from;
    EXPECT_EQ(c.event(f), c.step) << c.name;
    EXPECT_EQ(f, c.to) << c.name;
  }
}

TEST(OwnerSetupFlow, NoAnswerThenCloseBacksOffUntilTheCodesEnd) {
  auto [f, first] = OwnerSetupFlow::start();
  EXPECT_EQ(first, step(S::make));
  EXPECT_TRUE(f.ends_on_quit());
  EXPECT_EQ(f.made(OwnerSetupAnswer::none(), kNow), kNothing);
  EXPECT_TRUE(f.phase.problem.retries());
  EXPECT_EQ(f.close(), step(S::end, 0));
  // Each failed cancel waits 1, 2, 4 and then 8 seconds, until the code's end has passed.
  std::vector<double> waits;
  Time t = kNow;
  for (;;) {
    auto s = f.ended(answer(503, "busy"), t);
    if (s.kind == S::close) break;
    ASSERT_EQ(s.kind, S::end);
    waits.push_back(s.after);
    t += std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(s.after));
    ASSERT_LT(waits.size(), 100u);
  }
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 6), (std::vector<double>{1, 2, 4, 8, 8, 8}));
  EXPECT_GE(t, kNow + 600s);
  EXPECT_LT(t, kNow + 608s);
  EXPECT_EQ(f.phase, P::of(K::closed));
  EXPECT_FALSE(f.ends_on_quit());
}

TEST(OwnerSetupAnswer, ReadingAnswers) {
  EXPECT_EQ(OwnerSetupAnswer::read(409, R"({"error":"host","message":"m","expires":"2025-04-05T12:10:00.5Z"})"),
            answer(409, "host", "m", at("2025-04-05T12:10:00.5Z")));
  for (const char* odd : {"", "404 page not found", R"({"error":5,"message":"m"})", "[]"})
    EXPECT_EQ(OwnerSetupAnswer::read(404, odd), answer(404)) << odd;
  EXPECT_EQ(OwnerSetupAnswer::read(201, R"({"expires":"later"})"), answer(201));
  struct Case {
    const char* in;
    std::optional<OwnerSetupStatus> want;
  } cases[] = {
      {R"({"available":true,"live":false})", OwnerSetupStatus{true, false}},
      {R"({"available":false})", OwnerSetupStatus{false, false}},
      {R"({"live":true})", std::nullopt},
      {R"({"available":"yes"})", std::nullopt},
      {R"({"available":true,"live":1})", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerSetupStatus::read(c.in), c.want) << c.in;
}

TEST(OwnerSetupWords, ProblemsAndEndTime) {
  EXPECT_EQ(OwnerSetupWords::problem({Problem::Kind::too_many, ""}),
            "Too many invites are waiting. Cancel one, then try again.");
  EXPECT_EQ(OwnerSetupWords::problem(failed("Bridge says no.")), "Bridge says no.");
  EXPECT_EQ(OwnerSetupWords::until(at("2025-04-05T15:04:00Z"), "en_US", Calendar{"UTC"}), "Works until 3:04 PM.");
  EXPECT_EQ(OwnerSetupWords::until(at("2025-04-05T15:04:00Z"), "de_DE", Calendar{"Europe/Berlin"}),
            "Works until 17:04.");
}

}  // namespace
}  // namespace tolvo::companion
