#pragma once
// Stored files that hold one object of records by id under a single member:
// {"<member>": {"<id>": {...}, ...}}.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::json {

// Reads such a file's text into out, each record through from. False, and out untouched, when the
// text is damaged (not JSON, not an object, or a record from throws); a missing or null member
// reads as no records.
template <class T, class From>
bool parse_keyed(const std::string& data, std::string_view member, From&& from, std::map<std::string, T>& out) {
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return false;
    std::map<std::string, T> read;
    if (auto it = j.find(member); it != j.end() && !it->is_null()) {
      for (const auto& [id, v] : it->items()) read[id] = from(v);
    }
    out = std::move(read);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The part every store of such a file shares: its path, and its records by id behind one
// lock. The store reads the file into entries_ when it opens and writes it on each change.
template <class T>
class KeyedStore {
 public:
  // The record of id; an empty one when there is none.
  T get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? T{} : it->second;
  }
  std::map<std::string, T> all() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  const std::filesystem::path& path() const { return path_; }

  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;

 protected:
  explicit KeyedStore(std::filesystem::path path) : path_(std::move(path)) {}
  ~KeyedStore() = default;

  std::filesystem::path path_;
  std::mutex mu_;
  std::map<std::string, T> entries_;
};

}  // namespace tolvo::json
