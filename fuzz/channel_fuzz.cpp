// What an enrolled phone sends inside its channel once the handshake is done: each part of the
// input is the plaintext of one sealed data frame (a part that starts with "R" goes as it is,
// unsealed). The phone here answers the bridge's real reply, so every part reaches the channel's
// inner frame handling and the calls it replays; every frame the bridge seals back must open in
// order and hold a JSON object of a kind a phone knows.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>

#include "fuzz/agent.hpp"
#include "internal/e2e/testing/phone.hpp"

namespace tolvo::fuzz {
namespace {

// At most this many parts go in: the channel's queue holds 256 frames.
constexpr size_t kMostParts = 200;
// How long the calls of one input may run before the phone ends the channel: a streamed body
// whose end never comes waits this long.
constexpr auto kCallsMost = std::chrono::milliseconds(200);

// The phone's end of the channel, written to by the bridge.
class PhoneEnd : public relay::Link {
 public:
  PhoneEnd(std::shared_ptr<relay::Channel> ch, std::vector<std::string_view> parts)
      : ch_(std::move(ch)), parts_(std::move(parts)), phone_(kPhonePriv) {}

  std::string hello() { return phone_.hello(kPhoneEph, kPhoneNonce); }
  // Whether the bridge's reply came and every part went in.
  bool replied() const { return replied_; }

  Status send(const Context&, std::string_view frame) override {
    std::lock_guard l(mu_);
    if (!keys_) {
      // The reply: from here on the phone seals what the input says.
      keys_ = phone_.finish(e2e_phone::public_of(kMacPriv), frame);
      if (!keys_) broken("the bridge's reply does not match the phone's hello");
      for (auto part : parts_) {
        std::string f = part.starts_with("R") ? std::string(part.substr(1)) : keys_->seal(part);
        if (!ch_->in.try_push(std::move(f))) broken("the channel's queue is full");
      }
      replied_ = true;
      return {};
    }
    auto plain = keys_->open(frame);
    if (!plain) broken("a frame of the bridge does not open");
    auto j = nlohmann::json::parse(*plain, nullptr, false);
    static const std::set<std::string> kKinds = {"head", "data", "end", "err", "pong"};
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string() || !kKinds.contains(j["t"].get<std::string>())) {
      broken("an inner frame of the bridge a phone does not know");
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<relay::Channel> ch_;
  std::vector<std::string_view> parts_;
  e2e_phone::Phone phone_;
  std::optional<e2e_phone::Channel> keys_;
  std::atomic<bool> replied_{false};
};

// Whether the channel still has frames to read or calls to answer.
bool busy(relay::Channel& ch) {
  if (!ch.in.empty()) return true;
  std::lock_guard l(ch.mu);
  return !ch.calls.empty();
}

}  // namespace
}  // namespace tolvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvo;
  auto parts = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parts.size() > fuzz::kMostParts) parts.resize(fuzz::kMostParts);
  auto agent = fuzz::Bridge::get().agent();
  auto ch = std::make_shared<relay::Channel>();
  ch->id = "00112233445566ff";
  ch->key = ch->id;
  ch->raw = std::string("\x00\x11\x22\x33\x44\x55\x66\xff", 8);
  ch->ctx = Context::background().child();
  ch->key_hash = fuzz::kKeyHash;
  auto phone = std::make_shared<fuzz::PhoneEnd>(ch, std::move(parts));
  ch->out = phone;
  if (!ch->in.try_push(phone->hello())) fuzz::broken("the channel's queue is full");
  std::atomic<bool> served{false};
  std::thread serving([&] {
    agent->serve_channel(ch);  // ends when the frames run out or one fails
    served = true;
  });
  // The phone hangs up once the bridge has read every frame and answered every call.
  const auto until = std::chrono::steady_clock::now() + fuzz::kCallsMost;
  while (!served && (!phone->replied() || fuzz::busy(*ch)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ch->in.close();
  serving.join();
  fuzz::settle(*agent);
  ch->ctx.cancel();
  ch->out.reset();  // the phone holds the channel
  return 0;
}
