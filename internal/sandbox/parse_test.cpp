// The manager's readers and small rules on tables: container names, the runtimes' lists, the
// explanations of failures, and the resource fit.
#include <gtest/gtest.h>

#include "internal/sandbox/sandbox_manager.hpp"
#include "platform/memory/memory.hpp"

namespace tolvo::sandbox {
namespace {

const Runtime kDocker{"docker", "/fake/docker"};
const Runtime kApple{"container", "/fake/container"};

TEST(Names, ContainerNamesAndSessionIds) {
  struct Case {
    std::string session, name, legacy;
  };
  const Case cases[] = {
      {"3FA8B2C4-E1D9-4A7B-9C3E-5D6F7A8B9C0D", "tolvo-sbx-3fa8b2c4e1d94a7b9c3e", "pelk-sbx-3fa8b2c4e1d94a7b9c3e"},
      {"abc123", "tolvo-sbx-abc123", "pelk-sbx-abc123"},
      {"aaaaaaaaaaaaaaaaaaaa", "tolvo-sbx-aaaaaaaaaaaaaaaaaaaa", "pelk-sbx-aaaaaaaaaaaaaaaaaaaa"},
      // Ids that differ only after their 20th character share a name.
      {"aaaaaaaaaa-aaaaaaaaaaX", "tolvo-sbx-aaaaaaaaaaaaaaaaaaaa", "pelk-sbx-aaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_for(c.session), c.name) << c.session;
    EXPECT_EQ(legacy_name_for(c.session), c.legacy) << c.session;
  }
  struct Id {
    std::string id;
    bool ok;
  };
  const Id ids[] = {{"a", true},          {std::string(81, 'a'), true}, {std::string(82, 'a'), false},
                    {"-abc", false},      {"a-b-c", true},              {"", false},
                    {"abc_def", false},   {"abc def", false},           {"é", false}};
  for (const auto& c : ids) EXPECT_EQ(valid_session(c.id), c.ok) << c.id;
  EXPECT_EQ(tools_for("pelk-sbx-abc").desk, "pelk-desk");
  EXPECT_EQ(tools_for("pelk-sbx-abc").control, "/tmp/pelk-human-control");
  EXPECT_EQ(tools_for("tolvo-sbx-abc").desktop_mcp, "tolvo-desktop-mcp");
}

TEST(ParseList, DockerLines) {
  std::string out =
      "WARNING: something\n"
      R"({"Names":"tolvo-sbx-a","Labels":"tolvo.sandbox=1,tolvo.session=abc,odd,tolvo.keep=1,tolvo.bridge=0123456789ab","State":"running"})"
      "\n"
      R"({"Names":"plain","Labels":"","State":"running"})"
      "\n"
      R"({"Names":"old","Labels":"pelk.sandbox=1,pelk.session=old1,pelk.keep=true","State":"exited"})"
      "\n"
      R"({"Names":"mixed","Labels":"tolvo.sandbox=0,pelk.sandbox=1,pelk.session=m","State":"running"})"
      "\n"
      R"({"Names":"later","Labels":"tolvo.sandbox=1,tolvo.session=x,tolvo.session=y","State":"created"})"
      "\n\n";
  std::vector<ListRow> want{{"tolvo-sbx-a", "abc", true, true, "0123456789ab"},
                            {"old", "old1", false, false, ""},
                            {"later", "y", false, false, ""}};
  EXPECT_EQ(parse_list(kDocker, out), want);
}

TEST(ParseList, AppleArray) {
  std::string out = R"([{"id":"tolvo-sbx-b","configuration":{"labels":{"tolvo.sandbox":"1","tolvo.session":"b","tolvo.keep":"1"}},"status":{"state":"running"}},
                        {"id":"other","configuration":{"labels":{}},"status":{"state":"running"}},
                        {"id":"stopped","configuration":{"labels":{"pelk.sandbox":"1","pelk.bridge":"ffffffffffff"}},"status":{"state":"stopped"}}])";
  std::vector<ListRow> want{{"tolvo-sbx-b", "b", true, true, ""}, {"stopped", "", false, false, "ffffffffffff"}};
  EXPECT_EQ(parse_list(kApple, out), want);
  EXPECT_TRUE(parse_list(kApple, R"({"id":"x"})").empty());
  EXPECT_TRUE(parse_list(kApple, "not json").empty());
  EXPECT_EQ(list_argv(kApple), (std::vector<std::string>{"/fake/container", "ls", "-a", "--format", "json"}));
  EXPECT_EQ(list_argv(kDocker), (std::vector<std::string>{"/fake/docker", "ps", "-a", "--format", "{{json .}}"}));
}

TEST(Explain, Failures) {
  struct Case {
    std::string runtime;
    std::optional<Error> err;
    std::string want;
  };
  std::string words;
  for (int i = 0; i < 12; ++i) words += "the disk broke again ";
  std::string clipped = "Docker said: " + words.substr(0, 159 - 13);
  while (clipped.back() == ' ') clipped.pop_back();
  const Case cases[] = {
      {"docker", Error("only 1 CPU available"), "This computer gives containers only 1 CPU, fewer than the sandbox asked for."},
      {"container", Error("range: only 4 CPUs available here"),
       "This computer gives containers only 4 CPUs, fewer than the sandbox asked for."},
      {"docker", Error("Error response from daemon: No such image: x"), "Its image is missing; the next try makes it again."},
      {"docker", Error("docker: Error response from daemon: the thing broke."), "Docker said: the thing broke."},
      {"docker", Error("Error: something\nno space left on device"),
       "The computer's disk is full. Free some space, then try again."},
      {"docker", Error("first line fails\nsecond line"), "Docker said: first line fails"},
      {"docker", Error("User 501 is not allowed"), ""},
      {"docker", Error("mail me@example.com"), ""},
      {"docker", Error::wrap("proc: docker", ErrCanceled), ""},
      {"", Error::wrap("proc: docker", ErrDeadline), "The container tool did not answer in time."},
      {"container", Error::wrap("proc: container", ErrDeadline), "Apple's container tool did not answer in time."},
      {"docker", std::nullopt, ""},
      {"docker", Error("Error: " + words), clipped + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain(c.runtime, c.err), c.want) << (c.err ? c.err->message() : "none");
  }
  std::string exact(160, 'y');
  EXPECT_EQ(clip_reason(exact), exact);
  EXPECT_EQ(clip_reason(exact + "y"), std::string(159, 'y') + "…");
  EXPECT_EQ(clip_reason(std::string(158, 'y') + "  zz"), std::string(158, 'y') + "…");
}

TEST(Fit, MemoryTexts) {
  struct Case {
    std::string text;
    int64_t bytes;
  };
  const Case cases[] = {{"2G", 2147483648},  {" 512mb ", 536870912}, {"1792M", 1879048192}, {"1073741824", 1073741824},
                        {"2GB", 2147483648}, {"1.5G", 0},            {"2GiB", 0},           {"G", 0},
                        {"B", 0},            {"0M", 0},              {"-5G", 0},            {"9999999999T", 0},
                        {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_memory(c.text), c.bytes) << c.text;
}

TEST(Fit, RequestsWithinTheLimits) {
  constexpr int64_t kGiB = int64_t(1) << 30, kMiB = int64_t(1) << 20;
  struct Case {
    int cpus;
    std::string mem;
    Resources have;
    int want_cpus;
    std::string want_mem;
  };
  const Case cases[] = {
      {4, "2G", {2, 8 * kGiB}, 2, "2G"},
      {4, "2G", {0, 0}, 4, "2G"},
      {2, "2G", {0, 2 * kGiB}, 2, "1792M"},
      {2, "2G", {0, 1 * kGiB}, 2, "1024M"},
      {2, "2G", {0, 512 * kMiB}, 2, "512M"},
      {2, "4G", {0, 3000000000}, 2, "2605M"},
      {2, "2G", {0, 2 * kGiB + 256 * kMiB}, 2, "2G"},
      {2, "2G", {0, 2 * kGiB + 256 * kMiB - 1}, 2, "2047M"},
      {2, "lots", {0, 1 * kGiB}, 2, "lots"},
  };
  for (const auto& c : cases) {
    auto [cpus, mem] = fit_to(c.cpus, c.mem, c.have);
    EXPECT_EQ(cpus, c.want_cpus) << c.mem << " " << c.have.memory;
    EXPECT_EQ(mem, c.want_mem) << c.mem << " " << c.have.memory;
  }
  EXPECT_EQ(low_memory({0, 1879048192}), "");
  EXPECT_EQ(low_memory({0, 1879048191}),
            "This computer gives containers 1.7 GB of memory; a desktop with Google Chrome needs about 1.5 GB, so it may be "
            "slow or its browser may close.");
  EXPECT_EQ(low_memory({}), "");

  EXPECT_EQ(update_argv(kApple, "n", 2, "2G", {2, 8 * kGiB}), std::nullopt);
  EXPECT_EQ(update_argv(kDocker, "n", 2, "2G", {}), std::nullopt);
  auto swap = [](const std::string& mem) { return update_argv(kDocker, "n", 2, mem, {2, 8 * kGiB}).value().at(7); };
  EXPECT_EQ(swap("1792M"), "3584M");
  EXPECT_EQ(swap("1000000000"), "2000000000");
  EXPECT_EQ(swap("much"), "-1");
  EXPECT_EQ(update_argv(kDocker, "n", 2, "2G", {2, 0}).value(),
            (std::vector<std::string>{"/fake/docker", "update", "--cpus", "2", "--memory", "2G", "--memory-swap", "4096M",
                                      "n"}));

  EXPECT_EQ(read_docker_info("8 8589934592\n"), (Resources{8, 8589934592}));
  for (std::string_view bad : {"8", "8 lots", "-1 100", "8 100 3", ""}) EXPECT_EQ(read_docker_info(bad), Resources{}) << bad;
}

TEST(Fit, ProbesAndTheirMemory) {
  // A runtime that answers nothing: the defaults, unknown limits, and the next call probes again.
  int probes = 0;
  Manager m;
  m.run = [&](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
    if (argv.at(1) == "info") ++probes;
    return fail("Cannot connect to the Docker daemon");
  };
  for (int i = 0; i < 2; ++i) {
    auto f = m.fitted(Context::background(), kDocker, 0, "");
    EXPECT_EQ(f.cpus, 2);
    EXPECT_EQ(f.mem, "2G");
    EXPECT_EQ(f.have, Resources{});
  }
  EXPECT_EQ(probes, 2);

  // An answer is kept until forgotten.
  m.run = [&](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    ++probes;
    return std::string("1 1073741824\n");
  };
  EXPECT_EQ(m.fitted(Context::background(), kDocker, 4, "2G").cpus, 1);
  EXPECT_EQ(m.fitted(Context::background(), kDocker, 4, "2G").mem, "1024M");
  EXPECT_EQ(probes, 3);
  m.forget_fit();
  std::ignore = m.fitted(Context::background(), kDocker, 4, "2G");
  EXPECT_EQ(probes, 4);

  // Off a Mac, a runtime without its own totals is held to this machine's memory.
  auto have = probe(Context::background(), m.run, kApple);
  EXPECT_EQ(have.memory, static_cast<int64_t>(acp::memory_total()));
  EXPECT_GT(have.cpus, 0);
}

}  // namespace
}  // namespace tolvo::sandbox
