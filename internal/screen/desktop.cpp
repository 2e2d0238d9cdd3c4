// Desktops, their feeds and viewers: one helper per watched display, its frames fanned out to
// each viewer's bounded queue without waiting on any of them.
#include <nlohmann/json.hpp>

#include "internal/screen/feed.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::screen {

namespace {
constexpr auto kLingerDefault = std::chrono::seconds(3);
constexpr auto kClipEvery = std::chrono::milliseconds(500);
constexpr auto kProblemEvery = std::chrono::seconds(10);
}  // namespace

// ---- viewers

bool Viewer::offer(const Frame& f) {
  std::lock_guard lk(qmu_);
  if (closed_ || q_.size() >= kViewerBuffer) return false;
  q_.push_back(f);
  qcv_.notify_one();
  return true;
}

void Viewer::close_queue() {
  std::lock_guard lk(qmu_);
  closed_ = true;
  qcv_.notify_all();
}

template <class Wait>
std::optional<Frame> Viewer::take(Wait&& wait) {
  std::unique_lock lk(qmu_);
  if (!wait(lk)) return std::nullopt;
  if (q_.empty()) return std::nullopt;
  Frame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

std::optional<Frame> Viewer::next(const Context& ctx) {
  auto cb = ctx.on_done([this] {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  });
  auto got = take([&](std::unique_lock<std::mutex>& lk) {
    qcv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.done(); });
    return !ctx.done() || !q_.empty();
  });
  if (ctx.done()) return std::nullopt;
  return got;
}

std::optional<Frame> Viewer::next_for(Clock::duration d) {
  return take([&](std::unique_lock<std::mutex>& lk) {
    return qcv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
  });
}

bool Viewer::pass(const Frame& f) {
  if (f.kind != kKindVideo) return true;
  std::lock_guard lk(d_->mu_);
  if (skipping_) {
    if (!f.key()) return false;
    skipping_ = false;
    return true;
  }
  if (f.key() || f.at == Clock::time_point{} || Clock::now() - f.at <= d_->c_.tuning.stale_after) return true;
  skipping_ = true;
  need_key_ = true;
  d_->slower(*f_);
  return false;
}

void Viewer::close() { d_->end_viewer(*this); }

// ---- the desktop

std::shared_ptr<Desktop> Desktop::make(Config c) { return std::shared_ptr<Desktop>(new Desktop(std::move(c))); }

Desktop::Desktop(Config c) : c_(std::move(c)) {
  if (c_.linger <= Clock::duration::zero()) c_.linger = kLingerDefault;
}

Desktop::~Desktop() {
  close();
  timers_.stop();
  tasks_.join();
}

log::Logger& Desktop::log() { return c_.log ? *c_.log : *log::default_logger(); }

void Desktop::changed() {
  if (c_.on_change) c_.on_change();
}

Result<std::shared_ptr<Viewer>> Desktop::watch(const Context& ctx, const std::string& device,
                                               const std::string& device_name, const std::string& display,
                                               const Options& opts) {
  std::shared_ptr<Feed> f;
  std::shared_ptr<Viewer> v;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return fail(ErrStopped);
    if (viewers_.size() >= kMaxViewers) return fail(ErrTooMany);
    if (auto it = feeds_.find(display); it != feeds_.end()) {
      if (it->second->viewers.empty() && !(it->second->opts == opts)) {
        drop_feed(it->second);
      } else {
        f = it->second;
      }
    }
    if (!f) {
      f = std::make_shared<Feed>();
      f->display = display;
      f->opts = opts;
      f->kbps = f->want = opts.kbps > 0 ? opts.kbps : kRateDefault;
      feeds_[display] = f;
      fresh = true;
    }
    v = std::shared_ptr<Viewer>(new Viewer());
    v->id_ = ++next_id_;
    v->device_ = device;
    v->device_name_ = device_name;
    v->display_ = display;
    v->d_ = this;
    v->keep_ = shared_from_this();
    v->f_ = f;
    f->viewers[v->id_] = v.get();
    viewers_[v->id_] = v;
    ++f->linger;
    if (f->info) {
      Frame i;
      i.kind = kKindInfo;
      i.data = f->info;
      v->offer(i);
    }
  }
  if (!fresh) {
    ask_key(*f, true);
  } else {
    auto h = c_.start(ctx, display);
    Status st;
    if (h) {
      st = (*h)->send(opts.start());
      if (!st) std::ignore = (*h)->close();  // close always succeeds
    }
    if (!h || !st) {
      Error err = !h ? h.error() : st.error();
      {
        std::lock_guard lk(mu_);
        drop_feed(f);
      }
      log().warn("screen", {{"desktop", c_.name}, {"result", "helper did not start"}, {"err", err}});
      return fail(err);
    }
    {
      std::unique_lock lk(mu_);
      auto it = feeds_.find(display);
      if (it == feeds_.end() || it->second != f) {
        lk.unlock();
        std::ignore = (*h)->close();  // close always succeeds
        return fail(ErrStopped);
      }
      f->h = *h;
    }
    tasks_.start("screen feed", [this, f, h = *h] { read(f, h); });
  }
  log().info("screen", {{"desktop", c_.name}, {"watch", "start"}, {"device", device_name}, {"display", display}});
  changed();
  return v;
}

void Desktop::read(std::shared_ptr<Feed> f, std::shared_ptr<Helper> h) {
  for (;;) {
    auto fr = read_frame(h->frames());
    if (!fr) break;
    std::lock_guard lk(mu_);
    switch (fr->kind) {
      case kKindInfo:
        f->info = fr->data;
        for (auto& [id, v] : f->viewers) v->offer(*fr);
        break;
      case kKindVideo:
        on_video(*f, *fr);
        break;
      case kKindClip:
        on_clip(*f, *fr);
        break;
      case kKindError:
        for (auto& [id, v] : f->viewers) v->offer(*fr);
        note_problem(fr->payload());
        break;
      default:
        break;
    }
  }
  std::ignore = h->close();  // close always succeeds
  bool current = false;
  {
    std::lock_guard lk(mu_);
    auto it = feeds_.find(f->display);
    current = it != feeds_.end() && it->second == f;
    drop_feed(f);
  }
  if (current) {
    log().info("screen", {{"desktop", c_.name}, {"feed", "ended"}, {"display", f->display}});
    changed();
  }
}

void Desktop::on_video(Feed& f, Frame& fr) {
  fr.at = Clock::now();
  bool key = fr.key();
  bool want_key = false;
  for (auto& [id, v] : f.viewers) {
    if (v->need_key_ && !key) continue;
    if (v->offer(fr)) {
      v->need_key_ = false;
    } else {
      v->need_key_ = true;
      want_key = true;
    }
  }
  if (want_key) ask_key_locked(f, false);
  faster(f, fr.at);
}

void Desktop::on_clip(Feed& f, const Frame& fr) {
  auto now = Clock::now();
  if (fr.data->size() > kClipMax || !str::valid_utf8(fr.payload())) return;
  if (f.clip_at != Clock::time_point{} && now - f.clip_at < kClipEvery) return;
  if (control_.empty()) return;
  f.clip_at = now;
  Frame c = Frame::make(kKindClip, clip_text(fr.payload()));
  for (auto& [id, v] : f.viewers) {
    if (v->device_ == control_) v->offer(c);
  }
}

void Desktop::note_problem(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object()) return;
  std::string code = json::string_or_empty(j, "error");
  if (code.empty() || code.size() > 40) return;
  auto now = Clock::now();
  if (auto it = said_.find(code); it != said_.end() && now - it->second < kProblemEvery) return;
  said_[code] = now;
  log().info("screen", {{"desktop", c_.name}, {"helper", code}, {"control", ctl_name_}});
}

void Desktop::drop_feed(std::shared_ptr<Feed> f) {
  if (auto it = feeds_.find(f->display); it != feeds_.end() && it->second == f) feeds_.erase(it);
  ++f->linger;
  for (auto& [id, v] : f->viewers) {
    v->close_queue();
    viewers_.erase(id);
  }
  f->viewers.clear();
  if (f->h && !f->dropped) {
    tasks_.start("screen close", [h = f->h] { std::ignore = h->close(); });  // close always succeeds
  }
  f->dropped = true;
}

std::shared_ptr<Feed> Desktop::feed_for(const std::string& display) {
  if (auto it = feeds_.find(display); it != feeds_.end()) return it->second;
  if (display.empty()) return nullptr;
  for (auto& [key, f] : feeds_) {
    if (!f->info) continue;
    auto j = nlohmann::json::parse(*f->info, nullptr, false);
    if (!j.is_object()) continue;
    auto it = j.find("display");
    if (it != j.end() && it->is_string() && it->get<std::string>() == display) return f;
  }
  return nullptr;
}

void Desktop::end_viewer(Viewer& v) {
  std::shared_ptr<Viewer> keep;  // let go of after both locks
  bool released = false;
  {
    std::lock_guard slk(send_mu_);
    std::vector<std::shared_ptr<Helper>> hs;
    {
      std::lock_guard lk(mu_);
      auto it = viewers_.find(v.id_);
      if (it == viewers_.end() || it->second.get() != &v) return;
      keep = it->second;
      viewers_.erase(it);
      auto f = v.f_;
      f->viewers.erase(v.id_);
      v.close_queue();
      auto cur = feeds_.find(f->display);
      if (f->viewers.empty() && cur != feeds_.end() && cur->second == f) {
        uint64_t gen = ++f->linger;
        timers_.after(c_.linger, [this, wf = std::weak_ptr<Feed>(f), gen] {
          std::lock_guard lk(mu_);
          auto f = wf.lock();
          if (!f || f->linger != gen || !f->viewers.empty()) return;
          auto cur = feeds_.find(f->display);
          if (cur != feeds_.end() && cur->second == f) drop_feed(f);
        });
      }
      if (!v.device_.empty() && v.device_ == control_) {
        bool other = false;
        for (auto& [id, w] : viewers_) other = other || w->device_ == v.device_;
        if (!other) {
          say_input();
          control_.clear();
          ctl_name_.clear();
          first_ = false;
          hs = helpers();
          released = true;
        }
      }
    }
    if (released) send_resets(hs, c_.resizable);
  }
  log().info("screen", {{"desktop", c_.name}, {"watch", "end"}, {"device", v.device_name_}, {"display", v.display_}});
  if (released && c_.on_control) c_.on_control(false);
  changed();
}

std::vector<std::shared_ptr<Helper>> Desktop::helpers() {
  std::vector<std::shared_ptr<Helper>> hs;
  for (auto& [d, f] : feeds_) {
    if (f->h) hs.push_back(f->h);
  }
  return hs;
}

void Desktop::send_resets(const std::vector<std::shared_ptr<Helper>>& hs, bool size) {
  // Failures are ignored: a helper that is gone needs no reset.
  for (auto& h : hs) std::ignore = h->send(R"({"on":false,"t":"clipsync"})");
  if (c_.shared) {
    for (auto& h : hs) std::ignore = h->send(R"({"on":false,"t":"first"})");
  }
  if (size) {
    for (auto& h : hs) std::ignore = h->send(R"({"h":0,"t":"resize","w":0})");
  }
}

State Desktop::state() {
  std::lock_guard lk(mu_);
  State s;
  std::vector<std::string> seen;
  for (auto& [id, v] : viewers_) {
    if (std::find(seen.begin(), seen.end(), v->device_) != seen.end()) continue;
    seen.push_back(v->device_);
    s.watching.push_back(v->device_name_);
  }
  s.control = ctl_name_;
  s.phone_first = first_ && !control_.empty();
  return s;
}

void Desktop::stop_all() {
  size_t n = 0;
  bool had = false;
  {
    std::lock_guard lk(mu_);
    n = viewers_.size();
    auto fs = feeds_;
    for (auto& [d, f] : fs) drop_feed(f);
    had = !control_.empty();
    control_.clear();
    ctl_name_.clear();
    first_ = false;
  }
  if (n > 0) log().info("screen", {{"desktop", c_.name}, {"watch", "stopped on the Mac"}});
  if (had && c_.on_control) c_.on_control(false);
  changed();
}

void Desktop::close() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  stop_all();
}

}  // namespace tolvo::screen
