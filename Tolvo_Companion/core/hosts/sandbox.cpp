// The sandbox-desktop calls of the computers model: the image build with its status poll, and
// desktop mode for the agents there.
#include "Tolvo_Companion/core/hosts/model.hpp"
#include "Tolvo_Companion/core/hosts/strict.hpp"
#include "Tolvo_Companion/core/sandboxes/words.hpp"

namespace tolvo::companion {

using nlohmann::json;

Task<std::optional<HostSandbox>> Hosts::sandbox_action(CompanionHost host, std::string action) {
  const std::string t = host.target;
  Task<Call> calling = requests_.call("/companion/hosts/sandbox", json{{"target", t}, {"action", action}}, 200);
  Call sent = co_await calling;
  if (!sent.answer) {
    s_.host_note[t] = "Could not reach that computer.";
    changed();
    co_return std::nullopt;
  }
  json v = sent.json();
  std::optional<HostSandbox> state;
  std::optional<std::string> msg;
  bool readable = v.is_object();
  if (readable) {
    auto m = strict_key<std::string>(v, "message");
    readable = m.has_value();
    if (m) msg = *m;
    if (auto it = v.find("sandbox"); readable && it != v.end() && !it->is_null()) {
      auto s = HostSandbox::read(*it);
      readable = s.has_value();
      if (s) state = std::move(*s);
    }
  }
  if (sent.status() == 200) co_return readable ? state : std::nullopt;
  s_.host_note[t] = readable && msg ? *msg : "The bridge there did not answer.";
  changed();
  co_return std::nullopt;
}

Task<void> Hosts::build_image(CompanionHost host) {
  const std::string t = host.target;
  s_.working.insert(t);
  s_.host_note[t] = "";
  changed();
  Task<std::optional<HostSandbox>> building = sandbox_action(host, "build");
  if (auto s = co_await building) s_.sandbox[t] = *s;
  changed();
  for (int polls = 0;;) {
    co_await sleep_for(executor(), kImagePoll);
    Task<std::optional<HostSandbox>> asking = sandbox_action(host, "status");
    auto s = co_await asking;
    if (!s) break;
    s_.sandbox[t] = *s;
    changed();
    if (!SandboxImage::busy(s->image.value_or(""))) break;
    if (++polls >= kImagePolls) break;
  }
  s_.working.erase(t);
  changed();
}

Task<void> Hosts::add_tools(CompanionHost host) {
  const std::string t = host.target;
  s_.working.insert(t);
  changed();
  Task<std::optional<HostSandbox>> adding = sandbox_action(host, "tools");
  if (auto s = co_await adding) s_.sandbox[t] = *s;
  s_.working.erase(t);
  changed();
}

}  // namespace tolvo::companion
