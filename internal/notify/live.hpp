#pragma once
// The relay session that pushes and live-activity updates go out on. Nothing is queued: with no
// session, or when the write does not finish in time, the send answers false and is lost.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/notify/notify.hpp"
#include "lib/base/context.hpp"

namespace tolvo::notify {

inline constexpr auto kPushWait = std::chrono::seconds(5);  // one push or activity write

class LiveLink {
 public:
  // Writes one text message on the session's connection, taking its turn with the session's
  // own writes, and gives up when limit ends.
  using Write = std::function<Status(const Context& limit, const std::string& text)>;

  // Called once the session's hello is written; session is non-zero and names it for drop.
  // computer_id is the id the hello carried (empty when the identity could not be read).
  void set(uint64_t session, Write write, std::string computer_id);
  // Called when a session ends; a session that was replaced meanwhile leaves its successor.
  void drop(uint64_t session);

  bool send_push(const Push& push);
  bool send_activity(std::string_view token, std::string_view env, const std::map<std::string, int64_t>& state,
                     int64_t stale);

 private:
  bool send(const std::function<std::string(const std::string& computer_id)>& build);

  std::mutex mu_;
  uint64_t session_ = 0;
  Write write_;
  std::string computer_;
};

}  // namespace tolvo::notify
