// Control of a desktop by one device, its input, lag reports and the bitrate they steer.
#include "internal/screen/feed.hpp"

namespace tolvo::screen {

namespace {
constexpr auto kKeyEvery = std::chrono::milliseconds(400);
constexpr auto kSlowEvery = std::chrono::seconds(1);
constexpr auto kLagEvery = std::chrono::seconds(1);

std::string rate_line(int kbps) { return R"({"kbps":)" + std::to_string(kbps) + R"(,"t":"rate"})"; }
}  // namespace

Status Desktop::claim(const std::string& device, const std::string& device_name, bool on) {
  std::string from;
  bool was = false, now = false;
  {
    std::lock_guard slk(send_mu_);
    std::vector<std::shared_ptr<Helper>> hs;
    bool moved = false;
    {
      std::lock_guard lk(mu_);
      if (on) {
        bool watching = false;
        for (auto& [id, v] : viewers_) watching = watching || v->device_ == device;
        if (!watching) return fail(ErrNotWatching);
      }
      std::string prev = control_;
      from = ctl_name_;
      was = !control_.empty();
      if (on) {
        control_ = device;
        ctl_name_ = device_name;
      } else {
        if (control_.empty() || control_ != device) return {};
        control_.clear();
        ctl_name_.clear();
      }
      now = !control_.empty();
      if (control_ != prev) {
        hs = helpers();
        // The count belongs to the previous holder, who is still named here.
        std::swap(control_, prev);
        say_input();
        std::swap(control_, prev);
        first_ = false;
        moved = true;
      }
    }
    if (moved) send_resets(hs, !now && c_.resizable);
  }
  if (was != now && c_.on_control) c_.on_control(now);
  if (on) {
    log().info("screen", {{"desktop", c_.name}, {"control", "taken"}, {"device", device_name}, {"from", from}});
  } else {
    log().info("screen", {{"desktop", c_.name}, {"control", "given back"}, {"device", device_name}});
  }
  changed();
  return {};
}

bool Desktop::controls(const std::string& device) {
  std::lock_guard lk(mu_);
  return !device.empty() && device == control_;
}

Desktop::Sent Desktop::input(const std::string& device, const std::string& display, const std::vector<Event>& events) {
  bool first_changed = false;
  Sent out;
  {
    std::lock_guard slk(send_mu_);
    std::shared_ptr<Helper> h;
    {
      std::lock_guard lk(mu_);
      if (device.empty() || device != control_) return {0, fail(ErrNotClaimed)};
      auto f = feed_for(display);
      if (!f || !f->h) return {0, fail(ErrNotWatching)};
      h = f->h;
    }
    int count = 0;
    for (const auto& e : events) {
      if (e.t == "resize" && !c_.resizable) continue;
      if (e.t == "first" && !c_.shared) continue;
      auto line = e.line();
      if (!line) continue;
      if (auto st = h->send(*line); !st) {
        out.status = st;
        break;
      }
      if (e.t == "first") {
        std::lock_guard lk(mu_);
        if (first_ != *e.on) first_changed = true;
        first_ = *e.on;
      }
      ++count;
    }
    sent_ += count;
    out.lines = count;
  }
  if (first_changed) changed();
  return out;
}

void Desktop::lag(const std::string& device, int64_t lag_ms) {
  if (lag_ms < 500) return;
  std::lock_guard lk(mu_);
  for (auto& [id, v] : viewers_) {
    if (v->device_ != device) continue;
    auto now = Clock::now();
    if (v->lag_at_ != Clock::time_point{} && now - v->lag_at_ < kLagEvery) return;
    v->lag_at_ = now;
    v->need_key_ = true;
    slower(*v->f_);
    return;
  }
}

void Desktop::ask_key(Feed& f, bool force) {
  std::lock_guard lk(mu_);
  ask_key_locked(f, force);
}

void Desktop::ask_key_locked(Feed& f, bool force) {
  if (!f.h) return;
  auto now = Clock::now();
  if (!force && f.asked != Clock::time_point{} && now - f.asked < kKeyEvery) return;
  f.asked = now;
  send_later(f.h, {kLineIdr});
}

void Desktop::slower(Feed& f) {
  if (!f.h) return;
  auto now = Clock::now();
  std::vector<std::string> lines;
  if (f.slow_at == Clock::time_point{} || now - f.slow_at >= kSlowEvery) {
    int next = std::max(f.kbps * 6 / 10, kRateFloor);
    if (next < f.kbps) {
      f.kbps = next;
      f.slow_at = now;
      lines.push_back(rate_line(next));
      log().info("screen", {{"desktop", c_.name}, {"rate", "down"}, {"kbps", next}});
    }
  }
  if (f.asked == Clock::time_point{} || now - f.asked >= kKeyEvery) {
    f.asked = now;
    lines.push_back(kLineIdr);
  }
  if (!lines.empty()) send_later(f.h, std::move(lines));
}

void Desktop::faster(Feed& f, Clock::time_point now) {
  if (f.want <= f.kbps || !f.h) return;
  if (f.slow_at != Clock::time_point{} && now - f.slow_at < c_.tuning.rate_rest) return;
  if (f.raised_at != Clock::time_point{} && now - f.raised_at < c_.tuning.rate_step) return;
  for (auto& [id, v] : f.viewers) {
    if (v->skipping_ || v->need_key_) return;
  }
  int next = std::min(f.want, f.kbps * 13 / 10);
  f.kbps = next;
  f.raised_at = now;
  log().info("screen", {{"desktop", c_.name}, {"rate", "up"}, {"kbps", next}});
  send_later(f.h, {rate_line(next)});
}

void Desktop::send_later(std::shared_ptr<Helper> h, std::vector<std::string> lines) {
  tasks_.start("screen send", [h = std::move(h), lines = std::move(lines)] {
    // Failures are ignored: a helper that is gone ends its feed by itself.
    for (const auto& l : lines) std::ignore = h->send(l);
  });
}

void Desktop::say_input() {
  if (!control_.empty()) log().info("screen", {{"desktop", c_.name}, {"inputs", sent_}});
  sent_ = 0;
}

}  // namespace tolvo::screen
