// The queue flush: queued messages go to direct threads and desktop-app sessions at rest.
#include "internal/httpapi/hub/hub.hpp"

#include <set>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/hub/hub_internal.hpp"
#include "internal/httpapi/threads/rows.hpp"

namespace tolvo::httpapi {

using detail::text_of;
using detail::true_at;

namespace {

constexpr auto kTurnWait = std::chrono::seconds(120);
constexpr auto kRetryAfter = std::chrono::seconds(30);

bool takes_messages(const nlohmann::json& row) {
  return text_of(row, "runtime") == "acp" ? true_at(row, "running") : true_at(row, "hasPane");
}

bool at_rest(const nlohmann::json& row) {
  if (!takes_messages(row) || row.contains("limited") || row.contains("prompt")) return false;
  int64_t f = flags_of(row);
  return f == 0 || f == 8;
}

}  // namespace

bool Hub::flush(const Context& ctx, const RowSet& set, Clock::time_point t, bool full) {
  if (!deps_.queue) return false;
  auto queues = deps_.queue->all();
  std::set<std::string> seen;
  bool pending = false;
  for (const auto& row : set) {
    const std::string& id = text_of(row, "id");
    seen.insert(id);
    if (flags_of(row) & kFlagWorking) sent_.erase(id);
    auto q = queues.find(id);
    if (q == queues.end() || q->second.items.empty() || q->second.held || !takes_messages(row)) continue;
    pending = true;
    if (!at_rest(row)) continue;
    if (text_of(row, "runtime") == "acp") {
      flush_acp(ctx, id, t);
    } else if (full) {
      flush_pelk(ctx, id, t);
    }
  }
  std::erase_if(retry_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(sent_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return pending;
}

// A desktop-app session shows its turn only in later list reads: after a delivery it waits
// until it was seen working, or two minutes.
void Hub::flush_pelk(const Context& ctx, const std::string& id, Clock::time_point t) {
  if (auto s = sent_.find(id); s != sent_.end() && t - s->second < kTurnWait) return;
  if (auto r = retry_.find(id); r != retry_.end() && r->second > t) return;
  if (!deps_.send_message) return;
  auto popped = deps_.queue->pop(id);
  if (!popped.item) return;
  const queue::Item item = *popped.item;
  if (!guest_may(ctx, id, item, t)) return;
  Status s = deps_.send_message(ctx, id, item.text);
  std::string code;
  if (!s) {
    const auto* f = s.error().detail<daemon::Failure>();
    code = f && !f->code.empty() ? f->code : "daemon";
  }
  if (!s && !daemon::may_have_sent(s.error())) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "send failed"}, {"id", id}, {"code", code}});
    return;
  }
  retry_.erase(id);
  sent_[id] = t;
  // A send that timed out may have arrived and is not repeated; its code shows in the log.
  if (code.empty()) {
    logger().info("queue", {{"result", "sent"}, {"id", id}});
  } else {
    logger().info("queue", {{"result", "sent"}, {"id", id}, {"code", code}});
  }
}

void Hub::flush_acp(const Context& ctx, const std::string& id, Clock::time_point t) {
  if (auto r = retry_.find(id); r != retry_.end() && r->second > t) return;
  if (!deps_.prompt) return;
  auto popped = deps_.queue->pop(id);
  if (!popped.item) return;
  const queue::Item item = *popped.item;
  if (!guest_may(ctx, id, item, t)) {
    if (deps_.follow_queue) deps_.follow_queue(id);
    return;
  }
  Status s = deps_.prompt(ctx, id, item.text);
  if (!s) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    if (!s.error().is(acp::ErrBusy) && !s.error().is(acp::ErrFrozen)) retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "send failed"}, {"runtime", "acp"}, {"id", id}, {"err", s.error().message()}});
    if (deps_.follow_queue) deps_.follow_queue(id);
    return;
  }
  retry_.erase(id);
  logger().info("queue", {{"result", "sent"}, {"runtime", "acp"}, {"id", id}});
}

bool Hub::guest_may(const Context& ctx, const std::string& id, const queue::Item& item, Clock::time_point t) {
  if (item.guest.empty()) return true;
  int verdict = deps_.guest_item ? deps_.guest_item(ctx, id, item.guest) : 1;
  if (verdict == 0) return true;
  if (verdict == 1) {
    std::ignore = deps_.queue->unshift(id, item);  // the in-memory queue stays right
    retry_[id] = t + kRetryAfter;
    logger().info("queue", {{"result", "guest item waits"}, {"id", id}});
  } else {
    logger().info("queue", {{"result", "guest item dropped"}, {"id", id}});
  }
  return false;
}

}  // namespace tolvo::httpapi
