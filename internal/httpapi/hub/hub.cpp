// The hub's loop: its life, its waits and the pass.
#include "internal/httpapi/hub/hub.hpp"

#include <algorithm>

#include "internal/httpapi/hub/hub_internal.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

using detail::text_of;

Hub::Hub(Deps deps, Options opt)
    : deps_(std::move(deps)), opt_(opt), epoch_(crypto::hex_encode(crypto::random_bytes(8))) {
  if (deps_.machine_object) {
    machine_ = deps_.machine_object("up");
    mach_key_ = encode_line(machine_);
  }
  // The loop waits on cv_; the service's end must reach it.
  base_done_ = deps_.base.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
}

Hub::~Hub() {
  stop();
  tasks_.join();  // the watchers, which end soon after their loop
  base_done_.reset();
}

log::Logger& Hub::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

std::string Hub::view_epoch(bool not_owner) const {
  if (!not_owner) return epoch_;
  auto sum = crypto::sha256("tolvo-stream-view/not-owner\n" + epoch_);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), 8));
}

int64_t Hub::seq() const {
  std::lock_guard l(mu_);
  return seq_;
}

std::vector<int64_t> Hub::ring_seqs() const {
  std::lock_guard l(mu_);
  std::vector<int64_t> out;
  for (const auto& k : ring_) out.push_back(k.seq);
  return out;
}

size_t Hub::subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

bool Hub::running() const {
  std::lock_guard l(mu_);
  return cancel_.has_value();
}

void Hub::start() {
  if (cancel_) return;
  cancel_ = deps_.base.child();
  primed_ = false;
  ready_ = std::make_shared<bool>(false);
  wake_ = false;
  const int64_t n = ++starts_;
  loops_.insert(n);
  // The loop that stopped last may still finish its pass: passes take tick_mu_ one at a time.
  tasks_.start("hub loop", [this, ctx = *cancel_, n] {
    loop(ctx);
    std::lock_guard l(mu_);
    loops_.erase(n);
    cv_.notify_all();
  });
}

void Hub::stop_idle() {
  idle_gen_++;
  idle_.reset();
}

bool Hub::wanted() const { return !subs_.empty() || joining_ > 0 || push_wanted() || busy_.load(); }

bool Hub::push_wanted() const { return httpapi::rouse_wanted(deps_, false); }

bool rouse_wanted(const Hub::Deps& deps, bool queues) {
  if (queues && deps.queue && deps.queue->waiting()) return true;
  if (!deps.pushes) return false;
  const bool can_push = deps.push_events && deps.send_push, can_act = static_cast<bool>(deps.send_activity);
  if (!can_push && !can_act) return false;
  for (const auto& p : deps.pushes()) {
    if (can_push && (p.decides || p.action)) return true;
    if (can_act && !p.activity.empty()) return true;
  }
  return false;
}

void Hub::idle_check() {
  if (!cancel_ || wanted()) return;
  stop_idle();
  idle_ = Steady::now() + opt_.linger;
  cv_.notify_all();
}

void Hub::kick() {
  std::lock_guard l(mu_);
  if (!cancel_) return;
  wake_ = true;
  cv_.notify_all();
}

bool Hub::rouse_wanted() const { return httpapi::rouse_wanted(deps_, true); }

void Hub::rouse() {
  std::lock_guard l(mu_);
  if (rouse_wanted()) {
    stop_idle();
    start();
  }
  idle_check();
}

void Hub::stop() {
  std::unique_lock l(mu_);
  if (cancel_) cancel_->cancel();
  cancel_.reset();
  stop_idle();
  cv_.notify_all();
  // A loop started after this stop is not waited for.
  const int64_t upto = starts_.load();
  if (tasks_.inside()) return;  // a loop cannot wait for itself
  cv_.wait(l, [&] { return loops_.empty() || *loops_.begin() > upto; });
}

void Hub::loop(Context ctx) {
  std::shared_ptr<bool> ready;
  {
    std::lock_guard l(mu_);
    ready = ready_;
    wake_ = false;
  }
  auto mark_ready = [&] {
    std::lock_guard l(mu_);
    if (ready && !*ready) {
      *ready = true;
      cv_.notify_all();
    }
  };
  // The runtime's one-slot signal has its own wait; a small watcher hands it to cv_ and ends
  // with the loop's context.
  if (deps_.acp) {
    tasks_.start("hub watch", [this, ctx] {
      while (!ctx.done()) {
        if (!deps_.acp->changed().wait_for(std::chrono::milliseconds(100))) continue;
        std::lock_guard l(mu_);
        change_ = true;
        cv_.notify_all();
      }
    });
  }
  bool full = true;
  auto ended = [&] { return ctx.done(); };
  for (;;) {
    pass(ctx, full);
    mark_ready();
    std::unique_lock l(mu_);
    auto tick = Steady::now() + opt_.run_every;
    for (;;) {
      if (ended()) return;
      if (idle_ && Steady::now() >= *idle_) {
        idle_.reset();
        if (cancel_ && !wanted()) {
          cancel_->cancel();
          cancel_.reset();
          return;
        }
      }
      if (change_) {
        change_ = false;
        auto at = Steady::now() + opt_.acp_every;
        cv_.wait_until(l, at, [&] { return ended(); });
        if (ended()) return;
        full = false;
        break;
      }
      if (wake_) {
        wake_ = false;
        full = true;
        break;
      }
      if (Steady::now() >= tick) {
        full = true;
        break;
      }
      auto until = idle_ ? std::min(tick, *idle_) : tick;
      cv_.wait_until(l, until);
    }
  }
}

void Hub::pass(const Context& ctx, bool full) {
  std::lock_guard tick(tick_mu_);
  passes_++;
  if (!full) light_passes_++;
  auto t = now();
  std::optional<nlohmann::json> machine;
  if (full) {
    if (!machine_at_ || t - *machine_at_ >= opt_.machine_every) {
      machine_at_ = t;
      if (deps_.pelk_state) {
        std::string word = deps_.pelk_state(ctx);
        if (!word.empty()) pelk_ = word;
      }
      if (deps_.machine_object) machine = deps_.machine_object(pelk_);
    }
    bool dropped = false;
    if (deps_.running) {
      if (auto list = deps_.running(ctx)) {
        std::set<std::string> now_ids;
        for (const auto& r : *list) now_ids.insert(text_of(r, "id"));
        for (const auto& r : run_) dropped = dropped || !now_ids.contains(text_of(r, "id"));
        run_ = std::move(*list);
      }
    }
    if (deps_.recent_for && (dropped || !recent_at_ || t - *recent_at_ >= opt_.recent_every)) {
      if (auto list = deps_.recent_for(ctx, dropped)) {
        recent_ = std::move(*list);
        if (deps_.pinned_beyond) {
          for (auto& r : deps_.pinned_beyond(ctx, recent_)) recent_.push_back(std::move(r));
        }
        recent_at_ = t;
      }
    }
  }
  if (ctx.done()) return;
  RowSet desk = stream_set(run_, recent_);
  if (deps_.acp_rows) deps_.acp_rows(acp_);
  RowSet& set = set_;
  set.clear();
  set.reserve(desk.size() + acp_.size());
  for (auto& r : desk) set.push_back(std::move(r));
  for (auto& r : acp_) set.push_back(std::move(r));
  if (full && deps_.read_idle) deps_.read_idle(ctx, set, t);
  sweep_inbox(set);
  bool flushed = flush(ctx, set, t, full);
  // A limit waiting for its automatic resume keeps the loop running without watchers.
  bool resuming = deps_.resume && deps_.resume(ctx, set, t);
  busy_.store(flushed || resuming);
  std::vector<PushEvent> events;
  std::vector<TurnMove> moves;
  {
    std::lock_guard l(mu_);
    mark_inbox(set);
    if (deps_.mark_queue) deps_.mark_queue(set);
    events = apply(set, machine, t, moves);
    if (!idle_) idle_check();
  }
  alert(events);
  live_activity(set, t);
  for (const auto& m : moves) deps_.snap_turn(m.id, m.kind);
  if (deps_.check_merged) deps_.check_merged(set, t);
  // The direct threads' rows go back for the next pass's hook; the desktop rows are made anew.
  // A set that a hook grew or shrank leaves the hook an empty one to fill.
  if (set.size() == desk.size() + acp_.size()) {
    for (size_t i = 0; i < acp_.size(); i++) acp_[i] = std::move(set[desk.size() + i]);
  } else {
    acp_.clear();
  }
  set.clear();
}

}  // namespace tolvo::httpapi
