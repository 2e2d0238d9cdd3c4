#include "internal/httpapi/body.hpp"

#include <algorithm>
#include <cstdint>

#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

Result<std::string> read_capped(net::Request& r, size_t max) {
  std::string out;
  for (;;) {
    size_t n = TRY(r.body.read(out, max + 1 - out.size(), SIZE_MAX));
    if (n == 0) return out;
    if (out.size() > max) return fail(net::ErrBodyTooLarge);
  }
}

namespace {

// At most max bytes of the body, read no further.
std::optional<std::string> read_head(net::Request& r, size_t max) {
  std::string buf;
  while (buf.size() < max) {
    auto n = r.body.read(buf, max - buf.size(), SIZE_MAX);
    if (!n) return std::nullopt;
    if (*n == 0) break;
  }
  return buf;
}

bool values_ok(const nlohmann::json& j, const BodyRules& rules) {
  for (const auto& [k, v] : j.items()) {
    if (rules.keys.size() != 0 &&
        std::none_of(rules.keys.begin(), rules.keys.end(), [&](const char* want) { return k == want; })) {
      return false;
    }
    if (rules.values == BodyRules::Values::TextOrNull && !v.is_string() && !v.is_null()) return false;
    if (rules.values == BodyRules::Values::NotNull && v.is_null()) return false;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> read_object(net::Request& r, const BodyRules& rules) {
  std::optional<std::string> raw;
  if (rules.first) {
    raw = read_head(r, rules.max);
  } else if (auto all = read_capped(r, rules.max)) {
    raw = std::move(*all);
  }
  if (!raw) return std::nullopt;
  if (rules.empty && str::trim(*raw).empty()) return nlohmann::json::object();
  // With first, a value that ends within the bytes read counts and the rest is ignored.
  nlohmann::json j;
  if (rules.first) {
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(j, false);
    if (!nlohmann::json::sax_parse(*raw, &dom, nlohmann::json::input_format_t::json, false) || dom.is_errored()) {
      return std::nullopt;
    }
  } else {
    j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
  }
  if (j.is_null() && rules.null) return nlohmann::json::object();
  if (!j.is_object() || !values_ok(j, rules)) return std::nullopt;
  return j;
}

}  // namespace tolvo::httpapi
