#pragma once
// The live hub as the groups share it: made by the serve wiring before the groups, which hold
// it by pointer. The hub itself is made on first use.
#include <memory>
#include <mutex>
#include <string>

#include "internal/httpapi/hub/hub.hpp"

namespace tolvo::httpapi {

// The hub, and the asks of the groups whose changes phones should see at once: a pass now,
// a look at whether the loop is wanted, one row's inbox and queue keys again.
class LiveHub {
 public:
  explicit LiveHub(Hub::Deps deps, Hub::Options opt = {}) : deps_(std::move(deps)), opt_(opt) {}
  ~LiveHub() { stop(); }
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;

  const Hub::Deps& deps() const { return deps_; }
  // The hub, made on first use; live never makes one.
  std::shared_ptr<Hub> hub();
  std::shared_ptr<Hub> live();
  // A full pass now when the hub exists.
  void refresh_stream();
  // Starts or lets go the hub's loop as pushes and queues want it.
  void rouse();
  void restamp(const std::string& id);
  // Ends the hub's loop (the service's end).
  void stop();

 private:
  const Hub::Deps deps_;
  const Hub::Options opt_;
  std::mutex mu_;
  std::shared_ptr<Hub> hub_;
};

}  // namespace tolvo::httpapi
