// Turn snapshots: when a thread starts and ends working, its folder's content is written into
// git's object store through a private index, and the tree ids become the thread's turns.
#include "internal/folders/folders.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/workspace/workspace.hpp"

namespace tolvo::httpapi {

SnapBook::SnapBook(Context base, Snap once, int at_once)
    : base_(std::move(base)), once_(std::move(once)), free_(at_once) {
  on_end_ = base_.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
}

SnapBook::~SnapBook() {
  on_end_.reset();
  tasks_.join();
}

void SnapBook::move(const std::string& id, const std::string& kind) {
  {
    std::lock_guard l(mu_);
    auto it = busy_.find(id);
    if (it != busy_.end()) {
      // Moves while a snapshot runs collapse into one more; a queued end is never replaced.
      if (kind == "end" || it->second.empty()) it->second = kind;
      return;
    }
    busy_[id] = "";
  }
  tasks_.start("snapshot", [this, id, kind] { run(id, kind); });
}

size_t SnapBook::busy() const {
  std::lock_guard l(mu_);
  return busy_.size();
}

void SnapBook::run(std::string id, std::string kind) {
  for (;;) {
    if (!take_place()) {
      std::lock_guard l(mu_);
      busy_.erase(id);
      return;
    }
    once_(id, kind);
    give_place();
    std::lock_guard l(mu_);
    auto it = busy_.find(id);
    if (it->second.empty()) {
      busy_.erase(it);
      return;
    }
    kind = std::exchange(it->second, "");
  }
}

bool SnapBook::take_place() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return free_ > 0 || base_.done(); });
  if (base_.done()) return false;
  free_--;
  return true;
}

void SnapBook::give_place() {
  std::lock_guard l(mu_);
  free_++;
  cv_.notify_one();
}

void Workspace::snap_turn(const std::string& id, const std::string& kind) {
  if (snaps_) snaps_->move(id, kind);
}

Result<nlohmann::json> Workspace::lookup_briefly(const std::string& id) {
  auto ctx = life_.with_timeout(std::chrono::seconds(10));
  auto got = deps_.sessions->lookup_session(ctx, id);
  ctx.cancel();
  return got;
}

void Workspace::snap_once(const std::string& id, const std::string& kind) {
  auto rec = lookup_briefly(id);
  if (!rec || !rec->is_object()) return;
  auto dir = deps_.sessions->session_dir(life_, *rec);
  if (!dir || not_git(life_, *dir)) return;
  auto tree = deps_.git.snapshot(life_, *dir);
  if (!tree) {
    logger().debug("review", {{"result", "no snapshot"},
                              {"session", id.substr(0, 8)},
                              {"err", folders::redact_git(tree.error().message())}});
    return;
  }
  if (kind == "start") {
    deps_.review->turn_started(id, *tree);
  } else {
    deps_.review->turn_ended(id, *tree);
  }
}

}  // namespace tolvo::httpapi
