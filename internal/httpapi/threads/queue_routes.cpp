// The queue routes of every thread: cancel and clear, and pause.

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/hub/live.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/threads.hpp"

namespace tolvo::httpapi {

namespace {

void no_queue(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 503, "no_queue", "This Mac keeps no queue.");
}

}  // namespace

void Threads::queue_post(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  if (!deps_.queue) return no_queue(w, r);
  auto read = read_object(r, {.max = kSmallBody, .null = true, .keys = {"cancel", "clear"},
                               .values = BodyRules::Values::NotNull});
  nlohmann::json body = read.value_or(nlohmann::json());
  if (!read || (body.contains("cancel") && !body["cancel"].is_string()) ||
      (body.contains("clear") && !body["clear"].is_boolean())) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  auto who = caller(r);
  const bool guest = who && who->role == "guest";
  Status saved;
  if (body.contains("cancel") && !body.contains("clear")) {
    std::string item = body["cancel"];
    if (!item_id(item)) return write_err(w, r, 400, "bad_request", "cancel is not a queued item");
    const std::string device = who ? who->id : std::string();
    auto c = deps_.queue->cancel_if(id, item, [guest, device](const queue::Item& i) { return !guest || i.guest == device; });
    if (!c.found) return write_err(w, r, 404, "not_found", "That message is no longer queued.");
    if (!c.ok) return write_err(w, r, 403, "forbidden", "A guest can cancel only the messages it queued.");
    saved = std::move(c.saved);
  } else if (body.contains("clear") && body["clear"].get<bool>() && !body.contains("cancel")) {
    if (guest) return write_err(w, r, 403, "forbidden", "A guest cannot clear this session's queue.");
    saved = deps_.queue->clear(id).saved;
  } else {
    return write_err(w, r, 400, "bad_request", "send cancel or clear");
  }
  queue_changed(id);
  if (!saved) {
    logger().warn("queue", {{"result", "not saved"}, {"err", saved.error()}});
    return write_err(w, r, 500, "queue", kQueueNotSaved);
  }
  write_json(w, 200, queue_reply(id, deps_.queue->get(id)));
}

void Threads::pause_post(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.path_value("id");
  if (!valid_id(id)) return write_err(w, r, 400, "bad_request", "bad session id");
  if (!deps_.queue) return no_queue(w, r);
  auto read = read_object(r, {.max = kSmallBody, .null = true, .keys = {"on"},
                               .values = BodyRules::Values::NotNull});
  nlohmann::json body = read.value_or(nlohmann::json());
  if (!read || !body.contains("on") || !body["on"].is_boolean()) {
    return write_err(w, r, 400, "bad_request", "on must be true or false");
  }
  Status saved = deps_.queue->hold(id, body["on"].get<bool>());
  queue_changed(id);
  if (!saved) {
    logger().warn("queue", {{"result", "not saved"}, {"err", saved.error()}});
    return write_err(w, r, 500, "queue", kQueueNotSaved);
  }
  write_json(w, 200, queue_reply(id, deps_.queue->get(id)));
}

void Threads::queue_changed(const std::string& id) { queues_->queue_changed(id); }

void Threads::refresh_stream() {
  if (deps_.live) deps_.live->refresh_stream();
}

}  // namespace tolvo::httpapi
