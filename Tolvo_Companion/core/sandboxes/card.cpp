#include "Tolvo_Companion/core/sandboxes/card.hpp"

#include <algorithm>

#include "Tolvo_Companion/core/sandboxes/words.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"

namespace tolvo::companion {

namespace T = SandboxTexts;

namespace {

constexpr std::string_view kHere = "this Mac";

std::string state_word(const std::string& state) {
  if (state == "running") return "Running";
  if (state == "preparing") return "Preparing";
  if (state == "starting") return "Starting";
  if (state == "stopped") return "Stopped";
  if (state == "failed") return "Did not start";
  return state;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view by) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += by;
    out += p;
  }
  return out;
}

SandboxRowView row_of(const CompanionSandbox& s, bool busy) {
  SandboxRowView r;
  r.session = s.session;
  r.title = "Session " + std::string(grapheme_prefix(s.session, 8));
  std::vector<std::string> pieces{state_word(s.state)};
  if (s.keep) pieces.push_back("saved");
  if (s.watching && !s.watching->empty()) pieces.push_back("watched by " + joined(*s.watching, ", "));
  r.status = joined(pieces, " \u00b7 ");
  r.stop = s.state == "running";
  r.stop_enabled = !busy;
  r.stop_help = std::string(s.keep ? T::stop_saved_help : T::stop_help);
  r.discard = s.keep && (s.state == "running" || s.state == "stopped" || s.state == "failed");
  r.discard_enabled = !busy;
  r.reason = SandboxReason::line(s.reason.value_or(""));
  return r;
}

const RuntimeChoice* choice_of(const SandboxesState& s, std::string_view id) {
  for (const auto& c : s.choices)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

bool busy_setup(const SandboxesState& s) {
  return s.service == "starting" || s.docker == "starting" || SandboxImage::busy(s.image);
}

bool desktop_mode(const SandboxesState& s) {
  return !s.agents.empty() &&
         std::all_of(s.agents.begin(), s.agents.end(), [](const auto& a) { return a.second; });
}

std::string agent_names(const std::map<std::string, bool>& agents) {
  std::vector<std::string> names;
  for (const auto& [key, has] : agents) names.push_back(key == "claude" ? "Claude Code" : "Codex");
  return joined(names, " and ");
}

std::string install_line(const RuntimeInstall& in) {
  std::string name = in.runtime == "docker" ? "Docker Desktop" : "Apple's container tool";
  std::string step = in.step.value_or(""), note = in.note.value_or("");
  if (step == "downloading") return "Downloading " + name + "\u2026 " + percent(in.progress.value_or(0)) + "%";
  if (step == "checking") return "Checking " + name + " is signed by its maker and notarized by Apple\u2026";
  if (step == "installing") return note.empty() ? "Installing " + name + "\u2026" : note;
  if (step == "starting") return note.empty() ? "Starting " + name + "\u2026" : note;
  if (step == "failed") return name + " was not set up. " + note;
  return note;
}

SetupPanelView setup_panel(const SandboxesState& s) {
  SetupPanelView v;
  auto stopped = SandboxSetup::stopped(s.runtime, s.choices);
  bool docker_stopped = stopped && stopped->id == "docker";
  std::string runtime_name = s.runtime == "container" ? "Apple's container tool" : "Docker";

  v.spinner = busy_setup(s) && !SandboxImage::busy(s.image);
  if (auto l = SandboxSetup::line(s.runtime, s.service, s.docker, s.installing(), s.choices)) {
    v.status = std::string(*l);
  } else if (auto step = SandboxImage::step(s.image, s.progress, kHere)) {
    v.status = *step;
  } else if (s.image == "ready") {
    v.status = "Ready: " + runtime_name + ", with the sandbox desktop here. A sandbox starts in seconds.";
  } else if (s.image == "missing") {
    v.status = "Sandboxes run under " + runtime_name +
               ". Get the sandbox desktop now, once, and a sandbox starts in seconds; otherwise the first sandbox gets "
               "it.";
  } else if (s.image == "failed") {
    v.status = s.image_note.empty() ? "The sandbox desktop could not be made. The next sandbox tries again." : s.image_note;
  } else {
    v.status = "Sandboxes run under " + runtime_name + ".";
  }
  v.status_role = !s.runtime.empty() && !stopped && s.image == "ready" ? Role::ink : Role::dim;
  if (docker_stopped || s.docker == "starting") v.status_help = std::string(SandboxSetup::open_help);

  if (s.install && s.install->step && (s.installing() || *s.install->step == "failed")) {
    const RuntimeInstall& in = *s.install;
    v.install_row = true;
    v.install_spinner = s.installing();
    v.install_line = install_line(in);
    bool failed = *in.step == "failed";
    v.install_role = failed ? Role::accent : Role::ink;
    if (*in.step == "downloading") v.install_bar = in.progress.value_or(0);
    v.install_try_again = failed;
  } else {
    if (SandboxSetup::offers_open(s.runtime, s.docker, s.choices)) {
      v.first = SetupPanelView::First::open_docker;
      v.first_enabled = !s.busy;
      v.first_help = std::string(SandboxSetup::open_help);
    } else if (s.runtime.empty() && s.service.empty() && s.docker.empty() && !stopped) {
      v.first = SetupPanelView::First::set_up;
      v.first_help = std::string(T::set_up_help);
    }
    v.change = !s.runtime.empty() || stopped.has_value();
  }

  if (SandboxImage::measured(s.image)) {
    v.bar = SetupPanelView::Bar::measured;
    v.progress = s.progress;
  } else if (SandboxImage::busy(s.image)) {
    v.bar = SetupPanelView::Bar::working;
  }

  if (!s.runtime.empty() && !stopped && (s.image == "missing" || s.image == "failed")) {
    v.image_row = true;
    v.image_button = std::string(SandboxImage::button(s.image == "failed"));
    v.image_enabled = !s.busy;
    v.image_help = SandboxImage::help(s.download, kHere);
    v.sources = std::string(SandboxImage::sources(s.download));
  }
  v.remove_image = s.image == "ready";
  v.remove_enabled =
      !s.busy && std::none_of(s.list.begin(), s.list.end(), [](const auto& b) { return b.state == "running"; });
  return v;
}

SandboxCardView sandbox_card(const SandboxesState& s) {
  SandboxCardView v;
  v.switch_on = desktop_mode(s);
  v.switch_enabled = s.loaded && !s.busy && !s.agents.empty();
  v.switch_help = std::string(!s.loaded          ? T::switch_loading
                              : s.busy           ? T::switch_busy
                              : s.agents.empty() ? T::switch_none
                                                 : T::switch_help);
  if (!s.loaded)
    v.agents_line = std::string(T::checking);
  else if (s.agents.empty())
    v.agents_line = std::string(T::no_agents);
  else
    v.agents_line = agent_names(s.agents) + std::string(T::agents_tail);
  if (s.loaded) v.panel = setup_panel(s);
  v.note = s.note;
  for (const auto& b : s.list) v.rows.push_back(row_of(b, s.busy));
  return v;
}

RuntimeSheetView runtime_sheet(const SandboxesState& s) {
  struct Fixed {
    std::string_view id, name;
    std::vector<std::string_view> pros, cons;
    std::string_view install_help;
  };
  static const Fixed fixed[] = {
      {"container",
       "Apple's container tool",
       {"Each sandbox runs in its own small virtual machine: strongly kept apart from your Mac and from each other.",
        "Light: it uses memory only while a sandbox runs.", "Made by Apple, free and open source.",
        "Sandboxes cannot reach this Mac's own services."},
       {"Macs with Apple silicon only, on macOS 15 or later.", "Newer, with fewer tools around it than Docker."},
       "Downloads Apple's signed installer (about 110 MB) from Apple's release, checks it, and installs it."},
      {"docker",
       "Docker Desktop",
       {"Runs on Intel and Apple silicon Macs, and is what Linux computers use.",
        "Familiar, with a large ecosystem; you may have it already."},
       {"Keeps a virtual machine running in the background, holding a few GB of memory.",
        "Free for personal use and small businesses; larger companies need a paid Docker subscription.",
        "Sandboxes share one virtual machine.",
        "A bigger download, and Docker asks you to accept its agreement when it first opens."},
       "Downloads Docker Desktop (about 600 MB) from Docker, checks it, and puts it in Applications."},
  };
  RuntimeSheetView v;
  bool docker_starting = s.docker == "starting";
  for (const auto& f : fixed) {
    RuntimeCardView c;
    c.id = std::string(f.id);
    c.name = std::string(f.name);
    c.pros = f.pros;
    c.cons = f.cons;
    const RuntimeChoice* choice = choice_of(s, f.id);
    bool docker = f.id == "docker";
    c.recommended = choice && choice->recommended;
    c.chosen = choice && choice->chosen;
    bool held = s.busy || s.installing();
    auto use = [&](RuntimeCardView::Action a) {
      c.action = a;
      c.state_line = SandboxSetup::card_line(*choice, s.docker).transform([](auto l) { return std::string(l); });
      c.state_spinner = docker && docker_starting;
      if (docker) c.state_help = std::string(SandboxSetup::open_help);
    };
    if (choice && !choice->supported) {
      c.action = RuntimeCardView::Action::why;
      c.text = choice->why.value_or(std::string(T::not_here));
    } else if (s.installing() && s.install->runtime == f.id) {
      c.action = RuntimeCardView::Action::progress;
      const RuntimeInstall& in = *s.install;
      if (in.step == "downloading")
        c.text = "Downloading\u2026 " + percent(in.progress.value_or(0)) + "%";
      else if (in.note && !in.note->empty())
        c.text = *in.note;
      else
        c.text = "Setting up\u2026";
    } else if (!choice || !choice->installed) {
      c.action = RuntimeCardView::Action::install;
      c.button = "Install";
      c.button_word = "install";
      c.button_enabled = !held;
      c.button_help = std::string(f.install_help);
    } else if (choice->chosen && choice->running) {
      c.action = RuntimeCardView::Action::runs_here;
    } else if (choice->chosen && docker) {
      use(RuntimeCardView::Action::open_docker);
      c.button = std::string(T::open_docker);
      c.button_word = "open";
      c.button_enabled = !held && !docker_starting;
      c.button_help = std::string(SandboxSetup::open_help);
    } else {
      bool running = choice->running;
      use(running ? RuntimeCardView::Action::use : RuntimeCardView::Action::use_and_start);
      c.button = running ? "Use this" : "Use and start this";
      c.button_word = "use";
      c.button_enabled = !held && !(docker && docker_starting);
      if (!running && docker) c.button_help = std::string(SandboxSetup::open_help);
    }
    v.cards.push_back(std::move(c));
  }
  v.note = s.note;
  return v;
}

namespace {
Task<void> desktop_mode_task(Sandboxes& model, bool on, std::weak_ptr<bool> alive, std::function<void()> open) {
  auto t = model.set_agents(on);
  co_await t;
  if (on && model.state().runtime.empty() && alive.lock() && open) open();
}
}  // namespace

void set_desktop_mode(Sandboxes& model, bool on, std::weak_ptr<bool> card_alive, std::function<void()> open_setup) {
  model.spawn(desktop_mode_task(model, on, std::move(card_alive), std::move(open_setup)));
}

Executor::Clock::duration SandboxesReader::pause() const {
  const SandboxesState& s = model_.state();
  return s.installing() || busy_setup(s) ? pauses_.setting_up : pauses_.idle;
}

void SandboxesReader::set_shown(bool shown) {
  shown_ = shown;
  update();
}

void SandboxesReader::set_ready(bool ready) {
  ready_ = ready;
  update();
}

void SandboxesReader::update() {
  bool run = shown_ && ready_;
  if (run == running()) return;
  if (!run) {
    scope_.reset();
    return;
  }
  scope_ = std::make_unique<Scope>(ex_);
  scope_->spawn(loop());
}

Task<void> SandboxesReader::loop() {
  for (;;) {
    ++reads_;
    auto read = model_.refresh();
    co_await read;
    co_await sleep_for(ex_, pause());
  }
}

}  // namespace tolvo::companion
