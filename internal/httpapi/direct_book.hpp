#pragma once
// The admission book of direct links: which links of a device may open, which one to close
// when a device has too many, and which sources open and drop links so often that they are
// turned away for a while. It never sees a socket: a slot's cancel ends its link.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"

namespace tolvo::net {
class WebSocket;
}

namespace tolvo::httpapi {

// How the direct serving of one link ended, as DirectFunc answers it.
enum class DirectEnd { Proved = 0, ClosedHere = 1, Dropped = 2, Failed = 3 };
// Serves a phone's accepted direct link until it ends: the link's context, the WebSocket, the
// key hash, and the hooks called when the handshake reply went out and when the phone's first
// sealed frame opened. Answers a DirectEnd as its number.
using DirectFunc = std::function<int(const Context&, std::unique_ptr<net::WebSocket>, const std::string& key_hash,
                                     std::function<void()> replied, std::function<void()> proved)>;

struct DirectSlot {
  std::function<void()> cancel;
  std::string from;
  bool replied = false;
  bool proved = false;
  bool evicted = false;
};

class DirectBook {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr size_t kMaxDirect = 8;
  static constexpr size_t kMaxUnprovenFrom = 2;
  static constexpr size_t kEvictAt = 2 * kMaxDirect;
  static constexpr size_t kMaxChurnTracked = 4096;
  static constexpr size_t kMaxQuietTracked = 4096;
  static constexpr size_t kChurnLimit = 30;
  static constexpr auto kChurnWindow = std::chrono::seconds(600);
  static constexpr auto kChurnQuiet = std::chrono::seconds(300);
  static constexpr auto kDefaultPause = std::chrono::milliseconds(400);

  // Both only for tests, before the book is used.
  std::function<Clock::time_point()> clock;  // unset: the system clock
  std::chrono::nanoseconds wait{0};

  // A slot for a new link, or nullptr when it must be refused. cancel must only signal: the
  // book calls it under its lock.
  std::shared_ptr<DirectSlot> take(const std::string& key_hash, const std::string& from,
                                   std::function<void()> cancel);
  void reply(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot);
  void prove(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot);
  bool closed_here(const std::shared_ptr<DirectSlot>& slot);
  void give(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot);
  bool churn_refuses(const std::string& from);
  void dropped(const std::string& from);

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  std::chrono::nanoseconds pause() const { return wait > std::chrono::nanoseconds::zero() ? wait : kDefaultPause; }

  // Tests look at the slots and the churn maps' sizes.
  size_t slots(const std::string& key_hash);
  size_t counting_size();
  size_t quieted_size();

 private:
  using Slots = std::vector<std::shared_ptr<DirectSlot>>;
  static std::shared_ptr<DirectSlot> victim(const Slots& slots);
  void evict_locked(Slots& slots, const std::shared_ptr<DirectSlot>& v);
  void charge_locked(const std::string& key, Clock::time_point now);
  void make_counting_room_locked(Clock::time_point now);
  void make_quiet_room_locked(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Slots> open_;
  std::map<std::string, std::vector<Clock::time_point>> counting_;
  std::map<std::string, Clock::time_point> quieted_;
};

// The source key of a caller's source text: link-local IPv6 callers of one interface share one.
std::string book_key(std::string_view from);

// Waits d or until ctx ends, whichever comes first.
void unknown_wait(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace tolvo::httpapi
