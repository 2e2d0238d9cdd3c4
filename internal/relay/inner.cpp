// The inner frames: the JSON plaintext of every data frame on a channel.
#include <cstdint>

#include "internal/relay/agent_impl.hpp"
#include "lib/json/json.hpp"

namespace tolvo::relay {

namespace {

template <class T>
bool member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
    // Beyond the signed range a number would wrap: it counts as no number, which the
    // callers refuse like any other bad one.
    if (it->is_number_unsigned() && it->template get<uint64_t>() > uint64_t(INT64_MAX)) {
      out = 0;
      return true;
    }
  }
  out = it->template get<T>();
  return true;
}

}  // namespace

std::optional<Inner> decode_inner(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Inner f;
  if (!member(j, "t", f.t) || !member(j, "id", f.id) || !member(j, "m", f.m) || !member(j, "p", f.p) ||
      !member(j, "q", f.q) || !member(j, "b", f.b) || !member(j, "more", f.more) || !member(j, "s", f.s) ||
      !member(j, "e", f.e)) {
    return std::nullopt;
  }
  if (auto it = j.find("h"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      f.h[k] = v.get<std::string>();
    }
  }
  return f;
}

std::string encode_inner(const Inner& f) {
  nlohmann::ordered_json j;
  j["t"] = f.t;
  if (f.id != 0) j["id"] = f.id;
  if (!f.m.empty()) j["m"] = f.m;
  if (!f.p.empty()) j["p"] = f.p;
  if (!f.q.empty()) j["q"] = f.q;
  if (!f.h.empty()) j["h"] = f.h;
  if (!f.b.empty()) j["b"] = f.b;
  if (f.more) j["more"] = true;
  if (f.s != 0) j["s"] = f.s;
  if (!f.e.empty()) j["e"] = f.e;
  return json::text(j);
}

}  // namespace tolvo::relay
