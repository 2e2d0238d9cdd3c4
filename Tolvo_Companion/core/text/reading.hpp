#pragma once
// The lenient key reads the records share, on the companion's one lenient reader and
// its one date-time parser.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {

// A text key; absent, null or of another type gives "".
std::string text(const nlohmann::json& j, const char* key);
// An array of texts; absent, or one element that is no text, gives the empty list.
std::vector<std::string> texts(const nlohmann::json& j, const char* key);
// A date-time text; absent or unreadable gives nothing.
std::optional<Time> date(const nlohmann::json& j, const char* key);

// The list under key of an answer object, read leniently: nothing when the answer is no object
// or the key holds no list; a missing or null key gives the empty list.
template <class T, class Read>
std::optional<std::vector<T>> lossy_answer(const nlohmann::json& j, const char* key, Read&& read) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::vector<T>{};
  auto l = Lossy<T>::read(*it, std::forward<Read>(read));
  if (!l) return std::nullopt;
  return std::move(l->items);
}
template <class T, class Read>
std::optional<std::vector<T>> lossy_answer(std::string_view data, const char* key, Read&& read) {
  return lossy_answer<T>(nlohmann::json::parse(data, nullptr, false), key, std::forward<Read>(read));
}

}  // namespace tolvo::companion
