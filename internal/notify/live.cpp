#include "internal/notify/live.hpp"

namespace tolvo::notify {

void LiveLink::set(uint64_t session, Write write, std::string computer_id) {
  std::lock_guard lock(mu_);
  session_ = session;
  write_ = std::move(write);
  computer_ = std::move(computer_id);
}

void LiveLink::drop(uint64_t session) {
  std::lock_guard lock(mu_);
  if (session_ != session) return;
  session_ = 0;
  write_ = nullptr;
  computer_.clear();
}

bool LiveLink::send(const std::function<std::string(const std::string& computer_id)>& build) {
  Write write;
  std::string computer;
  {
    std::lock_guard lock(mu_);
    if (session_ == 0 || !write_) return false;
    write = write_;
    computer = computer_;
  }
  // Not the session's own context: a push gives up on its own time.
  auto limit = Context::background().with_timeout(kPushWait);
  return static_cast<bool>(write(limit, build(computer)));
}

bool LiveLink::send_push(const Push& push) {
  std::string frame = push_frame(push);
  return send([&frame](const std::string&) { return frame; });
}

bool LiveLink::send_activity(std::string_view token, std::string_view env, const std::map<std::string, int64_t>& state,
                             int64_t stale) {
  return send([&](const std::string& computer) { return activity_frame(token, env, state, computer, stale); });
}

}  // namespace tolvo::notify
