#include "internal/queue/queue.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/keyed.hpp"

namespace tolvo::queue {

namespace {

using nlohmann::ordered_json;

ordered_json item_json(const Item& it) {
  ordered_json j;
  j["id"] = it.id;
  j["text"] = it.text;
  j["at"] = it.at;
  if (it.member) j["member"] = true;
  if (!it.guest.empty()) j["guest"] = it.guest;
  return j;
}

// Wrong types in the file make the whole file unreadable, as malformed JSON does.
Entry entry_from(const nlohmann::json& j) {
  Entry e;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "entry is not an object", nullptr);
  e.held = j.value("held", false);
  if (j.contains("items") && !j["items"].is_null()) {
    for (const auto& i : j.at("items")) {
      Item it;
      it.id = i.value("id", std::string());
      it.text = i.value("text", std::string());
      it.at = i.value("at", std::string());
      it.member = i.value("member", false);
      it.guest = i.value("guest", std::string());
      e.items.push_back(std::move(it));
    }
  }
  return e;
}

// False, and out untouched, when the file is damaged.
bool parse(const std::string& data, std::map<std::string, Entry>& out) {
  return json::parse_keyed(data, "sessions", entry_from, out);
}

}  // namespace

std::shared_ptr<Store> Store::open(const std::filesystem::path& dir, log::Logger& log) {
  std::shared_ptr<Store> s(new Store(dir / "queue.json"));
  // Whatever it finds there, the store opens.
  files::open_stored(s->path_, log, "queue", [&](const std::string& data) { return parse(data, s->entries_); });
  return s;
}

bool Store::waiting() {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_)
    if (!e.items.empty() && !e.held) return true;
  return false;
}

Result<Item> Store::add_as(const std::string& id, const std::string& text, bool member) {
  Item it;
  it.text = text;
  it.member = member;
  return add(id, std::move(it));
}

Result<Item> Store::add_guest(const std::string& id, const std::string& text, const std::string& guest) {
  Item it;
  it.text = text;
  it.member = true;
  it.guest = guest;
  return add(id, std::move(it));
}

Result<Item> Store::add(const std::string& id, Item item) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  Entry before = found == entries_.end() ? Entry{} : found->second;
  bool had = found != entries_.end();
  if (before.items.size() >= kMaxItems) return fail(ErrFull);
  item.id = new_id(before);
  item.at = timefmt::rfc3339_seconds(clock());
  Entry e = before;
  e.items.push_back(item);
  entries_[id] = std::move(e);
  if (auto st = save_locked(); !st) {
    if (had) {
      entries_[id] = std::move(before);
    } else {
      entries_.erase(id);
    }
    return fail(st.error());
  }
  return item;
}

std::string Store::new_id(const Entry& e) const {
  for (;;) {
    std::string id = crypto::hex_encode(crypto::random_bytes(4));
    bool used = false;
    for (const auto& it : e.items) used = used || it.id == id;
    if (!used) return id;
  }
}

void Store::put_locked(const std::string& id, Entry e) {
  if (e.items.empty() && !e.held) {
    entries_.erase(id);
  } else {
    entries_[id] = std::move(e);
  }
}

Cancelled Store::cancel_if(const std::string& id, const std::string& item_id,
                           const std::function<bool(const Item&)>& may) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return {};
  Entry e = found->second;
  auto it = std::find_if(e.items.begin(), e.items.end(), [&](const Item& i) { return i.id == item_id; });
  if (it == e.items.end()) return {};
  if (may && !may(*it)) return {.found = true, .ok = false, .saved = {}};
  e.items.erase(it);
  put_locked(id, std::move(e));
  return {.found = true, .ok = true, .saved = save_locked()};
}

Counted Store::clear(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.items.empty()) return {};
  size_t n = found->second.items.size();
  put_locked(id, Entry{.items = {}, .held = found->second.held});
  return {.count = n, .saved = save_locked()};
}

Status Store::hold(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  Entry e = found == entries_.end() ? Entry{} : found->second;
  if (e.held == on) return {};
  e.held = on;
  put_locked(id, std::move(e));
  return save_locked();
}

Popped Store::pop(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end() || found->second.items.empty()) return {};
  Entry e = found->second;
  Item first = e.items.front();
  e.items.erase(e.items.begin());
  put_locked(id, std::move(e));
  return {.item = std::move(first), .saved = save_locked()};
}

Status Store::unshift(const std::string& id, const Item& item) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[id];
  e.items.insert(e.items.begin(), item);
  return save_locked();
}

Counted Store::move(const std::string& from, const std::string& to, const std::function<bool(const Item&)>& take) {
  std::lock_guard lock(mu_);
  if (from == to) return {};
  auto found = entries_.find(from);
  if (found == entries_.end() || (found->second.items.empty() && !found->second.held)) return {};
  Entry src = found->second;
  auto dst_it = entries_.find(to);
  Entry dst = dst_it == entries_.end() ? Entry{} : dst_it->second;
  Entry stay;
  size_t moved = 0;
  for (Item& it : src.items) {
    if (dst.items.size() >= kMaxItems || (take && !take(it))) {
      stay.items.push_back(std::move(it));
      continue;
    }
    bool clash = false;
    for (const auto& d : dst.items) clash = clash || d.id == it.id;
    if (clash) it.id = new_id(dst);
    dst.items.push_back(std::move(it));
    ++moved;
  }
  dst.held = dst.held || src.held;
  put_locked(to, std::move(dst));
  put_locked(from, std::move(stay));
  return {.count = moved, .saved = save_locked()};
}

Status Store::save_locked() {
  TRY_WRAP(files::make_dirs(path_.parent_path()), "queue: save");
  ordered_json sessions = ordered_json::object();
  for (const auto& [id, e] : entries_) {
    ordered_json ej = ordered_json::object();
    if (!e.items.empty()) {
      ordered_json items = ordered_json::array();
      for (const auto& it : e.items) items.push_back(item_json(it));
      ej["items"] = std::move(items);
    }
    if (e.held) ej["held"] = true;
    sessions[id] = std::move(ej);
  }
  ordered_json doc;
  doc["sessions"] = std::move(sessions);
  TRY_WRAP(files::write_atomic_fixed_tmp(path_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
           "queue: save");
  return {};
}

}  // namespace tolvo::queue
