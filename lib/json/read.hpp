#pragma once
// Reading members of decoded JSON: one family of getters for every reader in the tree. Loose
// readers give nothing for a missing or odd member; strict readers fail on a member of the wrong
// type, so one odd field fails the record that holds it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::json {

// A plain JSON value as T, with no conversion between types: a text only from a string, a
// Boolean only from true or false, an integer from a number with no fraction that fits.
template <class T>
Result<T> read_value(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return fail("json: not a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return fail("json: not a boolean");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return v.get<T>();
    return fail("json: not a number");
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
    return fail("json: not an integer");
  }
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

// The strict readers: a key that is missing or null is absent (an optional key) or a failure (a
// required one); a value of another type is a failure either way.
template <class Read>
auto strict_key(const nlohmann::json& obj, std::string_view key, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const nlohmann::json&>::value_type;
  if (!obj.is_object()) return fail("json: not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto r = read(*it);
  if (!r) return fail("json: \"" + std::string(key) + "\" " + r.error().message());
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
  if (!r) return fail("json: \"" + std::string(key) + "\" is missing");
  return std::move(*r);
}
template <class T>
Result<T> required_key(const nlohmann::json& obj, std::string_view key) {
  return required_key(obj, key, read_value<T>);
}

// Members of a decoded record: absent and null leave the field as it is; any other type is a
// failure.
template <class J>
bool text_member(const J& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}
template <class J>
bool bool_member(const J& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->template get<bool>();
  return true;
}

// A text member read strictly: "" when absent or null (or j is no object), a failure naming the key
// when of another type. For records whose texts are optional but never of another type.
template <class J>
Result<std::string> strict_text(const J& j, std::string_view key) {
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail("json: \"" + std::string(key) + "\" not a string");
  return it->template get<std::string>();
}

// A string member, or "" when j is no object or the member is absent or of another type: for
// rows and frames read loosely, where a missing text and an empty one mean the same.
template <class J>
std::string string_or_empty(const J& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}
// The same for a value that is itself the text: "" unless v is a string.
template <class J>
std::string string_or_empty(const J& v) {
  return v.is_string() ? v.template get<std::string>() : std::string();
}

}  // namespace tolvo::json
