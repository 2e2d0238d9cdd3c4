// The queue face of every thread: enqueue, cancel and clear, pause, and the queue keys of rows.
#include <map>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kQueuedChars = 200;
constexpr const char* kNotSaved = "The queue could not be saved on this Mac.";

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

void no_queue(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 503, "no_queue", "This Mac keeps no queue.");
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

void Threads::enqueue(net::ResponseWriter& w, const net::Request& r, const std::string& id, const std::string& text) {
  auto who = caller(r);
  Result<queue::Item> added = who && who->role == "guest" ? deps_.queue->add_guest(id, text, who->id)
                                                          : deps_.queue->add_as(id, text, !who || who->role != "owner");
  if (!added && added.error().is(queue::ErrFull)) {
    write_err(w, r, 409, "queue_full", "This session already has as many queued messages as it can hold.");
    return;
  }
  if (!added) {
    // The store took the item out again, so a retry cannot send it twice.
    logger().warn("queue", {{"result", "not saved"}, {"err", added.error()}});
    write_err(w, r, 500, "queue", kNotSaved);
    return;
  }
  queue_changed(id);
  auto m = reply_map(id, deps_.queue->get(id));
  m["ok"] = true;
  m["id"] = added->id;
  write_json(w, 200, sorted(m));
}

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
    return write_err(w, r, 500, "queue", kNotSaved);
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
    return write_err(w, r, 500, "queue", kNotSaved);
  }
  write_json(w, 200, queue_reply(id, deps_.queue->get(id)));
}

void Threads::mark_queue(std::vector<nlohmann::json>& rows) {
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

void Threads::queue_changed(const std::string& id) {
  if (deps_.restamp) deps_.restamp(id);
  if (deps_.rouse) deps_.rouse();
  if (deps_.kick) deps_.kick();
}

void Threads::refresh_stream() {
  if (deps_.kick) deps_.kick();
}

}  // namespace tolvo::httpapi
