// The thread queue the groups share: enqueue, the follow along a continuation, the queue keys
// of rows, and the hub's look at a changed queue.
#include "internal/httpapi/threads/queue.hpp"

#include <map>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/rows.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kQueuedChars = 200;

nlohmann::ordered_json shown(const std::vector<queue::Item>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& it : items) {
    nlohmann::ordered_json j;
    j["id"] = it.id;
    j["text"] = first_chars(it.text, kQueuedChars);
    j["at"] = it.at;
    list.push_back(std::move(j));
  }
  return list;
}

// Sorted keys, as every map answer is written.
nlohmann::ordered_json sorted(const std::map<std::string, nlohmann::ordered_json>& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

std::map<std::string, nlohmann::ordered_json> reply_map(const std::string& id, const queue::Entry& e) {
  std::map<std::string, nlohmann::ordered_json> m{{"sessionId", id}, {"held", e.held}};
  if (!e.items.empty()) m["queued"] = shown(e.items);
  return m;
}

}  // namespace

bool item_id(std::string_view id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

nlohmann::ordered_json queue_reply(const std::string& id, const queue::Entry& e) { return sorted(reply_map(id, e)); }

void queue_row(nlohmann::json& row, const queue::Entry& e) {
  if (!e.items.empty()) row["queued"] = shown(e.items);
  if (e.held) row["held"] = true;
}

log::Logger& ThreadQueue::logger() const { return deps_.log ? *deps_.log : *log::default_logger(); }

Result<Reply> ThreadQueue::enqueue(const net::Request& r, const std::string& id, const std::string& text) {
  auto who = caller(r);
  Result<queue::Item> added = who && who->role == "guest" ? deps_.queue->add_guest(id, text, who->id)
                                                          : deps_.queue->add_as(id, text, !who || who->role != "owner");
  if (!added && added.error().is(queue::ErrFull)) {
    return reject(409, "queue_full", "This session already has as many queued messages as it can hold.");
  }
  if (!added) {
    // The store took the item out again, so a retry cannot send it twice.
    logger().warn("queue", {{"result", "not saved"}, {"err", added.error()}});
    return reject(500, "queue", kQueueNotSaved);
  }
  queue_changed(id);
  auto m = reply_map(id, deps_.queue->get(id));
  m["ok"] = true;
  m["id"] = added->id;
  return Reply::json(200, sorted(m));
}

void ThreadQueue::follow_queue(const acp::SessionPtr& s) {
  if (!deps_.queue) return;
  acp::State st = s->state();
  if (st.continued_to.empty()) return;
  carry("acp-" + s->id(), "acp-" + st.continued_to);
}

void ThreadQueue::carry(const std::string& from, const std::string& to) {
  if (!deps_.queue) return;
  auto moved = deps_.queue->move(from, to, [](const queue::Item& i) { return !i.member; });
  if (!moved.saved) logger().warn("queue", {{"result", "not moved"}, {"err", moved.saved.error()}});
  if (moved.count > 0) {
    queue_changed(from);
    queue_changed(to);
  }
}

void ThreadQueue::mark_queue(std::vector<nlohmann::json>& rows) {
  if (!deps_.queue) return;
  auto all = deps_.queue->all();
  for (auto& row : rows) {
    static const std::string kNone;
    auto at = row.is_object() ? row.find("id") : row.end();
    const std::string& id = at != row.end() && at->is_string() ? at->get_ref<const std::string&>() : kNone;
    auto it = all.find(id);
    queue_row(row, it == all.end() ? queue::Entry{} : it->second);
  }
}

void ThreadQueue::queue_changed(const std::string& id) {
  auto live = live_.lock();
  if (!live) return;
  live->restamp(id);
  live->rouse();
  live->refresh_stream();
}

}  // namespace tolvo::httpapi
