#include <gtest/gtest.h>

#include "Tolvo_Companion/core/sandboxes/words.hpp"

namespace tolvo::companion {
namespace {

using std::nullopt;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SandboxReason, Line) {
  struct Case {
    std::string reason;
    std::optional<std::string_view> under;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"\n\n  The disk is full.  \nsecond line", nullopt, "The disk is full."},
      {" \n \r\n\t", nullopt, nullopt},
      {"", nullopt, nullopt},
      {"   \nlater text", nullopt, nullopt},  // later lines are never looked at
      {"\u2028\u2029\u0085\v\f\u00a0first\u3000\u2028second", nullopt, "first"},
      {"one\r\ntwo", nullopt, "one"},
      {"Same text", "  Same text\t", nullopt},
      {"Same text", "Same text.", "Same text"},
      {"Same text", "", "Same text"},
      {repeat("a", 200), nullopt, repeat("a", 200)},
      {repeat("a", 201), nullopt, repeat("a", 199) + "\u2026"},
      // Characters as a reader counts them: an accented letter made of two code points is one.
      {repeat("e\u0301", 201), nullopt, repeat("e\u0301", 199) + "\u2026"},
      {repeat("\U0001F469\u200D\U0001F4BB", 200), nullopt, repeat("\U0001F469\u200D\U0001F4BB", 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(SandboxReason::line(c.reason, c.under), c.want) << c.reason;
}

RuntimeChoice choice(std::string id, bool supported, bool installed, bool running, bool chosen = false) {
  return RuntimeChoice{std::move(id), supported, nullopt, installed, running, false, chosen, nullopt};
}

TEST(SandboxSetup, Stopped) {
  auto docker = choice("docker", true, true, false);
  auto chosen_container = choice("container", true, true, false, true);
  EXPECT_EQ(SandboxSetup::stopped("docker", {docker}), docker);
  EXPECT_EQ(SandboxSetup::stopped("docker", {choice("docker", true, true, true)}), nullopt);
  EXPECT_EQ(SandboxSetup::stopped("docker", {choice("docker", false, true, false)}), nullopt);
  EXPECT_EQ(SandboxSetup::stopped("docker", {choice("docker", true, false, false)}), nullopt);
  EXPECT_EQ(SandboxSetup::stopped("", {docker, chosen_container}), chosen_container);
  EXPECT_EQ(SandboxSetup::stopped("", {docker}), nullopt);  // none chosen
  EXPECT_EQ(SandboxSetup::stopped("container", {docker}), nullopt);
  // The first match decides, also when a later one would pass.
  EXPECT_EQ(SandboxSetup::stopped("docker", {choice("docker", true, true, true), docker}), nullopt);
}

TEST(SandboxSetup, LineAndOpen) {
  const std::string_view service_line =
      "Setting up Apple's container tool\u2026 The first time, it fetches the small Linux kernel sandboxes run on.";
  const std::string_view docker_starting =
      "Starting Docker Desktop\u2026 Accept its agreement if it asks; sandboxes start once its engine runs.";
  const std::string_view docker_stopped =
      "Docker Desktop is installed, but isn't running. Sandboxes need its engine: open it, and accept its agreement "
      "if it asks.";
  const std::string_view container_stopped =
      "Apple's container tool is installed, but its service isn't running. Reopening Tolvo Companion starts it.";
  const std::string_view none =
      "Sandboxes need Apple's container tool or Docker Desktop on this Mac. Set up installs the one you pick.";
  std::vector<RuntimeChoice> stopped_docker{choice("docker", true, true, false)};
  std::vector<RuntimeChoice> running_docker{choice("docker", true, true, true, true)};
  std::vector<RuntimeChoice> stopped_container{choice("container", true, true, false, true)};
  struct Case {
    std::string runtime, service, docker;
    bool installing;
    std::vector<RuntimeChoice> choices;
    std::optional<std::string_view> line;
    bool open;
  };
  const Case cases[] = {
      {"docker", "starting", "starting", false, stopped_docker, service_line, false},
      {"docker", "", "starting", false, stopped_docker, docker_starting, false},
      {"docker", "", "", false, stopped_docker, docker_stopped, true},
      {"", "", "", false, stopped_container, container_stopped, false},
      {"docker", "", "", false, running_docker, nullopt, false},
      {"", "", "", true, {}, "Setting up\u2026", false},
      {"", "", "", false, {}, none, false},
      {"", "", "", false, running_docker, none, false},
      {"docker", "", "", true, {}, nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SandboxSetup::line(c.runtime, c.service, c.docker, c.installing, c.choices), c.line)
        << c.runtime << "/" << c.service << "/" << c.docker;
    EXPECT_EQ(SandboxSetup::offers_open(c.runtime, c.docker, c.choices), c.open) << c.runtime << "/" << c.docker;
  }
}

TEST(SandboxSetup, CardLine) {
  EXPECT_EQ(SandboxSetup::card_line(choice("container", true, true, false), "starting"),
            "Installed, but its service isn't running.");
  EXPECT_EQ(SandboxSetup::card_line(choice("docker", true, true, false), "starting"), "Starting Docker Desktop\u2026");
  EXPECT_EQ(SandboxSetup::card_line(choice("docker", true, true, false), ""),
            "Installed, but not running. Sandboxes need its engine running.");
  EXPECT_EQ(SandboxSetup::card_line(choice("docker", true, true, true), ""), nullopt);
  EXPECT_EQ(SandboxSetup::card_line(choice("docker", true, false, false), ""), nullopt);
  EXPECT_EQ(SandboxSetup::card_line(choice("docker", false, true, false), ""), nullopt);
}

TEST(SandboxImage, StepsAndBusy) {
  struct Case {
    std::string step;
    double progress;
    bool busy, measured;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"downloading", 0.42, true, true, "Downloading the sandbox desktop\u2026 42%"},
      {"downloading", 0.29, true, true, "Downloading the sandbox desktop\u2026 28%"},  // 0.29 * 100 < 29
      {"downloading", 0.999, true, true, "Downloading the sandbox desktop\u2026 99%"},
      {"downloading", 1, true, true, "Downloading the sandbox desktop\u2026 100%"},
      {"downloading", 0, true, true, "Downloading the sandbox desktop\u2026 0%"},
      {"loading", 0.5, true, false, "Unpacking the sandbox desktop\u2026"},
      {"chrome", 0, true, false, "Adding Google Chrome\u2026"},
      {"building", 0, true, false, "Building the sandbox desktop on build-box\u2026"},
      {"ready", 0, false, false, nullopt},
      {"failed", 0, false, false, nullopt},
      {"missing", 0, false, false, nullopt},
      {"Downloading", 0.5, false, false, nullopt},
      {"", 0, false, false, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SandboxImage::busy(c.step), c.busy) << c.step;
    EXPECT_EQ(SandboxImage::measured(c.step), c.measured) << c.step;
    EXPECT_EQ(SandboxImage::step(c.step, c.progress, "build-box"), c.line) << c.step << " " << c.progress;
  }
}

TEST(SandboxImage, ButtonHelpAndSources) {
  EXPECT_EQ(SandboxImage::button(true), "Try again");
  EXPECT_EQ(SandboxImage::button(false), "Get the sandbox desktop");
  auto about = [](std::string mb) {
    return "Downloads the sandbox desktop's base, about " + mb +
           " MB, and adds Google Chrome to it from Google on this Mac, once, so a session's sandbox starts in "
           "seconds. Without it, the first sandbox gets it then.";
  };
  const std::string building =
      "Builds the sandbox desktop on this Mac, once, from the recipe inside Tolvo Companion, so a session's sandbox "
      "starts in seconds. Without it, the first sandbox builds it then.";
  struct Case {
    std::int64_t download;
    std::string help;
  };
  const Case cases[] = {
      {1, about("1")},
      {1'499'999, about("1")},
      {1'500'000, about("2")},
      {619'708'416, about("620")},
      {std::numeric_limits<std::int64_t>::max(), about("9223372036855")},
      {0, building},
      {-5, building},
  };
  for (const auto& c : cases) EXPECT_EQ(SandboxImage::help(c.download, "this Mac"), c.help) << c.download;
  EXPECT_EQ(SandboxImage::sources(0),
            "Building downloads Debian Linux, Google Chrome and the other tools from their makers, under their own "
            "terms; Chrome's are Google's Terms of Service. Tolvo sends only its recipe.");
  EXPECT_EQ(SandboxImage::sources(1),
            "The base is Debian Linux and its tools, built from their makers' packages under their own terms. Google "
            "Chrome is never in it: it comes from Google, under Google's Terms of Service.");
}

}  // namespace
}  // namespace tolvo::companion
