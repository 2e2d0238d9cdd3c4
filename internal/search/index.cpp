// The transcript index: warm-up runs in the background read the transcripts whose files
// changed, newest thread first, drop threads that left the list, and rebuild the vocabulary.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "internal/search/search.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"

namespace tolvo::search {

namespace {

bool missing(const Error& e) { return e.is(files::ErrNotExist) || moxel::code(e) == "SESSION_FILE_MISSING"; }

// Whether a is the later activity time; empty times come last, texts that are no time
// compare byte by byte.
bool newer(const std::string& a, const std::string& b) {
  if (a.empty()) return false;
  if (b.empty()) return true;
  auto ta = timefmt::parse_rfc3339_wide(a), tb = timefmt::parse_rfc3339_wide(b);
  if (ta && tb) return *ta > *tb;
  return a > b;
}

}  // namespace

Readers moxel_readers(const moxel::Settings& s) {
  return {
      .file = [s](const std::string& id) { return moxel::transcript_file(s, id); },
      .read_claude = [](const Context& ctx, const std::string& path) { return moxel::read_claude_jsonl(ctx, path); },
      .read_other = [s](const Context& ctx, const std::string& id) { return moxel::read_rows(ctx, s, id); },
  };
}

Index::Index(Readers readers, int workers, std::function<Clock::time_point()> now)
    : readers_(std::move(readers)), workers_(workers > 0 ? workers : 4), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

Index::~Index() {
  {
    std::unique_lock lock(mu_);
    if (run_ctx_) run_ctx_->cancel();
  }
  tasks_.join();
}

bool Index::begin(size_t total, Clock::duration stale) {
  std::unique_lock lock(mu_);
  if (running_) return false;
  if (stale >= Clock::duration::zero() && finished_ && now_() - *finished_ < stale) return false;
  running_ = true;
  reading_ = 0;
  done_ = 0;
  total_ = static_cast<int64_t>(total);
  return true;
}

bool Index::warm(const Context& ctx, const std::vector<Meta>& list, Clock::duration stale) {
  if (!begin(list.size(), stale)) return false;
  Context run_ctx = ctx.with_timeout(kWarmTimeout);
  {
    std::unique_lock lock(mu_);
    run_ctx_ = run_ctx;
  }
  tasks_.start("search warm", [this, run_ctx, list] { run(run_ctx, list); });
  return true;
}

Progress Index::progress() const {
  std::shared_lock lock(mu_);
  return {done_, total_, running_, running_ && (!built_ || reading_ > 0)};
}

void Index::wait() const {
  std::shared_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_; });
}

void Index::run(const Context& ctx, std::vector<Meta> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Meta& a, const Meta& b) { return newer(a.last_activity, b.last_activity); });
  std::unordered_map<std::string, std::string> last;
  for (const auto& m : list) last.emplace(m.id, m.last_activity);
  {
    std::unique_lock lock(mu_);
    last_ = last;
  }
  std::mutex changed_mu;
  std::set<std::string> changed;
  std::atomic<size_t> next{0};
  {
    TaskGroup workers;
    for (int w = 0; w < workers_; ++w) {
      workers.start("search read", [&] {
        for (size_t i; (i = next++) < list.size();) {
          if (!ctx.done() && one(ctx, list[i].id)) {
            std::lock_guard g(changed_mu);
            changed.insert(list[i].id);
          }
          std::unique_lock lock(mu_);
          ++done_;
        }
      });
    }
  }
  bool expired = ctx.done();
  std::vector<std::shared_ptr<const Doc>> keep;
  bool rebuild = false;
  {
    std::unique_lock lock(mu_);
    std::erase_if(docs_, [&](const auto& kv) {
      if (last.contains(kv.first)) return false;
      changed.insert(kv.first);
      return true;
    });
    std::erase_if(failed_, [&](const auto& kv) { return !last.contains(kv.first); });
    rebuild = !expired && (!changed.empty() || !vocab_);
    if (rebuild) {
      for (const auto& [id, d] : docs_) keep.push_back(d);
    }
  }
  std::shared_ptr<const Vocab> vocab;
  if (rebuild) {
    std::vector<const std::vector<Row>*> rows;
    rows.reserve(keep.size());
    for (const auto& d : keep) rows.push_back(&d->rows);
    vocab = std::make_shared<const Vocab>(Vocab::build(rows));
  }
  std::unique_lock lock(mu_);
  if (vocab) vocab_ = std::move(vocab);
  if (!expired) built_ = true;
  running_ = false;
  run_ctx_.reset();
  finished_ = now_();
  idle_.notify_all();
}

bool Index::forget(const std::string& id) {
  std::unique_lock lock(mu_);
  failed_.erase(id);
  return docs_.erase(id) > 0;
}

bool Index::one(const Context& ctx, const std::string& id) {
  auto f = readers_.file(id);
  if (!f) return f.error().is(files::ErrNotExist) ? forget(id) : false;
  Key key{f->path, f->size, f->mtime};
  {
    std::shared_lock lock(mu_);
    auto d = docs_.find(id);
    if (d != docs_.end() && d->second->key == key) return false;
    auto fl = failed_.find(id);
    if (fl != failed_.end() && fl->second == key) return false;
  }
  {
    std::unique_lock lock(mu_);
    ++reading_;
  }
  std::vector<moxel::Message> const* rows = nullptr;
  moxel::Session claude;
  std::shared_ptr<const moxel::Session> other;
  Error err = Error::sentinel("");
  bool ok = true;
  if (f->agent == "claude") {
    auto r = readers_.read_claude(ctx.with_timeout(kFileTimeout), f->path);
    if (r) {
      claude = std::move(*r);
      rows = &claude.rows;
    } else {
      ok = false;
      err = r.error();
    }
  } else {
    auto r = readers_.read_other(ctx, id);
    if (r && *r) {
      other = std::move(*r);
      rows = &other->rows;
    } else {
      ok = false;
      err = r ? Error::sentinel("search: no transcript") : r.error();
    }
  }
  if (!ok) {
    if (missing(err)) return forget(id);
    if (ctx.done()) return false;
    std::unique_lock lock(mu_);
    failed_[id] = key;
    return false;
  }
  auto doc = std::make_shared<Doc>();
  doc->key = key;
  for (const auto& m : *rows) {
    if (m.type != "message" || !m.origin.empty() || str::trim(m.text).empty()) continue;
    doc->rows.push_back({m.id, m.role, m.text, m.at});
  }
  std::unique_lock lock(mu_);
  docs_[id] = std::move(doc);
  failed_.erase(id);
  return true;
}

}  // namespace tolvo::search
