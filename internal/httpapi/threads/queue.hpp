#pragma once
// The queue of every thread as the groups share it: the one way a message enters a queue, its
// move when a thread goes on elsewhere, and the queue keys of rows. The serve wiring makes it
// before the groups, which hold it by pointer.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/session.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/queue/queue.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class LiveHub;  // hub/live.hpp

// The answer of a store that could not save a queue.
inline constexpr const char* kQueueNotSaved = "The queue could not be saved on this Mac.";

bool item_id(std::string_view id);
nlohmann::ordered_json queue_reply(const std::string& id, const queue::Entry& e);
void queue_row(nlohmann::json& row, const queue::Entry& e);

class ThreadQueue {
 public:
  struct Deps {
    std::shared_ptr<queue::Store> queue{};  // empty: this Mac keeps no queue
    std::shared_ptr<log::Logger> log{};     // empty: the default logger
  };
  explicit ThreadQueue(Deps deps) : deps_(std::move(deps)) {}

  // The hub's passes move queues along and a queue's change wakes the hub, so the hub is
  // made after the queue and named to it here, once, before the doors serve. Unset: queued
  // messages wait for the hub's next pass.
  void set_hub(const std::shared_ptr<LiveHub>& live) { live_ = live; }

  const std::shared_ptr<queue::Store>& store() const { return deps_.queue; }
  // The one way a message enters a queue; the whole answer, which the calling group writes.
  Result<Reply> enqueue(const net::Request& r, const std::string& id, const std::string& text);
  // Moves the owner's queued messages of a thread that goes on elsewhere.
  void follow_queue(const acp::SessionPtr& s);
  // Moves the owner's queued messages from one thread to another ("acp-" ids), the hub told
  // of both when any moved.
  void carry(const std::string& from, const std::string& to);
  // Adds the queue keys to every row of a pass.
  void mark_queue(std::vector<nlohmann::json>& rows);
  // After a change of a thread's queue, so phones see it at once.
  void queue_changed(const std::string& id);

 private:
  log::Logger& logger() const;

  const Deps deps_;
  std::weak_ptr<LiveHub> live_;
};

}  // namespace tolvo::httpapi
