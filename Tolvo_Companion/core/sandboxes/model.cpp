#include "Tolvo_Companion/core/sandboxes/model.hpp"

#include "Tolvo_Companion/core/link/local.hpp"

namespace tolvo::companion {

namespace {
constexpr std::string_view kPath = "/companion/sandbox";
std::string path(std::string_view tail) { return std::string(kPath) + std::string(tail); }
bool two_hundreds(int status) { return status >= 200 && status <= 299; }
}  // namespace

bool SandboxesState::installing() const {
  return install && install->step && *install->step != "done" && *install->step != "failed";
}

Sandboxes::Sandboxes(Requests& requests) : requests_(requests) {}

Task<void> Sandboxes::refresh() {
  auto sent = requests_.send(LocalRequest::make(kPath, std::nullopt, kReadWait));
  Answer a = co_await sent;
  if (!a || a->status != 200) co_return;
  auto r = Reply::read(nlohmann::json::parse(a->body, nullptr, false));
  if (!r) co_return;
  // A read that changes nothing tells no one: the card re-reads every second while setting up.
  SandboxesState next = s_;
  next.list = r->sandboxes.value_or(std::vector<CompanionSandbox>{});
  next.runtime = r->runtime.value_or("");
  next.service = r->service.value_or("");
  next.docker = r->docker.value_or("");
  next.image = r->image.value_or("");
  next.progress = r->progress.value_or(0);
  next.download = r->download.value_or(0);
  next.image_note = r->note.value_or("");
  next.agents = r->agents.value_or(std::map<std::string, bool>{});
  next.choices = r->choices.value_or(std::vector<RuntimeChoice>{});
  if (r->install && r->install->step)
    next.install = r->install;
  else
    next.install.reset();
  next.loaded = true;
  if (next == s_) co_return;
  s_ = std::move(next);
  changed();
}

Task<void> Sandboxes::act(std::string where, nlohmann::json body, double wait, bool keep_note,
                          std::function<bool(int)> ok, std::string failed) {
  s_.busy = true;
  if (!keep_note) s_.note.clear();
  changed();
  auto sent = requests_.send(LocalRequest::make(where, body, wait));
  Answer a = co_await sent;
  if (!a || !ok(a->status)) s_.note = std::move(failed);
  auto again = refresh();
  co_await again;
  s_.busy = false;
  changed();
}

Task<void> Sandboxes::runtime(std::string action, std::string id) {
  std::string failed = action == "install" ? "The setup did not start."
                       : action == "open"  ? "It did not open."
                                           : "That did not change.";
  nlohmann::json body{{"action", action}, {"runtime", id}};
  auto t = act(path("/runtime"), std::move(body), kRuntimeWait, false, two_hundreds, std::move(failed));
  co_await t;
}

Task<void> Sandboxes::stop(std::string session, bool discard) {
  nlohmann::json body{{"session", session}, {"discard", discard}};
  auto t = act(path("/stop"), std::move(body), kStopWait, true, [](int status) { return status == 204; },
               discard ? "That sandbox was not discarded." : "That sandbox did not stop.");
  co_await t;
}

Task<void> Sandboxes::image(std::string action) {
  nlohmann::json body{{"action", action}};
  auto t = act(path("/image"), std::move(body), kImageWait, false, two_hundreds,
               action == "remove" ? "The image was not removed; a sandbox may be using it." : "The build did not start.");
  co_await t;
}

Task<void> Sandboxes::set_agents(bool on) {
  s_.busy = true;
  s_.note.clear();
  changed();
  auto sent = requests_.send(LocalRequest::make(path("/agents"), nlohmann::json{{"on", on}}, kAgentsWait));
  Answer a = co_await sent;
  std::optional<SandboxAgentsAnswer> answer;
  if (a && a->status == 200)
    if (auto r = SandboxAgentsAnswer::read(nlohmann::json::parse(a->body, nullptr, false))) answer = std::move(*r);
  if (answer) {
    s_.agents = answer->agents.value_or(std::map<std::string, bool>{});
    bool refused = false;
    for (const auto& [name, has] : s_.agents) refused = refused || !has;
    if (on && refused) s_.note = "One of the agents did not take the tool. Its own settings may be read-only.";
  } else {
    s_.note = "The agents' settings did not change.";
  }
  s_.busy = false;
  changed();
}

}  // namespace tolvo::companion
