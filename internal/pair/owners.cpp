// The owners book: since when each owner device has been one, so the others hear of new ones.
#include <algorithm>
#include <set>

#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"
#include "lib/log/log.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

namespace {

bool rfc3339_ok(std::string_view t) { return timefmt::parse_rfc3339_wide(t).has_value(); }

bool parse_book(const std::string& bytes, OwnerBook& book) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  auto it = j.find("owners");
  if (it == j.end() || !it->is_object()) return false;
  for (const auto& [id, at] : it->items()) {
    if (!at.is_string()) return false;
  }
  for (const auto& [id, at] : it->items()) {
    const auto& t = at.get_ref<const std::string&>();
    if (!id.empty() && rfc3339_ok(t)) book.since[id] = t;
  }
  return true;
}

// True when the book was taken from the file; a damaged one is set aside before the seeded book
// is written in its place.
bool read_book(OwnerBook& book) {
  if (book.path.empty()) return false;
  auto use = [&](const std::string& bytes) { return parse_book(bytes, book); };
  return files::open_stored(book.path, *log::default_logger(), "phones", use) == files::Found::Usable;
}

std::string created_at(const Device& d) {
  if (rfc3339_ok(d.created)) return d.created;
  return timefmt::rfc3339(timefmt::WideTime{});
}

// The time of the nearest record in the chain this device replaced that the book knows.
std::optional<std::string> inherited(const OwnerBook& book, const std::vector<Device>& rows, const Device& d) {
  std::set<std::string> seen{d.id};
  std::string cur = d.replaces;
  while (!cur.empty() && !seen.contains(cur)) {
    if (auto it = book.since.find(cur); it != book.since.end()) return it->second;
    seen.insert(cur);
    std::string next;
    for (const Device& r : rows) {
      if (r.id == cur && !r.trusted) next = r.replaces;
    }
    cur = next;
  }
  return std::nullopt;
}

}  // namespace

Status PairFiles::save_owners_locked() {
  OwnerBook& b = *owners_;
  if (!b.dirty) return {};
  if (b.path.empty()) {
    b.dirty = false;
    return {};
  }
  Json owners = Json::object();
  for (const auto& [id, at] : b.since) owners[id] = at;
  TRY_STATUS(write_secret(b.path, must_json(Json{{"owners", std::move(owners)}})));
  b.dirty = false;
  return {};
}

Status DeviceStore::watch_owners() {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  OwnerBook book;
  if (!f_.dev_path_.empty()) book.path = f_.dev_path_.parent_path() / "owners.json";
  if (!read_book(book)) {
    for (const Device& d : f_.devices_) {
      if (d.role == "owner") book.since[d.id] = created_at(d);
    }
    book.dirty = true;
  }
  f_.owners_ = std::move(book);
  return f_.save_owners_locked();
}

std::vector<Device> DeviceStore::new_owners() {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  std::vector<Device> out;
  if (!f_.owners_) return out;
  OwnerBook& b = *f_.owners_;
  std::string now = device_time(f_.now_());
  std::set<std::string> current;
  for (const Device& d : f_.devices_) {
    if (d.role != "owner") continue;
    current.insert(d.id);
    if (b.since.contains(d.id)) continue;
    b.dirty = true;
    if (auto t = inherited(b, f_.devices_, d)) {
      b.since[d.id] = *t;
    } else {
      b.since[d.id] = now;
      out.push_back(public_row(d));
    }
  }
  std::erase_if(b.since, [&](const auto& e) {
    if (current.contains(e.first)) return false;
    b.dirty = true;
    return true;
  });
  std::ignore = f_.save_owners_locked();  // the book stays dirty; the next check saves again
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& c) { return a.id < c.id; });
  return out;
}

std::map<std::string, std::string> DeviceStore::owner_since() const {
  std::lock_guard lock(f_.mu_);
  std::map<std::string, std::string> out;
  if (!f_.owners_) return out;
  for (const Device& d : f_.devices_) {
    if (d.role != "owner") continue;
    if (auto it = f_.owners_->since.find(d.id); it != f_.owners_->since.end()) out[d.id] = it->second;
  }
  return out;
}

std::vector<Push> PushStore::other_owner_pushes(std::string_view id) const {
  std::lock_guard lock(f_.mu_);
  std::vector<Push> out;
  for (const Device& d : f_.devices_) {
    if (d.role == "owner" && d.id != id && !d.push_token.empty()) out.push_back(device_push(d));
  }
  return out;
}

std::vector<Push> PushStore::owner_pushes() const {
  std::lock_guard lock(f_.mu_);
  std::vector<Push> out;
  for (const Device& d : f_.devices_) {
    if (d.role == "owner" && !d.push_token.empty()) out.push_back(device_push(d));
  }
  return out;
}

void PairFiles::carry_locked(const Device& gone, const Device& now) {
  if (!owners_ || gone.id.empty()) return;
  auto it = owners_->since.find(gone.id);
  if (it == owners_->since.end()) return;
  std::string at = it->second;
  owners_->since.erase(it);
  if (now.role == "owner") owners_->since[now.id] = at;
  owners_->dirty = true;
  std::ignore = save_owners_locked();  // the next check saves again
}

}  // namespace tolvo::pair
