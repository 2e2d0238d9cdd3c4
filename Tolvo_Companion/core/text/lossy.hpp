#pragma once
// The two lenient readers every companion decoder stands on: one bad row of a list or one bad
// optional field never makes a whole answer unreadable.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::companion {

// A plain JSON value as T, with no conversion between types: a text only from a string, a
// Boolean only from true or false, an integer from a number with no fraction that fits.
template <class T>
Result<T> read_value(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return fail("text: not a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return fail("text: not a boolean");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return v.get<T>();
    return fail("text: not a number");
  } else {
    static_assert(std::is_integral_v<T>, "read_value reads texts, Booleans and numbers");
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= std::uint64_t(std::numeric_limits<T>::max())) return T(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (std::in_range<T>(i)) return T(i);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && d >= double(std::numeric_limits<T>::min()) &&
          d < std::ldexp(1.0, std::numeric_limits<T>::digits))
        return T(d);
    }
    return fail("text: not an integer");
  }
}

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

// One key of obj read with read, or nothing when obj is no object, the key is absent or null,
// or read refuses its value.
template <class Read>
auto loose(const nlohmann::json& obj, std::string_view key, Read&& read)
    -> std::optional<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  auto r = read(*it);
  if (!r) return std::nullopt;
  return std::move(*r);
}
template <class T>
std::optional<T> loose(const nlohmann::json& obj, std::string_view key) {
  return loose(obj, key, read_value<T>);
}

// The strict readers beside them, for records the companion acts on: a key that is missing or
// null is absent (an optional key) or a failure (a required one); a value of another type is a
// failure either way, so one odd field fails the record and the answer that holds it.
template <class Read>
auto strict_key(const nlohmann::json& obj, std::string_view key, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const nlohmann::json&>::value_type;
  if (!obj.is_object()) return fail("text: not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto r = read(*it);
  if (!r) return fail("text: \"" + std::string(key) + "\" " + r.error().message());
  return std::optional<T>(std::move(*r));
}
template <class T>
Result<std::optional<T>> strict_key(const nlohmann::json& obj, std::string_view key) {
  return strict_key(obj, key, read_value<T>);
}
template <class Read>
auto required_key(const nlohmann::json& obj, std::string_view key, Read&& read)
    -> Result<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> {
  auto r = TRY(strict_key(obj, key, std::forward<Read>(read)));
  if (!r) return fail("text: \"" + std::string(key) + "\" is missing");
  return std::move(*r);
}
template <class T>
Result<T> required_key(const nlohmann::json& obj, std::string_view key) {
  return required_key(obj, key, read_value<T>);
}

}  // namespace tolvo::companion
