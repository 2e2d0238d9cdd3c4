// A bridge that starts on a data folder holding thread logs answers for those threads, and
// only those, on the direct-thread side of the thread routes.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lib/base/strings.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using tolvo::testing::read_file;

TEST(Threads, RestoredThreadsAnswerAndUnknownOnesDoNot) {
  TempDir data("threads-test");
  TempDir work("threads-work");
  const fs::path d = data.path();
  fs::create_directories(d / "acp");
  const std::string id = "0123456789abcdef0123456789abcdef";
  {
    std::ofstream log(d / "acp" / (id + ".jsonl"), std::ios::binary);
    log << R"({"op":"meta","meta":{"agent":"claude","cwd":")" << work.path().string()
        << R"(","started":"2026-01-01T00:00:00Z"}})" << "\n"
        << R"({"op":"add","seq":1,"entry":{"seq":1,"role":"user","text":"hi","at":"2026-01-01T00:00:01Z"}})" << "\n";
  }
  ::chmod((d / "acp" / (id + ".jsonl")).c_str(), 0600);

  auto b = Bridge::start({.dir = d});
  ASSERT_TRUE(b) << b.error().message();
  const std::string key(str::trim(read_file(d / "key")));
  net::Headers h{};
  h.set("Authorization", "Bearer " + key);
  h.set("X-Pelk-Mobile", "1");

  auto known = (*b)->get("/api/sessions/acp-" + id + "/git", h);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->status, 200) << known->body;

  auto unknown = (*b)->get("/api/sessions/acp-ffffffffffffffffffffffffffffffff/git", h);
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(unknown->status, 404) << unknown->body;
}

}  // namespace
}  // namespace tolvo::test
