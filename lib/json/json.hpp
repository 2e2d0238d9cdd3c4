#pragma once
// Compact JSON text, written the one way every answer, file and report of the bridge writes it.
#include <climits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The getters of decoded members live beside the writer; most readers of JSON want both.
#include "lib/json/read.hpp"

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

}  // namespace tolvo::json
