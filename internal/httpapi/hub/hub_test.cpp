// The hub driven pass by pass with rows the test owns: opening and resumption, the ring,
// views, fan-out to slow readers, restamps, the loop's life and the queue flush.
#include "internal/httpapi/hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/acp/session.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/server.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolvo::testing::TempDir;
using tolvo::testing::wait_until;

// Rows the test changes between passes, read by the hub like the agent runtime's rows.
struct Fixture {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // passes wait inside their read of the rows
  int reads = 0;
  RowSet rows;
  Hub::Clock::time_point now = Hub::Clock::time_point{} + std::chrono::hours(24 * 365 * 56);

  Hub::Deps deps() {
    Hub::Deps d;
    d.acp_rows = [this](RowSet& set) {
      std::unique_lock l(mu);
      reads++;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      fill_rows(set, rows);
    };
    d.clock = [this] {
      std::lock_guard l(mu);
      return now;
    };
    return d;
  }
  void set(RowSet r) {
    std::lock_guard l(mu);
    rows = std::move(r);
  }
};

json row(const std::string& id, const std::string& project, int n = 0) {
  return json{{"id", id}, {"projectId", project}, {"runtime", "acp"}, {"running", true}, {"flags", 0}, {"n", n}};
}

json parse(const std::string& line) { return json::parse(line); }

// Makes `lines` session lines, one per pass.
void make_lines(Hub& hub, Fixture& f, int lines) {
  for (int i = 0; i < lines; i++) {
    f.set({row("acp-aaaaaaaa", "p1", static_cast<int>(hub.seq()) + 1)});
    hub.pass(Context::background(), true);
  }
}

Hub::Options quick() {
  Hub::Options o;
  o.ready_wait = 2s;
  o.run_every = 50ms;
  o.linger = 200ms;
  return o;
}

TEST(Hub, EncodeLineSortsKeysAndKeepsHtmlCharacters) {
  EXPECT_EQ(encode_line(json{{"b", "<a&b>"}, {"a", 1}}), "{\"a\":1,\"b\":\"<a&b>\"}\n");
}

TEST(Hub, FillRowMakesTheSameBytesAndKeepsStorageOfEqualParts) {
  struct Case {
    const char* name;
    json old, now;
  };
  const std::vector<Case> cases{
      {"equal", {{"id", "a"}, {"n", 1}}, {{"id", "a"}, {"n", 1}}},
      {"key added between", {{"a", 1}, {"c", 3}}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"keys dropped at both ends", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"b", 2}}},
      {"integer to fraction", {{"flags", 1}}, {{"flags", 1.0}}},
      {"text to number", {{"n", "5"}}, {{"n", 5}}},
      {"number to boolean", {{"v", 1}}, {{"v", true}}},
      {"longer and shorter text", {{"s", "short"}, {"t", std::string(40, 'x')}}, {{"s", std::string(40, 'y')}, {"t", "z"}}},
      {"array grows and shrinks", {{"q", {1, 2}}, {"r", {1, 2, 3}}}, {{"q", {1, 2, {{"x", 1}}}}, {"r", {"a"}}}},
      {"object to text and back", {{"o", {{"k", 1}}}, {"p", "x"}}, {{"o", "x"}, {"p", {{"k", 1}}}}},
      {"row to null", {{"id", "a"}}, nullptr},
  };
  for (const auto& c : cases) {
    json into = c.old;
    fill_row(into, c.now);
    EXPECT_EQ(encode_line(into), encode_line(c.now)) << c.name;
  }

  // A refill with an equal row keeps the nodes and text buffers it had.
  RowSet kept{row("acp-aaaaaaaa", "p1"), row("acp-bbbbbbbb", "p2")};
  kept[0]["name"] = std::string(40, 'n');
  const auto* text = kept[0]["name"].get_ref<const std::string&>().data();
  const auto* node = &kept[1]["projectId"];
  RowSet again = kept;
  fill_rows(kept, again);
  EXPECT_EQ(kept[0]["name"].get_ref<const std::string&>().data(), text);
  EXPECT_EQ(&kept[1]["projectId"], node);
  fill_rows(kept, {row("acp-cccccccc", "p3")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(encode_line(kept[0]), encode_line(row("acp-cccccccc", "p3")));
}

TEST(Hub, OpeningAndResumption) {
  Fixture f;
  Hub::Options o = quick();
  o.keep = 4;
  Hub hub(f.deps(), o);
  make_lines(hub, f, 6);  // the ring holds lines 3 to 6
  ASSERT_EQ(hub.ring_seqs(), (std::vector<int64_t>{3, 4, 5, 6}));
  const std::string owner = hub.epoch();
  const std::string member = hub.view_epoch(true);
  auto sum = crypto::sha256("tolvo-stream-view/not-owner\n" + owner);
  static const char* kHex = "0123456789abcdef";
  std::string digest;
  for (int i = 0; i < 8; i++) digest += {kHex[sum[i] >> 4], kHex[sum[i] & 15]};
  EXPECT_EQ(member, digest);
  EXPECT_NE(member, owner);

  struct Case {
    const char* name;
    std::string query;
    bool not_owner;
    std::vector<std::string> kinds;  // "t" of each line, "act" with its seq
  };
  const std::vector<Case> cases{
      {"first connection", "", false, {"hello", "snapshot"}},
      {"since equal", "epoch=" + owner + "&since=6", false, {"hello"}},
      {"inside the ring", "epoch=" + owner + "&since=4", false, {"hello", "act5", "act6"}},
      {"oldest minus one", "epoch=" + owner + "&since=2", false, {"hello", "act3", "act4", "act5", "act6"}},
      {"oldest minus two", "epoch=" + owner + "&since=1", false, {"hello", "snapshot"}},
      {"negative", "epoch=" + owner + "&since=-1", false, {"hello", "snapshot"}},
      {"above seq", "epoch=" + owner + "&since=7", false, {"hello", "snapshot"}},
      {"not a number", "epoch=" + owner + "&since=abc", false, {"hello", "snapshot"}},
      {"member with the owner's epoch", "epoch=" + owner + "&since=6", true, {"hello", "snapshot"}},
      {"member with its own epoch", "epoch=" + member + "&since=5", true, {"hello", "act6"}},
  };
  for (const auto& c : cases) {
    net::Request r;
    net::set_target(r, "/api/stream?" + c.query);
    Resume at = parse_resume(r);
    at.not_owner = c.not_owner;
    auto joined = hub.join(Context::background(), at);
    ASSERT_TRUE(joined) << c.name;
    std::vector<std::string> kinds;
    for (const auto& line : joined->second) {
      json j = parse(line);
      std::string t = j["t"];
      kinds.push_back(t == "act" ? t + std::to_string(j["seq"].get<int64_t>()) : t);
      if (t == "hello") {
        EXPECT_EQ(j["seq"], 6) << c.name;
        EXPECT_EQ(j["epoch"], c.not_owner ? member : owner) << c.name;
      }
      if (t == "snapshot") {
        EXPECT_EQ(j["seq"], 6) << c.name;
        EXPECT_EQ(j["sessions"].size(), 1u) << c.name;
      }
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    hub.leave(joined->first);
  }
}

TEST(Hub, ChangesMakeLinesInOrderAndQuietPassesNone) {
  Fixture f;
  Hub hub(f.deps(), quick());
  f.set({row("acp-cccccccc", "p1"), row("acp-bbbbbbbb", "p1"), row("acp-aaaaaaaa", "p1")});
  hub.pass(Context::background(), true);
  ASSERT_EQ(hub.seq(), 3);
  auto joined = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(joined);
  auto ch = joined->first->ch;
  const std::string seen = parse(joined->second[1])["sessions"][0]["seen"];

  // Unchanged: no line, the stored row keeps its stamp.
  f.now += 10s;
  hub.pass(Context::background(), true);
  EXPECT_EQ(hub.seq(), 3);

  // One changes, two leave: the session line, then the gone lines in id order.
  f.set({row("acp-aaaaaaaa", "p1", 1)});
  hub.pass(Context::background(), true);
  std::vector<json> got;
  std::string line;
  while (ch->wait_until(std::chrono::steady_clock::now() + 200ms, line) == LineQueue::Got::Line) got.push_back(parse(line));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["kind"], "session");
  EXPECT_NE(got[0]["session"]["seen"], seen);
  EXPECT_EQ(got[1]["id"], "acp-bbbbbbbb");
  EXPECT_EQ(got[2]["id"], "acp-cccccccc");
  EXPECT_EQ(got[2]["seq"], 6);
  hub.leave(joined->first);
}

// The working bit of a row the hub already holds moves a turn; a new row, another bit, a row
// that stays working or a hub without the hook make none. The merged watch ends every pass.
TEST(Hub, TurnMovesAndTheMergedWatch) {
  struct Case {
    const char* name;
    std::optional<json> before;  // none: the row is new in the second pass
    json after;
    bool hook;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"on", 0, 1, true, {"start acp-aaaaaaaa", "merged 1"}},
      {"off", 3, 2, true, {"end acp-aaaaaaaa", "merged 1"}},
      {"off as a fraction", 1.0, 0, true, {"end acp-aaaaaaaa", "merged 1"}},
      {"new row already working", std::nullopt, 1, true, {"merged 1"}},
      {"stays working", 1, 3, true, {"merged 1"}},
      {"no hook", 0, 1, false, {"merged 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> got;
    auto d = f.deps();
    if (c.hook) d.snap_turn = [&](const std::string& id, const std::string& kind) { got.push_back(kind + " " + id); };
    d.check_merged = [&](const RowSet& rows, Hub::Clock::time_point at) {
      EXPECT_EQ(at, f.now);
      got.push_back("merged " + std::to_string(rows.size()));
    };
    Hub hub(d, quick());
    auto r = row("acp-aaaaaaaa", "p1");
    if (c.before) {
      r["flags"] = *c.before;
      f.set({r});
    }
    hub.pass(Context::background(), true);
    got.clear();
    r["flags"] = c.after;
    f.set({r});
    hub.pass(Context::background(), true);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Hub, RingKeepsTheLast1024Lines) {
  Fixture f;
  Hub hub(f.deps(), quick());
  make_lines(hub, f, 1100);
  auto seqs = hub.ring_seqs();
  ASSERT_EQ(seqs.size(), 1024u);
  EXPECT_EQ(seqs.front(), 77);
  EXPECT_EQ(seqs.back(), 1100);
}

TEST(Hub, ViewsOfOwnersMembersAndGuests) {
  Fixture f;
  Hub::Deps d = f.deps();
  d.machine_object = [](const std::string& state) { return json{{"pelk", state}, {"screen", json{{"on", true}}}}; };
  Hub hub(d, quick());
  json paned = row("acp-aaaaaaaa", "p1");
  paned["hasPane"] = true;
  f.set({paned, row("acp-bbbbbbbb", "p2")});
  hub.pass(Context::background(), true);

  pair::Guest g;
  g.projects = {"p1"};
  g.ends = std::chrono::system_clock::now() + 1h;
  Resume owner, member, guest;
  member.not_owner = guest.not_owner = true;
  guest.guest = g;
  auto o = hub.join(Context::background(), owner);
  auto m = hub.join(Context::background(), member);
  auto gu = hub.join(Context::background(), guest);
  ASSERT_TRUE(o && m && gu);
  auto sessions = [](const std::vector<std::string>& lines) { return parse(lines[1])["sessions"]; };
  EXPECT_EQ(sessions(o->second)[0]["hasPane"], true);
  EXPECT_EQ(sessions(m->second)[0]["hasPane"], false);
  ASSERT_EQ(sessions(gu->second).size(), 1u);
  EXPECT_EQ(sessions(gu->second)[0]["id"], "acp-aaaaaaaa");
  EXPECT_FALSE(parse(gu->second[1])["machine"].contains("screen"));
  EXPECT_TRUE(parse(o->second[1])["machine"].contains("screen"));

  // Both rows change, then the out-of-scope one leaves: the guest hears only about its own.
  json paned2 = paned;
  paned2["n"] = 1;
  f.set({paned2, row("acp-bbbbbbbb", "p2", 1)});
  hub.pass(Context::background(), true);
  f.set({paned2});
  hub.pass(Context::background(), true);
  auto drain = [](const SubPtr& s) {
    std::vector<json> out;
    std::string line;
    while (s->ch->wait_until(std::chrono::steady_clock::now() + 100ms, line) == LineQueue::Got::Line) {
      out.push_back(parse(line));
    }
    return out;
  };
  auto ol = drain(o->first), ml = drain(m->first), gl = drain(gu->first);
  ASSERT_EQ(ol.size(), 3u);
  EXPECT_EQ(ol[0]["session"]["hasPane"], true);
  ASSERT_EQ(ml.size(), 3u);
  EXPECT_EQ(ml[0]["session"]["hasPane"], false);
  ASSERT_EQ(gl.size(), 1u);
  EXPECT_EQ(gl[0]["session"]["id"], "acp-aaaaaaaa");
  EXPECT_EQ(gl[0]["session"]["hasPane"], false);
  for (auto* s : {&o->first, &m->first, &gu->first}) hub.leave(*s);
}

TEST(Hub, AReaderThatStopsIsDroppedAndOthersKeepTheirLines) {
  Fixture f;
  Hub hub(f.deps(), quick());
  auto slow = hub.join(Context::background(), Resume{});
  auto fast = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(slow && fast);
  std::atomic<int> read{0};
  std::jthread reader([&, ch = fast->first->ch](std::stop_token st) {
    std::string line;
    while (!st.stop_requested()) {
      if (ch->wait_until(std::chrono::steady_clock::now() + 50ms, line) == LineQueue::Got::Line) read++;
    }
  });
  const int64_t before = hub.seq();
  for (int i = 1; i <= 300; i++) {
    make_lines(hub, f, 1);
    ASSERT_TRUE(wait_until([&] { return read.load() == i; }, 5s)) << read.load();
  }
  EXPECT_EQ(hub.subscribers(), 1u);
  int got = 0;
  std::string line;
  LineQueue::Got r;
  while ((r = slow->first->ch->wait_until(std::chrono::steady_clock::now() + 100ms, line)) == LineQueue::Got::Line) got++;
  EXPECT_EQ(got, 256);
  EXPECT_EQ(r, LineQueue::Got::Closed);
  EXPECT_EQ(hub.seq(), before + 300);
  reader.request_stop();
  hub.leave(slow->first);
  hub.leave(fast->first);
}

TEST(Hub, AStreamTakesEveryWaitingLineAtOnceWithTheSameBytes) {
  Fixture f;
  Hub hub(f.deps(), quick());
  auto batch = hub.join(Context::background(), Resume{});
  auto single = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(batch && single);
  make_lines(hub, f, 3);
  hub.pass(Context::background(), false);  // quiet: nothing more
  batch->first->ch->close();
  std::vector<Line> lines;
  ASSERT_EQ(batch->first->ch->wait_all(std::chrono::steady_clock::now() + 1s, lines), LineQueue::Got::Line);
  ASSERT_EQ(lines.size(), 3u);
  std::string line;
  for (const auto& l : lines) {
    ASSERT_EQ(single->first->ch->wait_until(std::chrono::steady_clock::now() + 1s, line), LineQueue::Got::Line);
    EXPECT_EQ(*l, line);
  }
  EXPECT_LT(parse(*lines[0])["seq"], parse(*lines[2])["seq"]);
  // The close waited behind the lines and comes once they are taken.
  lines.clear();
  EXPECT_EQ(batch->first->ch->wait_all(std::chrono::steady_clock::now() + 1s, lines), LineQueue::Got::Closed);
  EXPECT_TRUE(lines.empty());
  hub.leave(batch->first);
  hub.leave(single->first);
}

// A stream's lines leave from the pass's thread while the stream waits; a socket that fills up
// hands the rest to the stream's own thread. Either way the phone gets every line once, in
// order, with the bytes a queued reader gets.
TEST(Hub, StreamLinesReachTheSocketInOrderWhenItFillsUp) {
  Fixture f;
  Streams::Deps d;
  d.hub = f.deps();
  d.options = quick();
  d.options.run_every = std::chrono::hours(1);
  d.options.ping_every = std::chrono::hours(1);
  auto streams = std::make_shared<Streams>(d);
  auto hub = streams->stream_hub();
  net::Handler h = [&](net::ResponseWriter& w, net::Request& r) {
    auto id = std::make_shared<pair::Identity>();
    id->role = "owner";
    r.set_value<pair::Identity>(id);
    streams->stream(w, r);
  };
  auto lis = net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(lis);
  net::Server server(h, net::ServerOptions{});
  std::thread serving([&] { std::ignore = server.serve(*lis); });

  test::StreamClient client(lis->port(), "/api/stream", net::Headers{});
  ASSERT_EQ(client.status(), 200);
  ASSERT_NE(client.line(), "");  // hello
  ASSERT_NE(client.line(), "");  // snapshot
  // A reader beside the socket gets the same lines from its queue.
  auto queued = hub->join(Context::background(), Resume{});
  ASSERT_TRUE(queued);
  ASSERT_TRUE(wait_until([&] { return hub->subscribers() == 2; }, 5s));

  // Each line is 32 kB and the client reads none until the last: the socket fills part way.
  constexpr int kLines = 200;
  const std::string blob(32 * 1024, 'x');
  const int64_t before = hub->seq();
  for (int i = 1; i <= kLines; i++) {
    json r = row("acp-aaaaaaaa", "p1", i);
    r["blob"] = blob;
    f.set({r});
    hub->pass(Context::background(), false);
  }
  ASSERT_EQ(hub->seq(), before + kLines);
  std::vector<std::string> got;
  for (int i = 0; i < kLines; i++) got.push_back(client.line(10s));
  std::vector<Line> want;
  while (want.size() < size_t(kLines) &&
         queued->first->ch->wait_all(std::chrono::steady_clock::now() + 1s, want) == LineQueue::Got::Line) {
  }
  ASSERT_EQ(want.size(), size_t(kLines));
  for (int i = 0; i < kLines; i++) {
    ASSERT_EQ(got[i], *want[i]) << i;
    EXPECT_EQ(parse(got[i])["seq"], before + 1 + i);
  }
  EXPECT_EQ(hub->subscribers(), 2u);

  // A phone gone while its stream waits: a later line finds the socket closed and the stream ends.
  hub->leave(queued->first);
  client.close();
  int n = kLines;
  EXPECT_TRUE(wait_until(
      [&] {
        f.set({row("acp-aaaaaaaa", "p1", ++n)});
        hub->pass(Context::background(), false);
        return hub->subscribers() == 0;
      },
      5s));
  std::ignore = server.shutdown(Context::background().with_timeout(2s));
  streams->stop();
  serving.join();
}

TEST(Hub, RestampSendsALineOnlyWhenTheMarksChanged) {
  TempDir dir("hub-restamp");
  Fixture f;
  Hub::Deps d = f.deps();
  d.inbox = inbox::Store::open(dir.path());
  Hub hub(d, quick());
  f.set({row("acp-aaaaaaaa", "p1")});
  hub.pass(Context::background(), true);
  const int64_t s = hub.seq();
  hub.restamp("acp-aaaaaaaa");
  EXPECT_EQ(hub.seq(), s);
  ASSERT_TRUE(d.inbox->apply("acp-aaaaaaaa", inbox::Patch{.pin = true}));
  hub.restamp("acp-aaaaaaaa");
  EXPECT_EQ(hub.seq(), s + 1);
  hub.restamp("acp-unknown0");
  EXPECT_EQ(hub.seq(), s + 1);
  // The next pass marks the same keys: nothing new.
  hub.pass(Context::background(), true);
  EXPECT_EQ(hub.seq(), s + 1);
}

TEST(Hub, LoopLingersAfterTheLastStreamAndKicksCoalesce) {
  Fixture f;
  Hub::Options o = quick();
  o.run_every = 10s;  // only kicks make full passes here
  o.linger = 300ms;
  Hub hub(f.deps(), o);
  hub.kick();  // stopped: nothing
  EXPECT_EQ(hub.passes(), 0);
  auto s = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(s);
  EXPECT_EQ(hub.passes(), 1);
  EXPECT_TRUE(hub.running());
  // Kicks that come while a pass runs give exactly one more pass.
  {
    std::unique_lock l(f.mu);
    f.hold = true;
  }
  hub.kick();
  {
    std::unique_lock l(f.mu);
    ASSERT_TRUE(f.cv.wait_for(l, 2s, [&] { return f.reads >= 2; }));
  }
  for (int i = 0; i < 20; i++) hub.kick();
  {
    std::unique_lock l(f.mu);
    f.hold = false;
  }
  f.cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return hub.passes() >= 3; }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hub.passes(), 3);

  hub.leave(s->first);
  // A stream that joins while the loop lingers keeps the same loop.
  auto again = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(again);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(hub.running());
  EXPECT_EQ(hub.starts(), 1);
  hub.leave(again->first);
  EXPECT_TRUE(wait_until([&] { return !hub.running(); }, 2s));
}

// A stop waits for the loop it stopped, even in the middle of a pass, but not for a loop
// started after it; the new loop's passes wait for the old one's.
TEST(Hub, StopWaitsForItsLoopNotForTheNextOne) {
  Fixture f;
  Hub::Options o = quick();
  o.run_every = 10s;
  o.ready_wait = 5s;
  Hub hub(f.deps(), o);
  auto s = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(s);
  {
    std::unique_lock l(f.mu);
    f.hold = true;
  }
  hub.kick();
  int held_at = 0;
  {
    std::unique_lock l(f.mu);
    ASSERT_TRUE(f.cv.wait_for(l, 2s, [&] { return f.reads >= 2; }));
    held_at = f.reads;
  }
  hub.leave(s->first);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    hub.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(stopped.load());  // its loop is still in the pass
  std::optional<std::pair<SubPtr, std::vector<std::string>>> again;
  std::thread joiner([&] { again = hub.join(Context::background(), Resume{}); });
  ASSERT_TRUE(wait_until([&] { return hub.starts() == 2; }, 2s));
  std::this_thread::sleep_for(150ms);
  {
    std::unique_lock l(f.mu);
    EXPECT_EQ(f.reads, held_at);  // the new loop's first pass waits for the held one
    f.hold = false;
  }
  f.cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return stopped.load(); }, 2s));
  stopper.join();
  joiner.join();
  ASSERT_TRUE(again);
  EXPECT_TRUE(hub.running());
  hub.leave(again->first);
  hub.stop();
  EXPECT_FALSE(hub.running());
}

TEST(Hub, ManyChangeSignalsGiveOneLightPass) {
  TempDir dir("hub-signal");
  Fixture f;
  Hub::Deps d = f.deps();
  d.acp = acp::Runtime::open(dir.path().string());
  Hub::Options o = quick();
  o.run_every = 10s;
  Hub hub(d, o);
  for (int i = 0; i < 50; i++) d.acp->changed().post();
  auto s = hub.join(Context::background(), Resume{});
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_until([&] { return hub.light_passes() >= 1; }, 2s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(hub.light_passes(), 1);
  hub.leave(s->first);
  hub.stop();
  d.acp->close();
}

// Queued messages go to a thread at rest, one per turn: direct threads through their prompt,
// desktop-app sessions through the daemon send.
struct Flush : ::testing::Test {
  TempDir dir{"hub-flush"};
  tolvo::testing::LogFile log;
  Fixture f;
  std::shared_ptr<queue::Store> q = queue::Store::open(dir.path());
  std::vector<std::string> sent;
  std::vector<Error> fails;  // what the next prompts fail with; empty: sent
  int verdict = 0;
  std::unique_ptr<Hub> hub;

  void SetUp() override {
    Hub::Deps d = f.deps();
    d.queue = q;
    d.log = log.logger();
    d.prompt = [this](const Context&, const std::string&, const std::string& text) -> Status {
      if (!fails.empty()) {
        Error e = fails.front();
        fails.erase(fails.begin());
        return std::unexpected(e);
      }
      sent.push_back(text);
      return {};
    };
    d.send_message = d.prompt;
    d.guest_item = [this](const Context&, const std::string&, const std::string&) { return verdict; };
    hub = std::make_unique<Hub>(d, quick());
  }
  void at(int flags) {
    json r = row("acp-aaaaaaaa", "p1");
    r["flags"] = flags;
    f.set({r});
    hub->pass(Context::background(), true);
  }
  // A pass over one desktop-app session with a pane.
  void desk(int flags, bool full = true) {
    f.set({json{{"id", kDesk}, {"runtime", "pelk"}, {"running", true}, {"hasPane", true}, {"flags", flags}}});
    hub->pass(Context::background(), full);
  }
  static constexpr const char* kDesk = "pelk-session-1";
};

TEST_F(Flush, OnePerTurnUntilTheQueueEmpties) {
  ASSERT_TRUE(q->add_as("acp-aaaaaaaa", "one", false));
  ASSERT_TRUE(q->add_as("acp-aaaaaaaa", "two", false));
  at(1);  // busy
  EXPECT_TRUE(sent.empty());
  at(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one"}));
  at(1);
  at(8);  // done: at rest again
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(q->all().empty());
  EXPECT_EQ(tolvo::testing::read_file(q->path()).find("one"), std::string::npos);
}

TEST_F(Flush, HeldQueuesWaitAndFailedSendsRetryAfter30s) {
  ASSERT_TRUE(q->add_as("acp-aaaaaaaa", "one", false));
  ASSERT_TRUE(q->hold("acp-aaaaaaaa", true));
  at(0);
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(q->hold("acp-aaaaaaaa", false));

  fails = {acp::ErrBusy};
  at(0);  // busy: back at the head, no wait
  at(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one"}));

  ASSERT_TRUE(q->add_as("acp-aaaaaaaa", "two", false));
  fails = {Error("acp: broken pipe")};
  at(0);
  f.now += 29s;
  at(0);
  EXPECT_EQ(sent.size(), 1u);
  f.now += 2s;
  at(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));
}

TEST_F(Flush, GuestItemsWaitOrAreDropped) {
  ASSERT_TRUE(q->add_guest("acp-aaaaaaaa", "later", "guest-1"));
  verdict = 1;
  at(0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(q->get("acp-aaaaaaaa").items.size(), 1u);
  verdict = 2;
  f.now += 31s;
  at(0);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(q->get("acp-aaaaaaaa").items.empty());
}

TEST_F(Flush, DesktopSessionsTakeOneMessagePerTurnOrTwoMinutes) {
  for (const char* t : {"one", "two", "three", "four"}) ASSERT_TRUE(q->add_as(kDesk, t, false));
  desk(0, false);  // light passes follow direct threads only
  EXPECT_TRUE(sent.empty());
  for (int busy : {1, 9, 10, 24, 40}) desk(busy);  // working, or done with another bit: not at rest
  EXPECT_TRUE(sent.empty());
  desk(8);
  EXPECT_EQ(sent, (std::vector<std::string>{"one"}));

  // Still at rest, the session has not shown the turn: the next waits two minutes.
  f.now += 119s;
  desk(0);
  EXPECT_EQ(sent.size(), 1u);
  f.now += 1s;
  desk(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two"}));

  // Seen working and back at rest: the turn is over.
  desk(1);
  desk(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two", "three"}));

  // A session gone from a pass loses its mark.
  f.set({});
  hub->pass(Context::background(), true);
  desk(0);
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(q->all().empty());
}

TEST_F(Flush, DesktopSendFailures) {
  struct Case {
    const char* name;
    Error err;
    bool kept;         // back at the head, tried again 30 s later
    std::string logged;
  };
  const Case cases[] = {
      {"link down before the write", daemon::failure({"daemon_unreachable", "gone", false, ""}), true,
       "result=\"send failed\" id=pelk-session-1 code=daemon_unreachable"},
      {"no daemon failure", Error("pipe"), true, "result=\"send failed\" id=pelk-session-1 code=daemon"},
      {"timed out", daemon::failure({"timeout", "slow", true, ""}), false,
       "result=sent id=pelk-session-1 code=timeout"},
      {"link down after the write", daemon::failure({"daemon_unreachable", "gone", true, ""}), false,
       "result=sent id=pelk-session-1 code=daemon_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.set({});
    hub->pass(Context::background(), true);  // forgets the last case's marks
    sent.clear();
    ASSERT_TRUE(q->add_as(kDesk, "hello", false));
    fails = {c.err};
    desk(0);
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(q->get(kDesk).items.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    f.now += 29s;
    desk(0);
    EXPECT_TRUE(sent.empty());
    f.now += 1s;
    desk(0);
    EXPECT_EQ(sent, (std::vector<std::string>{"hello"}));
    EXPECT_TRUE(q->all().empty());
  }
}

// The relay's side, recorded here: events from flag bits that came on, pushes per phone and
// activity updates per token.
struct Pushes : ::testing::Test {
  Fixture f;
  std::vector<pair::Push> regs;
  std::vector<std::pair<std::string, std::vector<std::string>>> pushed;  // kind, tokens
  std::map<std::string, json> activity;
  std::unique_ptr<Hub> hub;

  void SetUp() override {
    Hub::Deps d = f.deps();
    d.pushes = d.fresh_pushes = [this] { return regs; };
    d.push_events = [](const json& old, const json& now) {
      std::vector<PushEvent> out;
      auto on = [&](int bit) { return !(flags_of(old) & bit) && (flags_of(now) & bit); };
      if (on(kFlagInput)) out.push_back({"needs", now});
      if (on(kFlagFailed)) out.push_back({"failed", now});
      if (on(kFlagDone)) out.push_back({"done", now});
      return out;
    };
    d.send_push = [this](const PushEvent& e, const std::vector<PushTarget>& phones) {
      std::vector<std::string> tokens;
      for (const auto& p : phones) tokens.push_back(p.reg.token);
      pushed.emplace_back(e.kind, tokens);
      return static_cast<int>(phones.size());
    };
    d.send_activity = [this](const std::string& token, const std::string&, const json& counts, int64_t) {
      activity[token] = counts;
      return true;
    };
    hub = std::make_unique<Hub>(d, quick());
    const std::string key = crypto::base64_encode(std::string(32, 'k'));
    pair::Guest g;
    g.projects = {"p1"};
    g.ends = std::chrono::system_clock::now() + 1h;
    auto reg = [&](std::string token, std::string k, std::string act, std::optional<pair::Guest> guest) {
      pair::Push p;
      p.token = std::move(token);
      p.key = std::move(k);
      p.decides = true;
      p.activity = std::move(act);
      p.guest = std::move(guest);
      return p;
    };
    regs = {reg("owner", key, "owner-act", std::nullopt), reg("guest", key, "guest-act", g),
            reg("badkey", "short", "", std::nullopt)};
  }
  void pass(std::vector<std::pair<std::string, int>> flags) {
    RowSet set;
    for (const auto& [id, bits] : flags) {
      json r = row(id, id == "acp-bbbbbbbb" ? "p2" : "p1");
      r["flags"] = bits;
      set.push_back(r);
    }
    f.set(set);
    hub->pass(Context::background(), true);
  }
};

TEST_F(Pushes, DecisionsPerPhone) {
  pass({{"acp-aaaaaaaa", 0}, {"acp-bbbbbbbb", 0}});
  pass({{"acp-aaaaaaaa", kFlagWorking}, {"acp-bbbbbbbb", kFlagInput}});  // not primed before: no push
  EXPECT_EQ(pushed, (decltype(pushed){{"needs", {"owner"}}}));
  pushed.clear();
  pass({{"acp-aaaaaaaa", kFlagFailed}, {"acp-bbbbbbbb", kFlagDone}});
  // The guest sees project p1 only; the key that does not decode to 32 bytes gets nothing.
  EXPECT_EQ(pushed, (decltype(pushed){{"failed", {"owner", "guest"}}, {"done", {"owner"}}}));
}

TEST_F(Pushes, DoneWaitsWhileAnUnheldQueueHasMessages) {
  auto with = [&](int bits, bool held) {
    json r = row("acp-aaaaaaaa", "p1");
    r["flags"] = bits;
    r["queued"] = json::array({json{{"id", "0000abcd"}}});
    if (held) r["held"] = true;
    f.set({r});
    hub->pass(Context::background(), true);
  };
  with(kFlagWorking, false);
  with(kFlagWorking, false);
  with(kFlagDone, false);
  EXPECT_TRUE(pushed.empty());
  with(kFlagWorking, true);
  with(kFlagDone, true);
  EXPECT_EQ(pushed, (decltype(pushed){{"done", {"owner", "guest"}}}));
}

TEST_F(Pushes, FirstApplyAfterAStartPushesNothing) {
  pass({{"acp-aaaaaaaa", 0}});
  pass({{"acp-aaaaaaaa", kFlagInput}});
  ASSERT_EQ(pushed.size(), 1u);
  // The loop's first pass sees the thread fail, but only learns the rows.
  json failed = row("acp-aaaaaaaa", "p1");
  failed["flags"] = kFlagFailed;
  f.set({failed});
  auto s = hub->join(Context::background(), Resume{});
  ASSERT_TRUE(s);
  hub->leave(s->first);
  hub->stop();
  EXPECT_EQ(pushed.size(), 1u);
  pass({{"acp-aaaaaaaa", kFlagFailed | kFlagDone}});
  EXPECT_EQ(pushed.size(), 2u);
}

TEST_F(Pushes, LiveActivityCountsPerPhoneAndGuest) {
  pass({{"acp-aaaaaaaa", kFlagWorking}, {"acp-bbbbbbbb", kFlagInput}});
  EXPECT_EQ(activity["owner-act"], (json{{"needs", 1}, {"working", 1}, {"done", 0}}));
  EXPECT_EQ(activity["guest-act"], (json{{"needs", 0}, {"working", 1}, {"done", 0}}));
  // Changed counts wait 15 s after the last accepted send.
  activity.clear();
  pass({{"acp-aaaaaaaa", 0}, {"acp-bbbbbbbb", kFlagInput}});
  EXPECT_TRUE(activity.empty());
  f.now += 16s;
  pass({{"acp-aaaaaaaa", 0}, {"acp-bbbbbbbb", kFlagInput}});
  EXPECT_EQ(activity["owner-act"], (json{{"needs", 1}, {"working", 0}, {"done", 0}}));
}

}  // namespace
}  // namespace tolvo::httpapi
