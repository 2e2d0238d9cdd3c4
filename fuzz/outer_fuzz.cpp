// What the relay writes to the bridge: text frames and binary channel frames, one message per
// part of the input (a part that starts with "B" is binary without that letter, any other is
// text). The agent's reader takes them all from an in-memory connection; every frame the bridge
// writes back must be a JSON object with a "t", or a channel frame.
#include "fuzz/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto& bridge = fuzz::Bridge::get();
  auto agent = bridge.agent();
  auto [mine, relay_end] = relay::memory_pair();
  mine->set_read_limit(relay::kMaxFrame);
  const auto bg = Context::background();
  for (auto part : fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size))) {
    bool binary = part.starts_with("B");
    if (binary) part.remove_prefix(1);
    if (!relay_end->send(bg, binary, part)) fuzz::broken("the in-memory link is full");
  }
  std::ignore = relay_end->close(bg, 1000, "");
  auto session = bg.child();
  std::ignore = agent->read_loop(session, mine);  // ends at the close
  fuzz::settle(*agent);
  session.cancel();
  mine->drop();
  for (;;) {
    auto m = relay_end->read(bg);
    if (!m) break;
    if (m->binary) {
      if (m->data.size() < 9 || m->data[0] != '\x01') fuzz::broken("a channel frame without its head");
      continue;
    }
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) fuzz::broken("a text frame without its kind");
  }
  return 0;
}
