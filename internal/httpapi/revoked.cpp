// Ends long-lived answers whose caller's device was removed or changed.
#include <condition_variable>
#include <list>

#include "internal/httpapi/server.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::httpapi {

class RevokedWatches : public std::enable_shared_from_this<RevokedWatches> {
 public:
  explicit RevokedWatches(Server& s) : s_(s) {}
  ~RevokedWatches() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    tasks_.join();
  }

  struct Entry {
    net::Request probe;  // only the headers and the address: all the lookup reads
    pair::Identity was;
    Context request;     // a watch whose request ended never fires
    Context gone;
  };

  // Adds a watch; the returned function takes it off.
  std::function<void()> add(Entry e) {
    std::lock_guard lock(mu_);
    auto it = entries_.insert(entries_.end(), std::move(e));
    if (!running_) {
      // The last pass found no watch and its task has ended, or is about to; the group reaps it.
      running_ = true;
      tasks_.start("revoked-watch", [this] { run(); });
    }
    return [weak = weak_from_this(), it] {
      if (auto self = weak.lock()) self->remove(it);
    };
  }

 private:
  using Entries = std::list<Entry>;

  void remove(Entries::iterator it) {
    std::lock_guard lock(mu_);
    entries_.erase(it);
  }

  Duration period() const { return s_.recheck > Duration::zero() ? s_.recheck : std::chrono::seconds(2); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, period(), [&] { return ended_; });
      if (ended_ || entries_.empty()) {
        running_ = false;
        return;
      }
      // One reload per pass, however many answers are open.
      lock.unlock();
      if (s_.keeper) s_.keeper->reload();
      lock.lock();
      for (auto& e : entries_) {
        if (e.request.done() || e.gone.done()) continue;
        auto now = s_.who(e.probe);
        if (!now || now->id != e.was.id || now->role != e.was.role) e.gone.cancel();
      }
    }
  }

  Server& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  bool running_ = false;
  bool ended_ = false;
  TaskGroup tasks_;
};

RevokedWatch::~RevokedWatch() {
  if (release_) release_();
}

std::unique_ptr<RevokedWatch> Server::revoked(const net::Request& r, const pair::Identity& was) {
  std::call_once(revoked_once_, [this] { revoked_watches_ = std::make_shared<RevokedWatches>(*this); });
  std::unique_ptr<RevokedWatch> watch(new RevokedWatch());
  RevokedWatches::Entry e{.probe = {}, .was = was, .request = r.ctx, .gone = watch->gone_};
  e.probe.headers = r.headers;
  e.probe.remote_addr = r.remote_addr;
  watch->release_ = revoked_watches_->add(std::move(e));
  return watch;
}

}  // namespace tolvo::httpapi
