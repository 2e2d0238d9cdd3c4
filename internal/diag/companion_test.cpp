#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"

using namespace tolvo;
using namespace tolvo::diag;
using nlohmann::ordered_json;

namespace {

const std::string kSig(64, 'c');

ordered_json base() {
  return ordered_json{{"v", 1},          {"source", "companion"}, {"kind", "crash"}, {"signature", kSig},
                      {"version", "1.4"}, {"build", "77"},         {"count", 1},      {"at", 1700000000000}};
}

Result<Report> clean(const ordered_json& j) { return clean_companion(j.dump()); }

TEST(Companion, AcceptsAndCleans) {
  auto j = base();
  j["version"] = "  1.4  ";
  j["reason"] = "crashed reading /Users/bob/secret.txt";
  j["exception"] = {{"type", 1}, {"code", 0}, {"signal", 11}, {"name", "EXC_BAD_ACCESS at 0x10"}};
  j["agent"] = "claude";
  j["frames"] = ordered_json::array();
  for (int i = 0; i < 70; ++i)
    j["frames"].push_back({{"binary", "0123ABCD-0123-4567-89ab-0123456789AB"},
                           {"name", "Foo.bar"},
                           {"offset", i},
                           {"file", "x.swift:3"}});
  auto r = clean(j);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "1.4");
  EXPECT_EQ(r->reason, "crashed reading <path>");
  EXPECT_EQ(r->exception->name, "EXC_BAD_ACCESS at 0x10");
  EXPECT_EQ(r->exception->code, 0);
  EXPECT_EQ(r->exception->signal, 11);
  EXPECT_TRUE(r->agent.empty());
  ASSERT_EQ(r->frames.size(), 64u);
  EXPECT_TRUE(r->frames[0].file.empty());
  EXPECT_EQ(r->signature, kSig);
  EXPECT_EQ(r->at, 1700000000000);

  j = base();
  j["version"] = std::string(70, 'v');
  r = clean(j);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, std::string(64, 'v'));
}

TEST(Companion, Refusals) {
  EXPECT_TRUE(clean_companion(std::string(49153, ' ')).error().is(ErrTooLarge));
  EXPECT_TRUE(clean_companion("not json").error().is(ErrNotCompanion));
  auto refused = [](auto change) {
    auto j = base();
    change(j);
    auto r = clean(j);
    return !r && r.error().is(ErrNotCompanion);
  };
  EXPECT_TRUE(refused([](auto& j) { j["source"] = "bridge"; }));
  EXPECT_TRUE(refused([](auto& j) { j["v"] = 2; }));
  EXPECT_TRUE(refused([](auto& j) { j["kind"] = "panic"; }));
  EXPECT_TRUE(refused([](auto& j) { j["signature"] = std::string(63, 'c') + "C"; }));
  EXPECT_TRUE(refused([](auto& j) { j["version"] = "   "; }));
  EXPECT_TRUE(refused([](auto& j) { j["device"] = "Mac\"Pro"; }));
  EXPECT_TRUE(refused([](auto& j) { j["device"] = "Caf\u00e9"; }));
  EXPECT_TRUE(refused([](auto& j) { j["frames"] = {{{"binary", "not-a-uuid"}, {"name", "f"}}}; }));
  EXPECT_TRUE(refused([](auto& j) { j["frames"] = {{{"name", "f"}, {"offset", -1}}}; }));
  EXPECT_TRUE(refused([](auto& j) { j["frames"] = {{{"name", "bad\"name"}}}; }));
  EXPECT_TRUE(refused([](auto& j) { j["count"] = "many"; }));
  // Integers are written as integers: a fraction or an exponent is refused, not rounded.
  EXPECT_TRUE(refused([](auto& j) { j["count"] = 1.5; }));
  EXPECT_TRUE(refused([](auto& j) { j["v"] = 1.0; }));
}

TEST(Companion, CountsAndTrailingValues) {
  for (int c : {0, -3, 1001}) {
    auto j = base();
    j["count"] = c;
    EXPECT_EQ(clean(j)->count, 1) << c;
  }
  auto j = base();
  j["count"] = 1000;
  EXPECT_EQ(clean(j)->count, 1000);
  auto r = clean_companion(base().dump() + R"({"v":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "crash");
}

TEST(Companion, StackTree) {
  auto j = base();
  j["stack"] = {{"callStackTree",
                 "dropped"},  // an unknown key goes
                {"callStacks",
                 {{{"threadAttributed", true},
                   {"callStackRootFrames",
                    {{{"binaryUUID", "0123ABCD-0123-4567-89ab-0123456789AB"},
                      {"binaryName", "Tolvo <Companion>"},
                      {"address", 4096},
                      {"offsetIntoBinaryTextSegment", 1234.0},
                      {"sampleCount", 1.5},
                      {"subFrames", {"text", "more"}}},
                     {{"binaryUUID", "nope"}, {"binaryName", std::string(81, 'n')}, {"sampleCount", 2}}}}}}}};
  auto r = clean(j);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stack,
            R"({"callStacks":[{"callStackRootFrames":[{"binaryName":"Tolvo \u003cCompanion\u003e",)"
            R"("binaryUUID":"0123ABCD-0123-4567-89ab-0123456789AB","offsetIntoBinaryTextSegment":1234,)"
            R"("sampleCount":1.5,"subFrames":[]},{"sampleCount":2}],"threadAttributed":true}]})");

  std::string deep;
  for (int i = 0; i < 600; ++i) deep += R"({"subFrames":[)";
  deep += "1";
  for (int i = 0; i < 600; ++i) deep += "]}";
  std::string body = base().dump();
  body.insert(body.size() - 1, R"(,"stack":)" + deep);
  auto d = clean_companion(body);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(ErrNotCompanion));
}

}  // namespace
