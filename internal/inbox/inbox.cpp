#include "internal/inbox/inbox.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "lib/base/time.hpp"
#include "lib/files/files.hpp"
#include "lib/json/keyed.hpp"

namespace tolvo::inbox {

namespace {

using nlohmann::ordered_json;

// An empty or unparsable text is no time.
std::optional<Time> time_of(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto t = timefmt::parse_rfc3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// No time counts as long ago.
bool older_than(const std::string& stamp, Time now, std::chrono::hours age) {
  auto t = time_of(stamp);
  return !t || now - *t > age;
}

ordered_json entry_json(const Entry& e) {
  ordered_json j = ordered_json::object();
  if (e.pinned) j["pinned"] = true;
  if (!e.snooze_until.empty()) j["snoozeUntil"] = e.snooze_until;
  if (e.settled) j["settled"] = true;
  if (!e.settled_by.empty()) j["settledBy"] = e.settled_by;
  if (!e.read_at.empty()) j["readAt"] = e.read_at;
  if (!e.kept.empty()) j["kept"] = e.kept;
  if (!e.seen.empty()) j["seen"] = e.seen;
  if (!e.merged.empty()) j["merged"] = e.merged;
  return j;
}

Entry entry_from(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "entry is not an object", nullptr);
  Entry e;
  e.pinned = j.value("pinned", false);
  e.snooze_until = j.value("snoozeUntil", std::string());
  e.settled = j.value("settled", false);
  e.settled_by = j.value("settledBy", std::string());
  e.read_at = j.value("readAt", std::string());
  e.kept = j.value("kept", std::string());
  e.seen = j.value("seen", std::string());
  e.merged = j.value("merged", std::string());
  return e;
}

}  // namespace

bool Entry::unread(std::optional<Time> activity, bool running) const {
  auto read = time_of(read_at);
  if (!read) return !running && activity.has_value();
  return activity && *activity > *read;
}

namespace {

// False, and out untouched, when the file is damaged.
bool parse(const std::string& data, std::map<std::string, Entry>& out) {
  return json::parse_keyed(data, "entries", entry_from, out);
}

}  // namespace

std::shared_ptr<Store> Store::open(const std::filesystem::path& dir, log::Logger& log) {
  std::shared_ptr<Store> s(new Store(dir / "inbox.json"));
  // Whatever it finds there, the store opens.
  files::open_stored(s->path_, log, "inbox", [&](const std::string& data) { return parse(data, s->entries_); });
  return s;
}

std::string Store::stamp(Time t) const { return timefmt::rfc3339_seconds(t); }

Result<Entry> Store::apply(const std::string& id, const Patch& p) {
  if (p.snooze_until && !p.snooze_until->empty() && !timefmt::parse_rfc3339(*p.snooze_until)) {
    return fail(ErrBadTime);
  }
  std::lock_guard lock(mu_);
  Entry e = entries_.count(id) ? entries_[id] : Entry{};
  const std::string now = stamp(clock());
  if (p.pin) e.pinned = *p.pin;
  if (p.snooze_until) e.snooze_until = *p.snooze_until;
  if (p.settle) {
    e.settled = *p.settle;
    if (*p.settle) {
      e.settled_by = "you";
      e.kept.clear();
    } else {
      e.settled_by.clear();
      e.kept = now;
    }
  }
  if (p.read) e.read_at = now;
  if (p.unread) e.read_at.clear();
  e.seen = now;
  entries_[id] = e;
  TRY_STATUS(save_locked());
  return e;
}

std::pair<Entry, bool> Store::settle_auto(const std::string& id) {
  std::lock_guard lock(mu_);
  Entry e = entries_.count(id) ? entries_[id] : Entry{};
  if (e.settled || e.pinned || !e.kept.empty() || !e.merged.empty()) return {e, false};
  const std::string now = stamp(clock());
  e.settled = true;
  e.settled_by = "auto";
  e.merged = now;
  e.seen = now;
  entries_[id] = e;
  // The settling holds in memory; the next save writes it.
  std::ignore = save_locked();
  return {e, true};
}

std::vector<std::string> Store::sweep(const std::vector<Session>& listed) {
  const Time now = clock();
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::set<std::string> seen_ids;
  bool dirty = false;
  for (const Session& s : listed) {
    seen_ids.insert(s.id);
    auto found = entries_.find(s.id);
    const bool had = found != entries_.end();
    const Entry old = had ? found->second : Entry{};
    Entry e = old;
    auto kept = time_of(e.kept);
    if (e.settled && e.settled_by == "auto") {
      auto seen = time_of(e.seen);
      if ((s.running && e.merged.empty()) || (s.activity && (!seen || *s.activity > *seen))) {
        e.settled = false;
        e.settled_by.clear();
      }
    } else if (!e.settled && !e.pinned && !s.running && s.activity && now - *s.activity >= kIdleSettle && !kept) {
      e.settled = true;
      e.settled_by = "auto";
    } else if (kept && s.activity && *s.activity > *kept) {
      e.kept.clear();
    }
    if (!had && e == Entry{}) continue;
    if (e != old || older_than(e.seen, now, kSeenRefresh)) e.seen = stamp(now);
    entries_[s.id] = e;
    if (e.settled != old.settled || e.settled_by != old.settled_by) out.push_back(s.id);
    if (e != old) dirty = true;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!seen_ids.count(it->first) && older_than(it->second.seen, now, kForget)) {
      it = entries_.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  // The sweep's changes hold in memory; the next save writes them.
  if (dirty) std::ignore = save_locked();
  return out;
}

Status Store::save_locked() {
  TRY_WRAP(files::make_dirs(path_.parent_path()), "inbox: save");
  ordered_json entries = ordered_json::object();
  for (const auto& [id, e] : entries_) entries[id] = entry_json(e);
  ordered_json doc;
  doc["entries"] = std::move(entries);
  TRY_WRAP(files::write_atomic_fixed_tmp(path_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
           "inbox: save");
  return {};
}

}  // namespace tolvo::inbox
