// The cache of native reads: four newest results, at most one read in flight per file version.
#include <condition_variable>
#include <list>
#include <mutex>

#include "internal/moxel/internal.hpp"

namespace tolvo::moxel {

namespace {

constexpr size_t kEntries = 4;

struct Key {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  bool operator==(const Key&) const = default;
};

struct Entry {
  Key key;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const Session> session;
  std::optional<Error> err;
};

}  // namespace

struct NativeCache::Impl {
  Impl(Reader r, std::chrono::milliseconds t) : reader(std::move(r)), timeout(t) {}
  Reader reader;
  std::chrono::milliseconds timeout;
  mutable std::mutex mu;  // guards the list only; never held while reading or waiting
  std::list<std::shared_ptr<Entry>> entries;  // most recently used first
};

NativeCache::NativeCache()
    : NativeCache([](const Context& ctx, const std::filesystem::path& p) { return read_claude_jsonl(ctx, p); }) {}

NativeCache::NativeCache(Reader reader, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(reader), timeout)) {}

NativeCache::~NativeCache() = default;

size_t NativeCache::size() const {
  std::lock_guard lk(impl_->mu);
  return impl_->entries.size();
}

Result<std::shared_ptr<const Session>> NativeCache::read(const Context& ctx, const std::string& path, int64_t size,
                                                         std::chrono::system_clock::time_point mtime) {
  Key key{path, size, std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()};
  auto answer = [](const Entry& e) -> Result<std::shared_ptr<const Session>> {
    if (e.err) return fail(*e.err);
    return e.session;
  };
  std::shared_ptr<Entry> entry;
  bool found = false;
  {
    std::lock_guard lk(impl_->mu);
    auto& list = impl_->entries;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->key == key) {
        entry = *it;
        found = true;
        list.splice(list.begin(), list, it);
        break;
      }
    }
    if (!found) {
      entry = std::make_shared<Entry>();
      entry->key = key;
      // An older version of the same file has changed since: it goes, as do entries past the fourth.
      std::erase_if(list, [&](const auto& e) { return e->key.path == path; });
      list.push_front(entry);
      if (list.size() > kEntries) list.resize(kEntries);
    }
  }
  if (found) {
    auto waker = ctx.on_done([entry] {
      std::lock_guard elk(entry->mu);
      entry->cv.notify_all();
    });
    std::unique_lock elk(entry->mu);
    entry->cv.wait(elk, [&] { return entry->done || ctx.done(); });
    if (!entry->done) return fail(unavailable("timeout"));
    return answer(*entry);
  }
  // Other callers may be waiting on this read, so the caller's cancellation does not cut it short.
  auto read_ctx = Context::background().with_timeout(impl_->timeout);
  auto got = impl_->reader(read_ctx, path);
  read_ctx.cancel();
  {
    std::lock_guard elk(entry->mu);
    if (got) {
      entry->session = std::make_shared<const Session>(std::move(*got));
    } else {
      entry->err = got.error();
    }
    entry->done = true;
    entry->cv.notify_all();
  }
  if (entry->err) {
    std::lock_guard lk(impl_->mu);
    impl_->entries.remove(entry);
  }
  return answer(*entry);
}

NativeCache& native_cache() {
  static NativeCache cache;
  return cache;
}

}  // namespace tolvo::moxel
