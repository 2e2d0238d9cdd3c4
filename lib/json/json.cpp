#include "lib/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/base/strings.hpp"

namespace tolvo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

template <class J>
bool append_any(std::string& out, const J& v, Style style, int depth) {
  if (depth < 0) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_float(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const std::string&>(), style);
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!append_any(out, e, style, depth - 1)) return false;
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, it.key(), style);
        out += ':';
        if (!append_any(out, it.value(), style, depth - 1)) return false;
      }
      out += '}';
      break;
    }
  }
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s, Style style) {
  out += '"';
  size_t start = 0;  // the start of the run not yet copied
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\';
      if (style.escape == Escape::Html && (b == '<' || b == '>' || b == '&')) safe = false;
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (style.short_escapes) out += "\\b";
          else append_u(out, b);
          break;
        case '\f':
          if (style.short_escapes) out += "\\f";
          else append_u(out, b);
          break;
        default: append_u(out, b);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = str::decode_utf8(s, i, cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      append_u(out, 0xFFFD);
      start = ++i;
      continue;
    }
    // Valid JSON, but they end lines in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      append_u(out, unsigned(cp));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string quote(std::string_view s, Style style) {
  std::string out;
  append_quoted(out, s, style);
  return out;
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as d, and the decimal exponent of the first one.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  double a = std::fabs(d);
  if (neg) out += '-';
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, size_t(point));
    out += '.';
    out.append(digits, size_t(point));
  }
}

bool append_value(std::string& out, const nlohmann::json& v, Style style, int max_depth) {
  return append_any(out, v, style, max_depth);
}

bool append_value(std::string& out, const nlohmann::ordered_json& v, Style style, int max_depth) {
  return append_any(out, v, style, max_depth);
}

std::string text(const nlohmann::json& v, Style style) {
  std::string out;
  append_value(out, v, style);
  return out;
}

std::string text(const nlohmann::ordered_json& v, Style style) {
  std::string out;
  append_value(out, v, style);
  return out;
}

}  // namespace tolvo::json
