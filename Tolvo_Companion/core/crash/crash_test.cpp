// Crash records, their tree, signature and redaction, the queue and the reporter's passes
// against the fake bridge; consent values and their notice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/crash/crash.hpp"
#include "Tolvo_Companion/core/crash/reporter.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using namespace std::chrono_literals;

const std::string kB = "0A1B2C3D-0000-1111-2222-333344445555";

json payload(int signal = 11) {
  return json{{"timeStampEnd", 100.5},
              {"crashDiagnostics",
               {{{"applicationVersion", "0.3.0"},
                 {"metaData", {{"applicationBuildVersion", "7"}, {"osVersion", "Debian 12"}, {"deviceType", "amd64"}}},
                 {"exceptionType", 1},
                 {"signal", signal},
                 {"callStackTree",
                  {{"callStackPerThread", true},
                   {"callStacks",
                    {{{"threadAttributed", true},
                      {"callStackRootFrames",
                       {{{"binaryUUID", kB},
                         {"offsetIntoBinaryTextSegment", 4242},
                         {"subFrames", {{{"sampleCount", 1}}}}}}}}}}}}}}}};
}

TEST(CrashRecord, PayloadToRecordAndQueueMerge) {
  auto inputs = crash_inputs(payload());
  ASSERT_EQ(inputs.size(), 1u);
  auto r = make_crash_report("companion", inputs[0]);
  EXPECT_EQ(r.v, 1);
  EXPECT_EQ(r.source, "companion");
  EXPECT_EQ(r.kind, "crash");
  EXPECT_EQ(r.signature, crypto::sha256_hex("crash\n1,-1,11\n" + kB + "+4242\n?+0"));
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.at, 100500);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].binary, kB);
  auto q = crash_queue::add(r, {});
  q = crash_queue::add(r, q);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].count, 2);
  // The companion form always carries frames and reads back equal.
  auto text = crash_json_text(r);
  auto back = diag::parse_report(text, diag::Form::companion);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  CrashReport none = r;
  none.frames.clear();
  EXPECT_NE(crash_json_text(none).find(R"("frames":[])"), std::string::npos);
  EXPECT_EQ(diag::to_json(none).find("frames"), std::string::npos);  // the bridge's form unchanged
}

TEST(CrashRecord, ReasonsOfEachKind) {
  json p{{"timeStampEnd", 0.0625},
         {"hangDiagnostics", {{{"hangDuration", 2.54}}}},
         {"cpuExceptionDiagnostics", {{{"totalCPUTime", 12.34}, {"totalSampledTime", 180}}}},
         {"diskWriteExceptionDiagnostics", {{{"totalWritesCaused", 2600000}}}},
         {"crashDiagnostics",
          {{{"terminationReason", "abc"}, {"exceptionReason", {{"exceptionName", "E"}, {"formatString", "xyz"}}}},
           {{"exceptionReason", {{"formatString", "xyz"}}}}}}};
  auto in = crash_inputs(p);
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[0].reason, "abc\nxyz");
  EXPECT_EQ(in[1].reason, "xyz");
  EXPECT_EQ(in[2].reason, "Hung for 2.5 s.");
  EXPECT_EQ(in[3].reason, "Used 12.3 s of CPU in 180.0 s.");
  EXPECT_EQ(in[4].reason, "Wrote 3 MB.");
  EXPECT_FALSE(in[2].signal || in[2].exception_type || in[2].exception_name);
  EXPECT_EQ(make_crash_report("companion", in[2]).at, 63);
  EXPECT_TRUE(crash_inputs(json::object()).empty());
}

TEST(CrashRecord, MakeTidiesAndBounds) {
  CrashInput in;
  in.kind = "crash";
  in.signal = 6;
  in.version = "  0.3.0\n";
  in.build = "   ";
  in.device = std::string(70, 'd');
  in.tree = "not json";
  auto r = make_crash_report("companion", in);
  EXPECT_EQ(r.version, "0.3.0");
  EXPECT_EQ(r.build, "");
  EXPECT_EQ(r.device, std::string(64, 'd'));
  EXPECT_TRUE(r.stack.empty());
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.signature, crypto::sha256_hex("crash\n-1,-1,6"));
  ASSERT_TRUE(r.exception);
  EXPECT_EQ(crash_json_text(r).find(R"("exception":{"signal":6})") != std::string::npos, true);
  in.version = "   ";
  in.signal.reset();
  EXPECT_EQ(make_crash_report("companion", in).version, "?");
  EXPECT_FALSE(make_crash_report("companion", in).exception);
  // A big tree loses its stack and nothing else.
  std::string wide;  // 80 characters of two bytes each
  for (int i = 0; i < 80; ++i) wide += "\u00e9";
  json roots = json::array();
  for (int i = 0; i < 4; ++i) {
    json t{{"callStackRootFrames", json::array()}};
    for (int k = 0; k < 50; ++k)
      t["callStackRootFrames"].push_back({{"binaryName", wide},
                                               {"binaryUUID", kB},
                                               {"offsetIntoBinaryTextSegment", 8'000'000'000'000'000},
                                               {"sampleCount", 1'000'000'000}});
    roots.push_back(t);
  }
  in.tree = json{{"callStacks", roots}}.dump();
  auto big = make_crash_report("companion", in);
  EXPECT_TRUE(big.stack.empty());
  EXPECT_EQ(big.frames.size(), 1u);
}

TEST(CrashJsonRead, CasesAndInteger) {
  EXPECT_TRUE(crash_json::read("1")->is_number_integer());
  EXPECT_TRUE(crash_json::read("1.5")->is_number_float());
  EXPECT_TRUE(crash_json::read("true")->is_boolean());
  EXPECT_TRUE(crash_json::read("\"1\"")->is_string());
  EXPECT_TRUE(crash_json::read("[1]")->is_array());
  EXPECT_TRUE(crash_json::read(R"({"a":1})")->is_object());
  EXPECT_FALSE(crash_json::read("{"));
  EXPECT_EQ(crash_json::integer(json(3.0)), 3);
  EXPECT_EQ(crash_json::integer(json(2.5)), std::nullopt);
  EXPECT_EQ(crash_json::integer(json(9e15)), std::nullopt);
  EXPECT_EQ(crash_json::integer(json("7")), std::nullopt);
}

TEST(CrashTree, Shallow) {
  auto nest = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  EXPECT_EQ(crash_tree::shallow(nest(480)), nest(480));
  EXPECT_EQ(crash_tree::shallow(nest(482)), std::string(480, '[') + "null" + std::string(480, ']'));
  std::string quoted = R"(["\"[[[", 1])";
  EXPECT_EQ(crash_tree::shallow(quoted), quoted);
  EXPECT_EQ(crash_tree::shallow(std::string(480, '[') + "[[1,"), std::string(480, '[') + "null");
}

TEST(CrashTree, CleanKeepsKnownValidKeys) {
  json frame{{"binaryUUID", "bad"}, {"binaryName", "ok name"}, {"address", 5}, {"sampleCount", 3.0},
             {"offsetIntoBinaryTextSegment", "7"}, {"other", 1}};
  json tree{{"callStacks",
             {{{"callStackRootFrames", {frame}}},
              {{"callStackRootFrames", json::array()}},
              {{"threadAttributed", true}, {"callStackRootFrames", {frame, 5, frame}}},
              1, 2, 3}}};
  auto c = crash_tree::clean(tree);
  ASSERT_EQ(c["callStacks"].size(), 4u);
  EXPECT_EQ(c["callStacks"][0]["threadAttributed"], true);
  EXPECT_EQ(c["callStacks"][0]["callStackRootFrames"].size(), 1u);  // stops at the number
  EXPECT_EQ(c["callStacks"][0]["callStackRootFrames"][0],
            (json{{"binaryName", "ok name"}, {"sampleCount", 3}, {"subFrames", json::array()}}));
  EXPECT_EQ(c["callStacks"][3], (json{{"callStackRootFrames", json::array()}}));
  EXPECT_FALSE(c.contains("callStackPerThread"));
  // A chain of 250 keeps 200; the last kept has no children.
  json chain = json::object();
  for (int i = 0; i < 250; ++i) chain = json{{"sampleCount", i}, {"subFrames", {chain}}};
  auto cc = crash_tree::clean(json{{"callStacks", {{{"callStackRootFrames", {chain}}}}}});
  const json* f = &cc["callStacks"][0]["callStackRootFrames"][0];
  int n = 1;
  while (!(*f)["subFrames"].empty()) f = &(*f)["subFrames"][0], ++n;
  EXPECT_EQ(n, 200);
  EXPECT_EQ(crash_tree::path(cc).size(), 64u);
}

TEST(CrashTree, Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true},           {"libc.so.6", true},       {"ünïcode_wörd", true},
               {std::string(80, 'a'), true}, {std::string(81, 'a'), false}, {"50%", false},
               {"a\nb", false},      {"std::vector<int>[]", true}};
  for (const auto& c : cases) EXPECT_EQ(crash_tree::is_name(c.name), c.ok) << c.name;
  EXPECT_TRUE(crash_tree::is_uuid(kB));
  EXPECT_FALSE(crash_tree::is_uuid(kB + "0"));
}

TEST(CrashTree, PathPicksTheHeaviest) {
  auto root = [](std::optional<int> samples, int offset) {
    json f{{"offsetIntoBinaryTextSegment", offset}};
    if (samples) f["sampleCount"] = *samples;
    return f;
  };
  json tree{{"callStacks", {{{"callStackRootFrames", {root(5, 1), root(9, 2), root(9, 3)}}}}}};
  EXPECT_EQ(crash_tree::path(tree).at(0).offset, 2);
  tree = json{{"callStacks", {{{"callStackRootFrames", {root(0, 1), root(std::nullopt, 2)}}}}}};
  EXPECT_EQ(crash_tree::path(tree).at(0).offset, 2);
  EXPECT_TRUE(crash_tree::path(json::array()).empty());
}

TEST(CrashSignature, WhatCounts) {
  std::vector<diag::Frame> a(9), b(9);
  for (int i = 0; i < 9; ++i) a[size_t(i)].offset = b[size_t(i)].offset = i;
  b[8].offset = 99;
  b[0].name = "other";
  EXPECT_EQ(crash_signature::of("crash", 1, {}, 11, a), crash_signature::of("crash", 1, {}, 11, b));
  EXPECT_NE(crash_signature::of("crash", 1, {}, 11, a), crash_signature::of("hang", 1, {}, 11, a));
  EXPECT_NE(crash_signature::of("crash", 1, {}, 11, a), crash_signature::of("crash", 1, 0, 11, a));
  b[1].offset = 5;
  EXPECT_NE(crash_signature::of("crash", 1, {}, 11, a), crash_signature::of("crash", 1, {}, 11, b));
  EXPECT_EQ(crash_signature::of("hang", {}, {}, {}, {}), crypto::sha256_hex("hang\n-1,-1,-1"));
}

TEST(CrashRedact, TheSharedRules) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "step " + std::to_string(i) + " done\n";
  std::string long_line;
  for (int i = 0; i < 100; ++i) long_line += "ab ";
  long_line.pop_back();
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"$ rm -rf x", 512, "$ <command>"},
      {"\xEF\xBB\xBF  % make", 512, "% <command>"},
      {R"({"type":"abc_1"})", 512, R"({"type":"abc_1"})"},
      {R"({"name":"abc_1"})", 512, R"({"name":"<text>"})"},
      {"see https://x.example/a?b", 512, "see <url>"},
      {"me@host:/srv/x", 512, "<url>"},
      {"mail me@example.com", 512, "mail <email>"},
      {"at 10.0.0.1:8080 now", 512, "at <ip> now"},
      {"addr fe80::1%eth0", 512, "addr <ip>"},
      {"at 12:30:45 and ::", 512, "at 12:30:45 and ::"},
      {"Bearer abc.def", 512, "Bearer <secret>"},
      {"api_key: hunter2 rest", 512, "api_key: <hidden>"},
      {"HOME_DIR=/x y", 512, "HOME_DIR=<hidden> y"},
      {"branch main", 512, "branch <name>"},
      {"project name", 512, "project name"},
      {"open /etc/passwd", 512, "open <path>"},
      {"say 'two words'", 512, "say '<text>'"},
      {"a\u200Bb /x", 512, "<line>"},
      {"form\ffeed", 512, "<line>"},
      {std::string(600, 'x'), 512, "<line>"},
      {" \t ", 512, ""},
      {"", 512, ""},
      {lines, 40, "step 28 done\nstep 29 done\nstep 30 done"},
      {long_line, 120, long_line.substr(40, 120)},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_redact::text(c.in, c.max), c.out) << c.in;
}

TEST(CrashQueue, MergeEvictDecode) {
  auto rec = [](std::string sig, int64_t count, int64_t at) {
    CrashReport r;
    r.v = 1, r.source = "companion", r.kind = "crash", r.version = "1";
    r.signature = std::move(sig), r.count = count, r.at = at;
    return r;
  };
  auto q = crash_queue::add(rec("s", 1, 90), {rec("x", 1, 5), rec("s", 3, 100)});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].count, 4);
  EXPECT_EQ(q[1].at, 100);
  EXPECT_EQ(crash_queue::add(rec("s", 5, 1), {rec("s", 999'999, 1)})[0].count, 1'000'000);
  std::vector<CrashReport> full;
  for (int i = 0; i < 32; ++i) full.push_back(rec("s" + std::to_string(i), 1, i == 3 || i == 7 ? 0 : 10));
  auto evicted = crash_queue::add(rec("new", 1, 10), full);
  EXPECT_EQ(evicted.size(), 32u);
  EXPECT_EQ(evicted[3].signature, "s4");  // the front one of the two oldest goes
  EXPECT_EQ(crash_queue::add(rec("new", 1, -1), full), full);
  // Decoding: 40 give the last 32; a bad element costs only itself.
  std::vector<CrashReport> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(rec("s" + std::to_string(i), 1, i));
  auto read = crash_queue::decode(crash_queue::encode(forty));
  ASSERT_EQ(read.size(), 32u);
  EXPECT_EQ(read[0].signature, "s8");
  auto six = json::parse(crash_queue::encode(std::vector(forty.begin(), forty.begin() + 6)));
  six[2].erase("count");
  auto kept = crash_queue::decode(six.dump());
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[2].signature, "s3");
  for (const char* bad : {"", "{}", "[1", "null"}) EXPECT_TRUE(crash_queue::decode(std::string(bad)).empty()) << bad;
  EXPECT_TRUE(crash_queue::decode(std::nullopt).empty());
  EXPECT_EQ(crash_queue::encode({}), "[]");
  auto stackless = json::parse(crash_queue::encode({rec("a", 1, 1)}));
  stackless[0]["stack"] = nullptr;
  stackless[0]["extra"] = 1;
  EXPECT_TRUE(crash_queue::decode(stackless.dump()).at(0).stack.empty());
}

TEST(CrashSend, Outcomes) {
  struct Case {
    std::optional<int> status;
    CrashSend out;
  } cases[] = {{204, CrashSend::sent},      {400, CrashSend::drop},      {413, CrashSend::drop},
               {422, CrashSend::drop},      {401, CrashSend::other_key}, {403, CrashSend::other_key},
               {503, CrashSend::other_key}, {404, CrashSend::later},     {500, CrashSend::later},
               {302, CrashSend::later},     {std::nullopt, CrashSend::later}};
  for (const auto& c : cases) EXPECT_EQ(crash_outcome(c.status), c.out) << c.status.value_or(0);
}

TEST(Consent, Table) {
  const std::string dom = "d";
  struct Case {
    std::optional<json> on, answered;
    std::string version;
    Consent loaded;
    bool allowed, refused;
  } cases[] = {
      {{}, {}, "0.21.0", {true, 0}, false, false},
      {{}, {}, "1.0", {false, 0}, false, false},
      {{}, {}, "", {true, 0}, false, false},
      {{}, {}, "abc", {true, 0}, false, false},
      {{}, {}, "1..2", {true, 0}, false, false},
      {json("yes"), json(2), "1.0", {false, 2}, false, false},
      {json(true), json(1), "1.0", {true, 1}, false, false},
      {{}, json(2), "0.1", {true, 2}, false, false},
      {json(false), json(2), "0.1", {false, 2}, false, true},
      {json(true), json(2), "2.0", {true, 2}, true, false},
  };
  for (const auto& c : cases) {
    MemoryDefaults d;
    if (c.on) d.set(dom, Consent::kOnKey, *c.on);
    if (c.answered) d.set(dom, Consent::kAnsweredKey, *c.answered);
    auto got = Consent::load(d, dom, c.version);
    EXPECT_EQ(got, c.loaded) << c.version;
    EXPECT_EQ(consent_allowed(d, dom), c.allowed) << c.version;
    EXPECT_EQ(consent_refused(d, dom), c.refused) << c.version;
  }
  EXPECT_TRUE((Consent{true, 1}).allows());
  EXPECT_TRUE((Consent{true, 1}).needs_asking());
  MemoryDefaults d;
  int told = 0;
  int token = consent_notice::observe([&] { ++told; });
  Consent::answer(false, d, dom);
  consent_notice::forget(token);
  Consent::answer(true, d, dom);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(d.get(dom, Consent::kAnsweredKey), json(2));
}

// The reporter's passes against the fake bridge.
class Reporter : public ::testing::Test {
 protected:
  Reporter() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    defaults_.set(dom_, Consent::kOnKey, true);
    defaults_.set(dom_, Consent::kAnsweredKey, 2);
  }
  void run() {
    ex_.run_until([&] { return !reporter_.handing() && requests_.in_flight() == 0 && ex_.ready() == 0; }, 20s);
  }
  void queue_three() {
    json p = payload(1);
    p["crashDiagnostics"].push_back(payload(2)["crashDiagnostics"][0]);
    p["hangDiagnostics"] = json{{{"hangDuration", 3}}};
    reporter_.did_receive({p});
  }
  size_t posted() { return fake_.requests("POST /companion/diagnostics/report").size(); }

  TempDir dir_;
  FakeBridge fake_;
  ScopedEnv env_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  MemoryDefaults defaults_;
  std::string dom_ = "com.plennivox.tolvo.companion";
  CrashReporter reporter_{requests_, defaults_, dom_};
};

TEST_F(Reporter, AnswersDecideWhatLeaves) {
  fake_.answer("POST /companion/diagnostics/report", {Canned{204, ""}, Canned{400, "{}"}, Canned{204, ""}});
  queue_three();
  run();
  EXPECT_EQ(posted(), 3u);
  EXPECT_TRUE(reporter_.read_queue().empty());
  struct stat st{};
  ASSERT_EQ(::stat(CrashReporter::file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto body = json::parse(fake_.requests("POST /companion/diagnostics/report")[0].body);
  EXPECT_EQ(body["source"], "companion");
  EXPECT_EQ(fake_.requests("POST /companion/diagnostics/report")[0].headers.get("Content-Type"), "application/json");
}

TEST_F(Reporter, A503StopsThePassAndTheSpacingHolds) {
  fake_.answer("POST /companion/diagnostics/report", Canned{503, "{}"});
  queue_three();
  run();
  EXPECT_EQ(posted(), 1u);
  EXPECT_EQ(reporter_.read_queue().size(), 3u);
  reporter_.hand_over();  // within 600 s of the last pass
  run();
  EXPECT_EQ(posted(), 1u);
  ex_.advance(601s);
  fake_.answer("POST /companion/diagnostics/report", Canned{204, ""});
  reporter_.hand_over();
  run();
  EXPECT_EQ(posted(), 4u);
  EXPECT_TRUE(reporter_.read_queue().empty());
}

TEST_F(Reporter, ConsentDecidesQueueAndPasses) {
  // Not yet answered: queued, not sent; the answer starts a pass; refusing removes the file.
  defaults_.remove(dom_, Consent::kOnKey);
  defaults_.remove(dom_, Consent::kAnsweredKey);
  reporter_.start();
  reporter_.start();
  fake_.answer("POST /companion/diagnostics/report", Canned{503, "{}"});
  queue_three();
  run();
  EXPECT_EQ(posted(), 0u);
  EXPECT_EQ(reporter_.read_queue().size(), 3u);
  Consent::answer(true, defaults_, dom_);
  run();
  EXPECT_EQ(posted(), 1u);
  EXPECT_EQ(reporter_.passes(), 1);  // one observation, one pass
  Consent::answer(false, defaults_, dom_);
  run();
  EXPECT_FALSE(fs::exists(CrashReporter::file()));
  queue_three();  // refused: dropped on arrival
  run();
  EXPECT_FALSE(fs::exists(CrashReporter::file()));
}

}  // namespace
}  // namespace tolvo::companion
