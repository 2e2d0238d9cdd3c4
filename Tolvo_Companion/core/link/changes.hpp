#pragma once
// A change signal that any number of views follow. Each follow is a handle: dropping it ends
// the follow, and a handle that outlives the signal does nothing. The state it announces lives
// on the executor's thread, and so do the signal, its followers and their handles.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tolvo::companion {

class Changes {
  struct Entry {
    uint64_t id;
    std::shared_ptr<std::function<void()>> call;
  };
  struct List {
    uint64_t next = 0;
    std::vector<Entry> entries;
  };

 public:
  class Follow {
   public:
    Follow() = default;
    Follow(Follow&& o) noexcept : list_(std::move(o.list_)), id_(o.id_) { o.list_.reset(); }
    Follow& operator=(Follow&& o) noexcept {
      if (this != &o) {
        end();
        list_ = std::move(o.list_);
        id_ = o.id_;
        o.list_.reset();
      }
      return *this;
    }
    Follow(const Follow&) = delete;
    Follow& operator=(const Follow&) = delete;
    ~Follow() { end(); }
    // Stops following now; a follower removed while a change is told is not called after.
    void end() {
      if (auto l = list_.lock()) std::erase_if(l->entries, [this](const Entry& e) { return e.id == id_; });
      list_.reset();
    }

   private:
    friend class Changes;
    Follow(std::weak_ptr<List> list, uint64_t id) : list_(std::move(list)), id_(id) {}
    std::weak_ptr<List> list_;
    uint64_t id_ = 0;
  };

  Changes() = default;
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Calls f after each change, in the order the follows were made, until the handle goes.
  [[nodiscard]] Follow follow(std::function<void()> f) {
    uint64_t id = list_->next++;
    list_->entries.push_back({id, std::make_shared<std::function<void()>>(std::move(f))});
    return Follow(list_, id);
  }

  // Tells every follower. One that follows during the telling hears from the next change on;
  // one that stops during it is skipped.
  void tell() const {
    auto list = list_;  // a follower may drop the signal's owner
    std::vector<Entry> now = list->entries;
    for (const auto& e : now) {
      bool still = std::any_of(list->entries.begin(), list->entries.end(), [&](const Entry& x) { return x.id == e.id; });
      if (still && *e.call) (*e.call)();
    }
  }

  size_t followers() const { return list_->entries.size(); }

 private:
  std::shared_ptr<List> list_ = std::make_shared<List>();
};

}  // namespace tolvo::companion
