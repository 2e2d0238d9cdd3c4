#include "internal/httpapi/answers.hpp"

#include <charconv>
#include <cmath>

#include "internal/daemon/daemon.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_quoted(std::string& out, std::string_view s, Escape esc) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\';
      if (esc == Escape::Html && (b == '<' || b == '>' || b == '&')) safe = false;
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    char32_t cp = 0;
    size_t n = str::decode_utf8(s, i, cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[cp & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

// A float as the common encoders write it: shortest digits, fixed notation for
// 1e-6 <= |f| < 1e21, otherwise exponent notation with e-7 rather than e-07.
void append_float(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  double a = std::fabs(f);
  if (neg) out += '-';
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int e = std::abs(exp);
    if (e < 10 && exp >= 0) out += '0';  // e+05; negative exponents lose the leading zero
    out += std::to_string(e);
    return;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

template <class J>
void append_value(std::string& out, const J& v, Escape esc) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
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
      append_quoted(out, v.template get_ref<const std::string&>(), esc);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e, esc);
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
        append_quoted(out, it.key(), esc);
        out += ':';
        append_value(out, it.value(), esc);
      }
      out += '}';
      break;
    }
  }
}

template <class J>
void write_json_impl(net::ResponseWriter& w, int status, const J& body) {
  std::string text;
  append_value(text, body, Escape::Plain);
  text += '\n';
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  w.write(text);
}

}  // namespace

std::string json_text(const nlohmann::json& v, Escape esc) {
  std::string out;
  append_value(out, v, esc);
  return out;
}

std::string json_text(const nlohmann::ordered_json& v, Escape esc) {
  std::string out;
  append_value(out, v, esc);
  return out;
}

std::string json_quote(std::string_view s, Escape esc) {
  std::string out;
  append_quoted(out, s, esc);
  return out;
}

void Capture::write_header(int status) {
  if (wrote) return;
  sent_status = status;
  wrote = true;
  inner_.write_header(status);
}

bool Capture::write(std::string_view data) {
  if (!wrote) {
    sent_status = 200;
    wrote = true;
    inner_.write_header(200);
  }
  return inner_.write(data);
}

void write_json(net::ResponseWriter& w, int status, const nlohmann::json& body) { write_json_impl(w, status, body); }

void write_json(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
  write_json_impl(w, status, body);
}

namespace {

// The note's holder on the request: the value a request carries is const, the note is not.
struct NoteSlot {
  std::shared_ptr<CallNote> note;
};

}  // namespace

std::shared_ptr<CallNote> attach_note(net::Request& r) {
  auto note = std::make_shared<CallNote>();
  r.set_value<NoteSlot>(std::make_shared<const NoteSlot>(NoteSlot{note}));
  return note;
}

CallNote* call_note(const net::Request& r) {
  auto slot = r.get_value<NoteSlot>();
  return slot ? slot->note.get() : nullptr;
}

void write_err(net::ResponseWriter& w, const net::Request& r, int status, std::string_view code,
               std::string_view message) {
  if (CallNote* n = call_note(r)) n->code = std::string(code);
  nlohmann::ordered_json body;
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  write_json(w, status, body);
}

void write_daemon(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  const daemon::Failure* f = err.detail<daemon::Failure>();
  if (f == nullptr) {
    write_err(w, r, 502, "daemon", "daemon error");
    return;
  }
  std::string message = f->text.empty() ? "daemon error" : f->text;
  if (f->code == "timeout") {
    write_err(w, r, 504, "timeout", message);
  } else if (f->code == "pelk_quit" || f->code == "daemon_unreachable") {
    write_err(w, r, 503, f->code, message);
  } else {
    write_err(w, r, 502, "daemon", message);
  }
}

void write_ended(net::ResponseWriter& w, const net::Request& r) {
  w.header().set("X-Pelk-Error", "access_ended");
  write_err(w, r, 401, "access_ended", "Your access to this computer ended.");
}

void not_found(net::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(404);
  w.write("404 page not found\n");
}

}  // namespace tolvo::httpapi
