// What the sandboxes card, its setup panel and the runtime setup sheet show for a model state.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/sandboxes/card.hpp"
#include "Tolvo_Companion/core/sandboxes/words.hpp"

namespace tolvo::companion {
namespace {

using std::nullopt;
using First = SetupPanelView::First;
using Bar = SetupPanelView::Bar;
using Action = RuntimeCardView::Action;

RuntimeChoice choice(std::string id, bool installed, bool running, bool chosen, bool supported = true,
                     std::optional<std::string> why = nullopt) {
  return RuntimeChoice{std::move(id), supported, std::move(why), installed, running, false, chosen, nullopt};
}

SandboxesState loaded() {
  SandboxesState s;
  s.loaded = true;
  return s;
}

SandboxesState running(std::string runtime, std::string image) {
  SandboxesState s = loaded();
  s.runtime = runtime;
  s.image = std::move(image);
  s.choices = {choice(runtime, true, true, true)};
  return s;
}

TEST(SandboxCard, SwitchAndAgentsLine) {
  const std::string tail(SandboxTexts::agents_tail);
  struct Case {
    std::map<std::string, bool> agents;
    bool on;
    std::string line;
  };
  const Case cases[] = {
      {{{"claude", true}, {"codex", false}}, false, "Claude Code and Codex" + tail},
      {{{"claude", true}, {"codex", true}}, true, "Claude Code and Codex" + tail},
      {{{"codex", true}}, true, "Codex" + tail},
      {{{"claude", false}}, false, "Claude Code" + tail},
      {{{"zed", true}}, true, "Codex" + tail},  // any key but "claude" reads Codex
      {{}, false, std::string(SandboxTexts::no_agents)},
  };
  for (const auto& c : cases) {
    SandboxesState s = loaded();
    s.agents = c.agents;
    auto v = sandbox_card(s);
    EXPECT_EQ(v.switch_on, c.on);
    EXPECT_EQ(v.agents_line, c.line);
    EXPECT_EQ(v.switch_enabled, !c.agents.empty());
    EXPECT_EQ(v.switch_help, c.agents.empty() ? SandboxTexts::switch_none : SandboxTexts::switch_help);
  }
  SandboxesState s;
  s.agents = {{"claude", true}};
  auto v = sandbox_card(s);
  EXPECT_EQ(v.agents_line, SandboxTexts::checking);
  EXPECT_FALSE(v.switch_enabled);
  EXPECT_EQ(v.switch_help, SandboxTexts::switch_loading);
  EXPECT_FALSE(v.panel) << "no setup panel before the first read";
  s.loaded = true;
  s.busy = true;
  v = sandbox_card(s);
  EXPECT_FALSE(v.switch_enabled);
  EXPECT_EQ(v.switch_help, SandboxTexts::switch_busy);
  EXPECT_TRUE(v.panel);
}

TEST(SandboxCard, Rows) {
  struct Case {
    CompanionSandbox box;
    std::string title, status;
    bool stop, discard;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{"0123456789ab", "running", true, std::vector<std::string>{"Ann's phone", "Bo"}, nullopt}, "Session 01234567",
       "Running \u00b7 saved \u00b7 watched by Ann's phone, Bo", true, true, nullopt},
      {{"abcdefgh12", "stopped", false, nullopt, nullopt}, "Session abcdefgh", "Stopped", false, false, nullopt},
      {{"abcdefgh12", "preparing", true, nullopt, nullopt}, "Session abcdefgh", "Preparing \u00b7 saved", false, false,
       nullopt},
      {{"abc", "failed", true, std::vector<std::string>{}, "\n No disk left. \nmore"}, "Session abc",
       "Did not start \u00b7 saved", false, true, "No disk left."},
      {{"abcdefgh", "starting", false, nullopt, "  "}, "Session abcdefgh", "Starting", false, false, nullopt},
      {{"abcdefgh", "none", true, nullopt, nullopt}, "Session abcdefgh", "none \u00b7 saved", false, false, nullopt},
      {{"abcdefgh", "stopped", true, nullopt, nullopt}, "Session abcdefgh", "Stopped \u00b7 saved", false, true, nullopt},
  };
  for (const auto& c : cases) {
    SandboxesState s = loaded();
    s.list = {c.box};
    auto v = sandbox_card(s);
    ASSERT_EQ(v.rows.size(), 1u);
    const auto& r = v.rows[0];
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stop, c.stop) << c.status;
    EXPECT_EQ(r.discard, c.discard) << c.status;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.stop_help, c.box.keep ? SandboxTexts::stop_saved_help : SandboxTexts::stop_help);
    EXPECT_TRUE(r.stop_enabled && r.discard_enabled);
  }
  SandboxesState s = loaded();
  s.busy = true;
  s.note = "That sandbox did not stop.";
  s.list = {cases[0].box};
  auto v = sandbox_card(s);
  EXPECT_FALSE(v.rows[0].stop_enabled || v.rows[0].discard_enabled);
  EXPECT_EQ(v.note, "That sandbox did not stop.");
}

TEST(SetupPanel, WhereThingsStand) {
  const std::string none(
      "Sandboxes need Apple's container tool or Docker Desktop on this Mac. Set up installs the one you pick.");
  {  // no runtime at all
    auto v = setup_panel(loaded());
    EXPECT_EQ(v.status, none);
    EXPECT_EQ(v.status_role, Role::dim);
    EXPECT_EQ(v.first, First::set_up);
    EXPECT_TRUE(v.first_enabled);
    EXPECT_FALSE(v.change);
    EXPECT_FALSE(v.image_row);
    EXPECT_FALSE(v.remove_image);
    EXPECT_FALSE(v.spinner);
  }
  {  // Docker Desktop installed, not running: its line, the open button, no image row
    SandboxesState s = loaded();
    s.runtime = "docker";
    s.image = "missing";
    s.choices = {choice("docker", true, false, true)};
    s.busy = true;
    auto v = setup_panel(s);
    EXPECT_EQ(v.status.rfind("Docker Desktop is installed, but isn't running.", 0), 0u);
    EXPECT_EQ(v.status_role, Role::dim);
    EXPECT_EQ(v.status_help, SandboxSetup::open_help);
    EXPECT_EQ(v.first, First::open_docker);
    EXPECT_FALSE(v.first_enabled) << "busy";
    EXPECT_TRUE(v.change);
    EXPECT_FALSE(v.image_row);
    s.docker = "starting";
    s.busy = false;
    v = setup_panel(s);
    EXPECT_EQ(v.first, First::none) << "already starting";
    EXPECT_EQ(v.status.rfind("Starting Docker Desktop\u2026", 0), 0u);
    EXPECT_TRUE(v.spinner);
    EXPECT_EQ(v.status_help, SandboxSetup::open_help);
    s.image = "building";
    EXPECT_FALSE(setup_panel(s).spinner) << "the image's own bar shows instead";
  }
  {  // the container tool running, image ready
    SandboxesState s = running("container", "ready");
    s.list = {{"abcdefgh", "stopped", true, nullopt, nullopt}};
    auto v = setup_panel(s);
    EXPECT_EQ(v.status, "Ready: Apple's container tool, with the sandbox desktop here. A sandbox starts in seconds.");
    EXPECT_EQ(v.status_role, Role::ink);
    EXPECT_EQ(v.status_help, "");
    EXPECT_TRUE(v.remove_image);
    EXPECT_TRUE(v.remove_enabled);
    EXPECT_EQ(v.first, First::none);
    EXPECT_TRUE(v.change);
    s.list.push_back({"bcdefghi", "running", false, nullopt, nullopt});
    EXPECT_FALSE(setup_panel(s).remove_enabled) << "a sandbox runs";
  }
  {  // Docker running, image missing: the image row
    SandboxesState s = running("docker", "missing");
    s.download = 619'708'416;
    auto v = setup_panel(s);
    EXPECT_EQ(v.status,
              "Sandboxes run under Docker. Get the sandbox desktop now, once, and a sandbox starts in seconds; otherwise "
              "the first sandbox gets it.");
    ASSERT_TRUE(v.image_row);
    EXPECT_EQ(v.image_button, "Get the sandbox desktop");
    EXPECT_EQ(v.image_help, SandboxImage::help(619'708'416, "this Mac"));
    EXPECT_EQ(v.sources, SandboxImage::sources(619'708'416));
    EXPECT_TRUE(v.image_enabled);
    s.image = "failed";
    v = setup_panel(s);
    EXPECT_EQ(v.status, "The sandbox desktop could not be made. The next sandbox tries again.");
    EXPECT_EQ(v.image_button, "Try again");
    s.image_note = "The sandbox desktop could not be made: no space.";
    EXPECT_EQ(setup_panel(s).status, s.image_note);
    s.image = "";
    EXPECT_EQ(setup_panel(s).status, "Sandboxes run under Docker.");
  }
  {  // the image downloading: its step line and a measured bar, no spinner
    SandboxesState s = running("docker", "downloading");
    s.progress = 0.5;
    auto v = setup_panel(s);
    EXPECT_EQ(v.status, "Downloading the sandbox desktop\u2026 50%");
    EXPECT_EQ(v.bar, Bar::measured);
    EXPECT_EQ(v.progress, 0.5);
    EXPECT_FALSE(v.spinner);
    s.image = "chrome";
    EXPECT_EQ(setup_panel(s).bar, Bar::working);
  }
}

TEST(SetupPanel, InstallRow) {
  struct Case {
    RuntimeInstall install;
    bool row;
    std::string line;
    bool spinner, again;
    std::optional<double> bar;
  };
  const Case cases[] = {
      {{"docker", "downloading", 0.256, nullopt}, true, "Downloading Docker Desktop\u2026 25%", true, false, 0.256},
      {{"docker", "downloading", nullopt, nullopt}, true, "Downloading Docker Desktop\u2026 0%", true, false, 0.0},
      {{"container", "checking", nullopt, nullopt}, true,
       "Checking Apple's container tool is signed by its maker and notarized by Apple\u2026", true, false, nullopt},
      {{"docker", "installing", nullopt, "macOS asks for your password to put Docker in Applications."}, true,
       "macOS asks for your password to put Docker in Applications.", true, false, nullopt},
      {{"docker", "installing", nullopt, nullopt}, true, "Installing Docker Desktop\u2026", true, false, nullopt},
      {{"container", "starting", nullopt, ""}, true, "Starting Apple's container tool\u2026", true, false, nullopt},
      {{"container", "failed", nullopt, "no network"}, true, "Apple's container tool was not set up. no network", false,
       true, nullopt},
      {{"container", "failed", nullopt, nullopt}, true, "Apple's container tool was not set up. ", false, true, nullopt},
      {{"docker", "unpacking", nullopt, "A note."}, true, "A note.", true, false, nullopt},
      {{"docker", "done", nullopt, nullopt}, false, "", false, false, nullopt},
  };
  for (const auto& c : cases) {
    SandboxesState s = loaded();
    s.install = c.install;
    auto v = setup_panel(s);
    EXPECT_EQ(v.install_row, c.row) << c.line;
    EXPECT_EQ(v.install_line, c.row ? c.line : "");
    EXPECT_EQ(v.install_spinner, c.spinner) << c.line;
    EXPECT_EQ(v.install_try_again, c.again) << c.line;
    EXPECT_EQ(v.install_bar, c.bar) << c.line;
    EXPECT_EQ(v.install_role, c.again ? Role::accent : Role::ink);
    // The action row shows only when there is no install row.
    EXPECT_EQ(v.first == First::set_up, !c.row) << c.line;
  }
  SandboxesState s = loaded();
  s.install = RuntimeInstall{"docker", "downloading", 0.1, nullopt};
  EXPECT_EQ(setup_panel(s).status, "Setting up\u2026");
}

TEST(RuntimeSheet, Cards) {
  struct Case {
    std::string what;
    std::vector<RuntimeChoice> choices;
    std::optional<RuntimeInstall> install;
    std::string docker;
    Action container, docker_card;
    std::string container_button, docker_button;
    bool container_enabled, docker_enabled;
  };
  const Case cases[] = {
      {"no answer yet", {}, nullopt, "", Action::install, Action::install, "Install", "Install", true, true},
      {"container not supported",
       {choice("container", false, false, false, false, "Apple's container tool needs a Mac with Apple silicon."),
        choice("docker", false, false, false)},
       nullopt, "", Action::why, Action::install, "", "Install", false, true},
      {"docker installing",
       {choice("container", false, false, false), choice("docker", false, false, false)},
       RuntimeInstall{"docker", "downloading", 0.42, nullopt}, "", Action::install, Action::progress, "Install", "",
       false, false},
      {"docker chosen, stopped, starting",
       {choice("container", false, false, false), choice("docker", true, false, true)},
       nullopt, "starting", Action::install, Action::open_docker, "Install", "Open Docker Desktop", true, false},
      {"docker chosen, stopped",
       {choice("container", false, false, false), choice("docker", true, false, true)},
       nullopt, "", Action::install, Action::open_docker, "Install", "Open Docker Desktop", true, true},
      {"container chosen and stopped, docker running",
       {choice("container", true, false, true), choice("docker", true, true, false)},
       nullopt, "", Action::use_and_start, Action::use, "Use and start this", "Use this", true, true},
      {"container chosen and running, docker stopped",
       {choice("container", true, true, true), choice("docker", true, false, false)},
       nullopt, "starting", Action::runs_here, Action::use_and_start, "", "Use and start this", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxesState s = loaded();
    s.choices = c.choices;
    s.install = c.install;
    s.docker = c.docker;
    auto v = runtime_sheet(s);
    ASSERT_EQ(v.cards.size(), 2u);
    const auto &container = v.cards[0], &docker = v.cards[1];
    EXPECT_EQ(container.name, "Apple's container tool");
    EXPECT_EQ(docker.name, "Docker Desktop");
    EXPECT_EQ(container.action, c.container);
    EXPECT_EQ(docker.action, c.docker_card);
    EXPECT_EQ(container.button, c.container_button);
    EXPECT_EQ(docker.button, c.docker_button);
    if (!container.button.empty()) {
      EXPECT_EQ(container.button_enabled, c.container_enabled);
    }
    if (!docker.button.empty()) {
      EXPECT_EQ(docker.button_enabled, c.docker_enabled);
    }
  }
}

TEST(RuntimeSheet, TextsOfACard) {
  SandboxesState s = loaded();
  s.choices = {choice("container", false, false, false, false), choice("docker", true, false, true)};
  s.choices[1].recommended = true;
  auto v = runtime_sheet(s);
  EXPECT_EQ(v.cards[0].text, "Not for this Mac.");
  EXPECT_EQ(v.cards[0].pros.size(), 4u);
  EXPECT_EQ(v.cards[1].cons.size(), 4u);
  EXPECT_TRUE(v.cards[1].recommended && v.cards[1].chosen);
  EXPECT_EQ(v.cards[1].state_line, "Installed, but not running. Sandboxes need its engine running.");
  EXPECT_EQ(v.cards[1].button_word, "open");
  EXPECT_EQ(v.cards[1].button_help, SandboxSetup::open_help);
  EXPECT_FALSE(v.cards[1].state_spinner);
  s.docker = "starting";
  v = runtime_sheet(s);
  EXPECT_EQ(v.cards[1].state_line, "Starting Docker Desktop\u2026");
  EXPECT_TRUE(v.cards[1].state_spinner);

  s.choices = {choice("container", true, false, true)};
  v = runtime_sheet(s);
  EXPECT_EQ(v.cards[0].state_line, "Installed, but its service isn't running.");
  EXPECT_EQ(v.cards[0].button_help, "") << "no help on the container card's start button";
  EXPECT_EQ(v.cards[0].state_help, "");
  EXPECT_EQ(v.cards[1].button_help,
            "Downloads Docker Desktop (about 600 MB) from Docker, checks it, and puts it in Applications.");

  // The progress row's lines.
  struct Case {
    RuntimeInstall install;
    std::string line;
  };
  const Case lines[] = {
      {{"docker", "downloading", nullopt, nullopt}, "Downloading\u2026 0%"},
      {{"docker", "checking", nullopt, "Checking it."}, "Checking it."},
      {{"docker", "starting", nullopt, nullopt}, "Setting up\u2026"},
  };
  for (const auto& c : lines) {
    s.install = c.install;
    EXPECT_EQ(runtime_sheet(s).cards[1].text, c.line);
  }
  s.note = "The setup did not start.";
  EXPECT_EQ(runtime_sheet(s).note, "The setup did not start.");
}

}  // namespace
}  // namespace tolvo::companion
