// The streams' side of the hub: each stream's bounded line queue, joining with the opening
// lines (a replay from the ring, else a snapshot) and leaving.
#include "internal/httpapi/hub/hub.hpp"

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/hub/hub_internal.hpp"

namespace tolvo::httpapi {

using detail::text_of;
using detail::true_at;
using detail::act_text;

bool LineQueue::push(Line line) {
  bool wake;
  {
    std::lock_guard l(mu_);
    if (closed_ || lines_.size() >= cap_) return false;
    if (lent_) {
      // The reader waits on an empty queue with its writer lent: no line can be ahead of this one.
      const auto sent = lent_->write_now(*line);
      if (sent == net::ResponseWriter::Now::Sent) return true;
      lent_ = nullptr;
      if (sent == net::ResponseWriter::Now::Held) {
        flush_due_ = true;  // the writer keeps the rest for the reader's flush
      } else {
        lines_.push_back(std::move(line));
      }
      wake = true;
    } else {
      // A reader only waits on an empty queue; later lines need no wake-up of their own.
      wake = lines_.empty();
      lines_.push_back(std::move(line));
    }
  }
  if (wake) cv_.notify_one();
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void LineQueue::nudge() {
  {
    std::lock_guard l(mu_);
    nudged_ = true;
  }
  cv_.notify_all();
}

LineQueue::Got LineQueue::wait(std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point deadline) {
  cv_.wait_until(l, deadline, [&] { return !lines_.empty() || flush_due_ || closed_ || nudged_; });
  if (!lines_.empty() || flush_due_) {
    flush_due_ = false;
    return Got::Line;
  }
  if (closed_) return Got::Closed;
  if (nudged_) {
    nudged_ = false;
    return Got::Nudged;
  }
  return Got::Timeout;
}

LineQueue::Got LineQueue::wait_until(std::chrono::steady_clock::time_point deadline, std::string& line) {
  std::unique_lock l(mu_);
  Got got = wait(l, deadline);
  if (got == Got::Line) {
    line = *lines_.front();
    lines_.pop_front();
  }
  return got;
}

LineQueue::Got LineQueue::wait_all(std::chrono::steady_clock::time_point deadline, std::vector<Line>& lines,
                                   net::ResponseWriter* direct) {
  std::unique_lock l(mu_);
  if (direct && lines_.empty() && !flush_due_ && !closed_) lent_ = direct;
  Got got = wait(l, deadline);
  lent_ = nullptr;  // the reader uses its writer again only after this
  if (got == Got::Line) {
    for (auto& line : lines_) lines.push_back(std::move(line));
    lines_.clear();
  }
  return got;
}

bool Hub::replayable(const Resume& at) const {
  if (!at.ok || at.epoch != view_epoch(at.not_owner) || at.since < 0 || at.since > seq_) return false;
  int64_t oldest = ring_.empty() ? seq_ + 1 : ring_.front().seq;
  return at.since >= oldest - 1;
}

std::vector<std::string> Hub::open_lines(const Resume& at) const {
  std::vector<std::string> out;
  nlohmann::ordered_json hello{{"t", "hello"}, {"v", 1}, {"epoch", view_epoch(at.not_owner)}, {"seq", seq_}};
  out.push_back(hello.dump() + "\n");
  const pair::Guest* g = at.guest ? &*at.guest : nullptr;
  auto project = [this](const std::string& id) { return row_project(id); };
  if (replayable(at)) {
    for (const auto& k : ring_) {
      if (k.seq <= at.since) continue;
      if (k.scope && g && !guest_has(g, k.scope->id, k.scope->project)) continue;
      if (g && k.act) {
        nlohmann::json gl = guest_line(*k.act, *g, project);
        const std::string kind = k.act->value("kind", "");
        const char* key = kind == "machine" ? "machine" : "session";
        out.push_back(act_text(k.seq, kind, key, gl[key]));
      } else if (at.not_owner && k.not_owners) {
        out.push_back(*k.not_owners);
      } else {
        out.push_back(*k.line);
      }
    }
    return out;
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& id : order_) {
    auto it = rows_.find(id);
    if (it == rows_.end()) continue;
    const auto& row = it->second.row;
    if (!guest_sees(g, row)) continue;
    nlohmann::json view = row;
    if (at.not_owner && text_of(row, "runtime") == "acp" && true_at(row, "hasPane")) view["hasPane"] = false;
    sessions.push_back(guest_row(g, view, project));
  }
  nlohmann::json machine = g ? guest_machine(machine_) : machine_;
  std::string snap = R"({"t":"snapshot","seq":)" + std::to_string(seq_) + R"(,"sessions":)" +
                     sessions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + R"(,"machine":)" +
                     machine.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
  out.push_back(std::move(snap));
  return out;
}

std::optional<std::pair<SubPtr, std::vector<std::string>>> Hub::join(const Context& ctx, const Resume& at) {
  // The request's end must reach the wait below; registered before mu_ is taken, since it
  // runs at once on an ended request.
  auto done = ctx.on_done([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  joining_++;
  stop_idle();
  start();
  std::shared_ptr<bool> ready = ready_;
  cv_.wait_for(l, opt_.ready_wait, [&] { return *ready || ctx.done() || deps_.base.done(); });
  joining_--;
  if (ctx.done()) {
    idle_check();
    return std::nullopt;
  }
  auto sub = std::make_shared<Subscriber>();
  sub->ch = std::make_shared<LineQueue>(opt_.buffer);
  sub->not_owner = at.not_owner;
  sub->guest = at.guest;
  subs_.insert(sub);
  return std::make_pair(sub, open_lines(at));
}

void Hub::leave(const SubPtr& sub) {
  std::lock_guard l(mu_);
  subs_.erase(sub);
  idle_check();
}

}  // namespace tolvo::httpapi
