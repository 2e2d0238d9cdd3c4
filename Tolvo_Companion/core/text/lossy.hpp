#pragma once
// The lenient list readers every companion decoder stands on, over lib/json's getters: one bad
// row of a list or one bad optional field never makes a whole answer unreadable.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

// The plain readers are the tree's one getter family.
using ::tolvo::json::loose;
using ::tolvo::json::read_value;
using ::tolvo::json::required_key;
using ::tolvo::json::strict_key;

// A JSON array read element by element; an element that its reader refuses is stepped over, so
// `items` holds the readable ones in the order they came.
template <class T>
struct Lossy {
  std::vector<T> items;

  // read: (const nlohmann::json&) -> Result<T>. Fails only when v is not an array.
  template <class Read>
  static Result<Lossy> read(const nlohmann::json& v, Read&& read) {
    if (!v.is_array()) return fail("text: not a list");
    Lossy out;
    out.items.reserve(v.size());
    for (const auto& e : v) {
      auto r = read(e);
      if (r) out.items.push_back(std::move(*r));
    }
    return out;
  }
  static Result<Lossy> read(const nlohmann::json& v) { return read(v, read_value<T>); }

  bool operator==(const Lossy&) const = default;
};

// The items of key's list in obj, or none when the key is absent or holds no list.
template <class T, class Read>
std::vector<T> lossy_items(const nlohmann::json& obj, std::string_view key, Read&& read) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto r = Lossy<T>::read(*it, std::forward<Read>(read));
  return r ? std::move(r->items) : std::vector<T>{};
}
template <class T>
std::vector<T> lossy_items(const nlohmann::json& obj, std::string_view key) {
  return lossy_items<T>(obj, key, read_value<T>);
}

}  // namespace tolvo::companion
