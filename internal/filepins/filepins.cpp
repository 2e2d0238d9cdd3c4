#include "internal/filepins/filepins.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/time.hpp"
#include "lib/files/files.hpp"
#include "lib/json/keyed.hpp"

namespace tolvo::filepins {

namespace {

using nlohmann::ordered_json;

std::optional<std::vector<std::string>> list_from(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

std::optional<Entry> entry_from(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "entry is not an object", nullptr);
  Entry e;
  e.pinned = list_from(j, "pinned");
  e.hidden = list_from(j, "hidden");
  e.at = j.value("at", std::string());
  return e;
}

ordered_json entry_json(const Entry& e) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? ordered_json(*l) : ordered_json(nullptr);
  };
  return {{"pinned", list(e.pinned)}, {"hidden", list(e.hidden)}, {"at", e.at}};
}

void without(std::vector<std::string>& list, const std::string& path) { std::erase(list, path); }

void add_last(std::vector<std::string>& list, const std::string& path) {
  without(list, path);
  list.push_back(path);
  if (list.size() > kPathsCap) list.erase(list.begin(), list.end() - kPathsCap);
}

bool holds(const std::optional<std::vector<std::string>>& l, const std::string& path) {
  return l && std::find(l->begin(), l->end(), path) != l->end();
}

}  // namespace

std::shared_ptr<Store> Store::open(const std::filesystem::path& dir, log::Logger& log) {
  std::shared_ptr<Store> s(new Store(dir / "pins.json"));
  files::open_stored(s->path_, log, "filepins", [&](const std::string& data) {
    std::map<std::string, std::optional<Entry>> read;
    if (!json::parse_keyed(data, "sessions", entry_from, read)) return false;
    for (auto& [id, e] : read) {
      if (e) s->sessions_.emplace(id, std::move(*e));
    }
    return true;
  });
  return s;
}

Entry Store::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? Entry{} : it->second;
}

std::pair<bool, bool> Store::state(const std::string& id, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {false, false};
  return {holds(it->second.pinned, path), holds(it->second.hidden, path)};
}

Status Store::set(const std::string& id, const std::string& path, bool pin) {
  std::lock_guard lock(mu_);
  Entry& e = sessions_[id];
  if (!e.pinned) e.pinned.emplace();
  if (!e.hidden) e.hidden.emplace();
  without(pin ? *e.hidden : *e.pinned, path);
  add_last(pin ? *e.pinned : *e.hidden, path);
  e.at = timefmt::rfc3339_seconds(clock());
  trim();
  return save();
}

void Store::trim() {
  while (sessions_.size() > kSessionsCap) {
    auto oldest = sessions_.end();
    timefmt::WideTime least;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // No time, or one that does not parse, is the earliest; the map walks ids in order, so
      // the first of equal times has the smaller id.
      timefmt::WideTime t = timefmt::parse_rfc3339_wide(it->second.at).value_or(timefmt::WideTime{});
      if (oldest == sessions_.end() || t < least) {
        oldest = it;
        least = t;
      }
    }
    sessions_.erase(oldest);
  }
}

Status Store::save() {
  ordered_json all = ordered_json::object();
  for (const auto& [id, e] : sessions_) all[id] = entry_json(e);
  ordered_json doc{{"sessions", all}};
  TRY_WRAP(files::write_atomic(path_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
           "filepins: save");
  return {};
}

}  // namespace tolvo::filepins
