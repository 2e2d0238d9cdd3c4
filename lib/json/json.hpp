#pragma once
// Compact JSON text, written the one way every answer, file and report of the bridge writes it.
#include <climits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::json {

// How texts are escaped. Plain leaves <, > and & as they are; Html writes them as \u003c,
// \u003e and \u0026. Both escape U+2028 and U+2029 and turn invalid UTF-8 into \ufffd.
enum class Escape { Plain, Html };

struct Style {
  Escape escape = Escape::Plain;
  // \b and \f as two-character escapes; false writes them as \u0008 and \u000c.
  bool short_escapes = true;
};

inline constexpr int kNoDepthLimit = INT_MAX;

// The reports' form: Html escaping, and \b and \f as \u escapes like other control characters.
inline constexpr Style kReportStyle{Escape::Html, false};

// One JSON string literal.
void append_quoted(std::string& out, std::string_view s, Style style = {});
std::string quote(std::string_view s, Style style = {});

// A double in the shortest text that reads back as the same value: plain digits for
// 1e-6 <= |d| < 1e21, else exponent form without padding ("1e-7", "1e+21"); "null" when it
// is not finite.
void append_float(std::string& out, double d);

// A value as compact text. nlohmann::json objects come out with their keys in ascending byte
// order; nlohmann::ordered_json objects keep their order (records in field order). False (and
// out unfinished) when the value nests deeper than max_depth.
bool append_value(std::string& out, const nlohmann::json& v, Style style = {}, int max_depth = kNoDepthLimit);
bool append_value(std::string& out, const nlohmann::ordered_json& v, Style style = {},
                  int max_depth = kNoDepthLimit);
std::string text(const nlohmann::json& v, Style style = {});
std::string text(const nlohmann::ordered_json& v, Style style = {});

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

// A string member, or "" when j is no object or the member is absent or of another type: for
// rows and frames read loosely, where a missing text and an empty one mean the same.
template <class J>
std::string string_or_empty(const J& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

}  // namespace tolvo::json
