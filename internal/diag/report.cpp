// The report record: its JSON form, its signature and the text helpers that make reports of
// the same problem compare equal.
#include <sys/utsname.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::diag {

using nlohmann::json;

namespace detail {

// ---- UTF-8 ----

char32_t decode(std::string_view s, size_t i, size_t& width) {
  char32_t cp;
  width = str::decode_utf8(s, i, cp);
  if (width != 0) return cp;
  width = 1;
  return 0xFFFD;
}

bool lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t w;
    if (!is_space(decode(s, b, w))) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && e - p < 4) --p;
    size_t w;
    char32_t cp = decode(s, p, w);
    if (p + w != e) {  // not one whole sequence: the last byte stands alone
      p = e - 1;
      cp = 0xFFFD;
    }
    if (!is_space(cp)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// ---- text helpers ----

std::string_view cut(std::string_view s, size_t max) { return str::cut_utf8(s, max); }

std::string normalize(std::string_view s, size_t max) {
  static const RE2 hex("0x[0-9a-fA-F]+");
  static const RE2 digits("[0-9]+");
  std::string t(s);
  RE2::GlobalReplace(&t, hex, "0x#");
  RE2::GlobalReplace(&t, digits, "#");
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t w;
    char32_t cp = decode(t, i, w);
    if (is_space(cp)) {
      i += w;
      continue;
    }
    size_t start = i;
    while (i < t.size()) {
      cp = decode(t, i, w);
      if (is_space(cp)) break;
      i += w;
    }
    if (!out.empty()) out += ' ';
    out.append(t, start, i - start);
  }
  return std::string(cut(out, max));
}

std::string keep_end(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t start = s.size() - max;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  std::string_view t = s.substr(start);
  auto nl = t.find('\n');
  if (nl != std::string_view::npos && nl + 1 < t.size()) t = t.substr(nl + 1);
  return std::string(t);
}

Report finish(Report r, std::string_view exception, const Info& info, int64_t at) {
  // Numbered anonymous functions differ between builds; so do the numbers of C++ lambdas.
  static const RE2 numbered(R"(\.(func|gowrap)\d+(?:\.\d+)*)");
  static const RE2 lambda(R"(\{lambda\(([^{}]*)\)#\d+\})");
  r.v = 1;
  r.source = "bridge";
  r.count = 1;
  r.at = at;
  r.version = info.version;
  r.os = info.os;
  r.device = info.device;
  std::vector<std::string> names;
  names.reserve(r.frames.size());
  for (const auto& f : r.frames) {
    std::string n = f.name;
    RE2::GlobalReplace(&n, numbered, R"(.\1)");
    RE2::GlobalReplace(&n, lambda, R"({lambda(\1)})");
    names.push_back(std::move(n));
  }
  r.signature = signature(r.kind, exception, names);
  return r;
}

#if defined(__APPLE__)
namespace {
std::string sysctl_text(const char* name) {
  size_t n = 0;
  if (sysctlbyname(name, nullptr, &n, nullptr, 0) != 0 || n == 0) return {};
  std::string v(n, '\0');
  if (sysctlbyname(name, v.data(), &n, nullptr, 0) != 0) return {};
  v.resize(std::min(n, v.size()));
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return std::string(str::trim(v));
}
}  // namespace

std::pair<std::string, std::string> system_facts() {
  std::string version = sysctl_text("kern.osproductversion");
  if (version.empty()) return {"", ""};
  return {"macOS " + version, sysctl_text("hw.model")};
}
#else
std::pair<std::string, std::string> system_facts() {
  // The distribution's own name and version; the kernel's when there is none.
  std::string os;
  std::ifstream in("/etc/os-release");
  std::string line, name, version;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string val(str::trim(std::string_view(line).substr(eq + 1)));
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
      val = val.substr(1, val.size() - 2);
    if (key == "NAME") name = val;
    if (key == "VERSION_ID") version = val;
  }
  if (!name.empty()) os = version.empty() ? name : name + " " + version;
  struct utsname u{};
  if (os.empty() && uname(&u) == 0) {
    std::string sys(str::trim(u.sysname)), rel(str::trim(u.release));
    if (!sys.empty()) os = rel.empty() ? sys : sys + " " + rel;
  }
  // No portable machine model here; the architecture alone describes the device.
  return {std::string(str::trim(os)), ""};
}
#endif

// The operating system's and the processor's short names, as reports of every platform use them.
std::string_view os_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

std::string arch_name() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u{};
  if (uname(&u) == 0 && u.machine[0]) return std::string(str::trim(u.machine));
  return "unknown";
#endif
}

// ---- JSON ----

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char hexd[] = "0123456789abcdef";
  auto u = [&](unsigned cp) {
    out += "\\u";
    out += hexd[(cp >> 12) & 0xF];
    out += hexd[(cp >> 8) & 0xF];
    out += hexd[(cp >> 4) & 0xF];
    out += hexd[cp & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t cp = decode(s, i, w);
    if (cp == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      u(0xFFFD);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029: u(unsigned(cp)); break;
      default:
        if (cp < 0x20) u(unsigned(cp));
        else out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
}

namespace {

// Numbers as a double, in the shortest text that reads back as the same value: plain digits
// between 1e-6 and 1e21, exponent form outside.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as d, and the decimal exponent of the first one.
  std::string t = fmt::format("{}", d);
  bool neg = t[0] == '-';
  if (neg) t.erase(0, 1);
  int exp10 = 0;
  if (auto p = t.find_first_of("eE"); p != std::string::npos) {
    exp10 = std::stoi(t.substr(p + 1));
    t.resize(p);
  }
  auto dot = t.find('.');
  std::string ip = dot == std::string::npos ? t : t.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : t.substr(dot + 1);
  std::string digits = ip + fp;
  int point = int(ip.size()) + exp10;  // digits before the decimal point
  size_t lz = digits.find_first_not_of('0');
  digits.erase(0, lz);
  point -= int(lz);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = point - 1;
  double a = std::fabs(d);
  if (neg) out += '-';
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (point <= 0) {
    out += "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits + std::string(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
}

}  // namespace

bool write_json_value(std::string& out, const json& v, int max_depth) {
  if (max_depth < 0) return false;
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::value_t::number_float: write_double(out, v.get<double>()); break;
    case json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!write_json_value(out, e, max_depth - 1)) return false;
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, it.key());
        out += ':';
        if (!write_json_value(out, it.value(), max_depth - 1)) return false;
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
  return true;
}

}  // namespace detail

using detail::write_json_string;

std::string to_json(const Report& r) {
  std::string out;
  out.reserve(256 + r.reason.size() + r.stack.size() + r.frames.size() * 64);
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out += ',';
    write_json_string(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    key(k);
    write_json_string(out, v);
  };
  out += '{';
  key("v");
  out += std::to_string(r.v);
  text("source", r.source, false);
  text("kind", r.kind, false);
  text("signature", r.signature, false);
  text("version", r.version, false);
  text("build", r.build, true);
  text("os", r.os, true);
  text("device", r.device, true);
  if (r.exception) {
    const auto& e = *r.exception;
    key("exception");
    size_t mark = out.size();
    out += '{';
    auto num = [&](std::string_view k, const std::optional<int64_t>& n) {
      if (!n) return;
      if (out.size() > mark + 1) out += ',';
      write_json_string(out, k);
      out += ':';
      out += std::to_string(*n);
    };
    num("type", e.type);
    num("code", e.code);
    num("signal", e.signal);
    if (!e.name.empty()) {
      if (out.size() > mark + 1) out += ',';
      write_json_string(out, "name");
      out += ':';
      write_json_string(out, e.name);
    }
    out += '}';
  }
  text("reason", r.reason, true);
  text("agent", r.agent, true);
  text("tail", r.tail, true);
  if (!r.frames.empty()) {
    key("frames");
    out += '[';
    for (size_t i = 0; i < r.frames.size(); ++i) {
      const auto& f = r.frames[i];
      if (i) out += ',';
      size_t mark = out.size();
      out += '{';
      auto field = [&](std::string_view k) {
        if (out.size() > mark + 1) out += ',';
        write_json_string(out, k);
        out += ':';
      };
      if (!f.binary.empty()) {
        field("binary");
        write_json_string(out, f.binary);
      }
      if (!f.name.empty()) {
        field("name");
        write_json_string(out, f.name);
      }
      if (f.offset != 0) {
        field("offset");
        out += std::to_string(f.offset);
      }
      if (!f.file.empty()) {
        field("file");
        write_json_string(out, f.file);
      }
      out += '}';
    }
    out += ']';
  }
  if (!r.stack.empty()) {
    key("stack");
    out += r.stack;
  }
  key("count");
  out += std::to_string(r.count);
  key("at");
  out += std::to_string(r.at);
  out += '}';
  return out;
}

namespace {

struct Bad {};

std::string get_text(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw Bad{};
  return it->get<std::string>();
}

std::optional<int64_t> get_int(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) throw Bad{};
    return int64_t(u);
  }
  // A fraction or an exponent is no integer, even when its value is whole.
  throw Bad{};
}

// Reads the first JSON value of text; what follows it is not read.
Result<json> parse_first(std::string_view text) {
  json j;
  nlohmann::detail::json_sax_dom_parser<json> sax(j, false);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored()) return fail("diag: bad json");
  return j;
}

}  // namespace

Result<Report> parse_report(std::string_view text) {
  auto parsed = parse_first(text);
  if (!parsed) return fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return fail("diag: a report is a JSON object");
  try {
    Report r;
    r.v = get_int(j, "v").value_or(0);
    r.source = get_text(j, "source");
    r.kind = get_text(j, "kind");
    r.signature = get_text(j, "signature");
    r.version = get_text(j, "version");
    r.build = get_text(j, "build");
    r.os = get_text(j, "os");
    r.device = get_text(j, "device");
    if (auto it = j.find("exception"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw Bad{};
      Exception e;
      e.type = get_int(*it, "type");
      e.code = get_int(*it, "code");
      e.signal = get_int(*it, "signal");
      e.name = get_text(*it, "name");
      r.exception = e;
    }
    r.reason = get_text(j, "reason");
    r.agent = get_text(j, "agent");
    r.tail = get_text(j, "tail");
    if (auto it = j.find("frames"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw Bad{};
      for (const auto& fj : *it) {
        if (fj.is_null()) {
          r.frames.emplace_back();
          continue;
        }
        if (!fj.is_object()) throw Bad{};
        Frame f;
        f.binary = get_text(fj, "binary");
        f.name = get_text(fj, "name");
        f.offset = get_int(fj, "offset").value_or(0);
        f.file = get_text(fj, "file");
        r.frames.push_back(std::move(f));
      }
    }
    if (auto it = j.find("stack"); it != j.end() && !it->is_null()) {
      std::string s;
      if (!detail::write_json_value(s, *it)) throw Bad{};
      r.stack = std::move(s);
    }
    r.count = get_int(j, "count").value_or(0);
    r.at = get_int(j, "at").value_or(0);
    return r;
  } catch (const Bad&) {
    return fail("diag: a report field has the wrong type");
  } catch (const std::exception& e) {
    return failf("diag: read report: {}", e.what());
  }
}

std::string signature(std::string_view kind, std::string_view exception, const std::vector<std::string>& frames) {
  std::string data;
  data.reserve(kind.size() + exception.size() + 1 + frames.size() * 48);
  data.append(kind);
  data += '\n';
  data.append(exception);
  for (size_t i = 0; i < frames.size() && i < 8; ++i) {
    data += frames[i];
    data += '\n';
  }
  return crypto::sha256_hex(data);
}

Info describe(std::string_view version) {
  Info info;
  info.version = std::string(version);
  info.os = std::string(detail::os_name());
  std::string arch = detail::arch_name();
  info.device = arch;
  auto [os, model] = detail::system_facts();
  if (!os.empty()) {
    info.os = os;
    if (!model.empty()) info.device = model + " " + arch;
  }
  info.os = std::string(detail::cut(info.os, 64));
  info.device = std::string(detail::cut(info.device, 64));
  return info;
}

}  // namespace tolvo::diag
