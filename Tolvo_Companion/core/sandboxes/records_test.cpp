#include <gtest/gtest.h>

#include "Tolvo_Companion/core/sandboxes/records.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

Result<SandboxesReply> reply(std::string_view body) { return SandboxesReply::read(json::parse(body)); }

constexpr std::string_view kChoice =
    R"({"id":"docker","supported":true,"installed":true,"running":false,"recommended":true,"chosen":true})";

TEST(SandboxRecords, ReadsTheBridgesAnswer) {
  auto r = reply(R"({"sandboxes":[{"session":"0123456789ab","state":"running","keep":true,"watching":null},
                                  {"session":"fedcba98","state":"failed","keep":false,"watching":["Ann's phone"],
                                   "reason":"no disk\nmore"}],
                     "runtime":"docker","service":"","docker":"starting","image":"downloading","progress":1,
                     "download":619708416,"want":"any type","note":"n","agents":{"claude":true,"codex":false},
                     "choices":[{"id":"container","supported":false,"why":"Apple's container tool needs macOS 15 or later.",
                                 "installed":false,"running":false,"recommended":false,"chosen":false},
                                {"id":"docker","supported":true,"installed":true,"running":true,"recommended":true,
                                 "chosen":true,"size":619708416}],
                     "install":{"runtime":"docker","step":"downloading","progress":0.42},"extra":[1]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->sandboxes->size(), 2u);
  EXPECT_EQ((*r->sandboxes)[0], (CompanionSandbox{"0123456789ab", "running", true, std::nullopt, std::nullopt}));
  EXPECT_EQ((*r->sandboxes)[1], (CompanionSandbox{"fedcba98", "failed", false, std::vector<std::string>{"Ann's phone"},
                                                  "no disk\nmore"}));
  EXPECT_EQ(r->progress, 1.0);
  EXPECT_EQ(r->download, 619708416);
  EXPECT_EQ(r->agents, (std::map<std::string, bool>{{"claude", true}, {"codex", false}}));
  ASSERT_EQ(r->choices->size(), 2u);
  EXPECT_FALSE((*r->choices)[0].size);
  EXPECT_EQ((*r->choices)[1].size, 619708416);
  EXPECT_FALSE((*r->choices)[1].why);
  EXPECT_EQ(r->install, (RuntimeInstall{"docker", "downloading", 0.42, std::nullopt}));
}

TEST(SandboxRecords, MissingAndNullKeysAreAbsent) {
  auto r = reply(R"({"sandboxes":null,"install":{}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->sandboxes);
  EXPECT_FALSE(r->choices);
  EXPECT_FALSE(r->agents);
  EXPECT_EQ(r->install, RuntimeInstall{});
  EXPECT_TRUE(reply("{}"));
}

// Each answer has one odd field, and the whole answer fails with it.
TEST(SandboxRecords, OneOddFieldFailsTheWholeAnswer) {
  std::string choice(kChoice);
  const std::string odd[] = {
      R"({"sandboxes":[{"session":"a1b2c3d4","state":"running","keep":true},{"session":"b1","state":"running"}]})",
      R"({"sandboxes":[{"session":"a1b2c3d4","state":"running","keep":"yes"}]})",
      R"({"sandboxes":[{"session":"a1b2c3d4","state":null,"keep":true}]})",
      R"({"sandboxes":[{"session":"a1b2c3d4","state":"running","keep":true,"watching":["a",2]}]})",
      R"({"sandboxes":[{"session":"a1b2c3d4","state":"running","keep":true,"reason":3}]})",
      R"({"sandboxes":{}})",
      R"({"progress":"0.5"})",
      R"({"download":1.5})",
      R"({"download":18446744073709551615})",
      R"({"runtime":false})",
      R"({"agents":{"claude":1}})",
      R"({"agents":[]})",
      R"({"choices":[{"id":"docker","supported":true,"running":false,"recommended":true,"chosen":true}]})",
      R"({"choices":[)" + choice.substr(0, choice.size() - 1) + R"(,"why":false}]})",
      R"({"choices":[)" + choice.substr(0, choice.size() - 1) + R"(,"size":"big"}]})",
      R"({"install":{"step":7}})",
      R"({"install":{"progress":"half"}})",
      R"({"install":[]})",
      R"([])",
  };
  for (const auto& body : odd) EXPECT_FALSE(reply(body)) << body;
  EXPECT_TRUE(reply(R"({"choices":[)" + choice + "]}")) << "the good form of the choice rows above";
}

TEST(SandboxRecords, TheAgentsAnswer) {
  auto a = SandboxAgentsAnswer::read(json::parse(R"({"agents":{"claude":true,"codex":false}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->agents, (std::map<std::string, bool>{{"claude", true}, {"codex", false}}));
  auto none = SandboxAgentsAnswer::read(json::parse("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->agents);
  EXPECT_FALSE(SandboxAgentsAnswer::read(json::parse(R"({"agents":{"claude":"yes"}})")));
  EXPECT_FALSE(SandboxAgentsAnswer::read(json::parse(R"("agents")")));
}

}  // namespace
}  // namespace tolvo::companion
