#include "internal/httpapi/body.hpp"

#include <algorithm>
#include <sstream>

namespace tolvo::httpapi {

namespace {

constexpr size_t kAcpBodyMax = 8192;

}  // namespace

std::optional<nlohmann::json> first_object(net::Request& r, size_t limit) {
  std::string buf;
  while (buf.size() < limit) {
    auto n = r.body.read(buf, limit - buf.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
  }
  std::istringstream in(buf);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> read_acp_body(net::Request& r, std::initializer_list<const char*> keys) {
  auto raw = r.body.read_all(kAcpBodyMax);
  if (!raw || raw->empty()) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* want) { return k == want; })) return std::nullopt;
    if (!v.is_string() && !v.is_null()) return std::nullopt;
  }
  return j;
}

}  // namespace tolvo::httpapi
