// The report record: its JSON form, its signature and the text helpers that make reports of
// the same problem compare equal.
#include <sys/utsname.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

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

}  // namespace detail

std::string to_json(const Report& r, Form form) {
  nlohmann::ordered_json o;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  o["v"] = r.v;
  o["source"] = r.source;
  o["kind"] = r.kind;
  o["signature"] = r.signature;
  o["version"] = r.version;
  text("build", r.build);
  text("os", r.os);
  text("device", r.device);
  if (r.exception) {
    const auto& e = *r.exception;
    auto& x = o["exception"] = nlohmann::ordered_json::object();
    if (e.type) x["type"] = *e.type;
    if (e.code) x["code"] = *e.code;
    if (e.signal) x["signal"] = *e.signal;
    if (!e.name.empty()) x["name"] = e.name;
  }
  text("reason", r.reason);
  text("agent", r.agent);
  text("tail", r.tail);
  if (!r.frames.empty() || form == Form::companion) {
    auto& frames = o["frames"] = nlohmann::ordered_json::array();
    for (const auto& f : r.frames) {
      auto fo = nlohmann::ordered_json::object();
      if (!f.binary.empty()) fo["binary"] = f.binary;
      if (!f.name.empty()) fo["name"] = f.name;
      if (f.offset != 0) fo["offset"] = f.offset;
      if (!f.file.empty()) fo["file"] = f.file;
      frames.push_back(std::move(fo));
    }
  }
  if (!r.stack.empty()) {
    // The stack was written by this package in its compact form, so reading it back and
    // writing it again gives the same text. One that is no JSON is left out, not embedded.
    auto tree = nlohmann::ordered_json::parse(r.stack, nullptr, false);
    if (!tree.is_discarded()) o["stack"] = std::move(tree);
  }
  o["count"] = r.count;
  o["at"] = r.at;
  return tolvo::json::text(o, tolvo::json::kReportStyle);
}

namespace {

struct Bad {};

// Bad unwinds the whole record; the texts read as lib/json reads them.
std::string get_text(const json& o, const char* k) {
  auto s = tolvo::json::strict_text(o, k);
  if (!s) throw Bad{};
  return std::move(*s);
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

Result<Report> parse_report(std::string_view text, Form form) {
  const json j = TRY(parse_first(text));
  if (!j.is_object()) return fail("diag: a report is a JSON object");
  if (form == Form::companion) {
    static constexpr const char* kText[] = {"source", "kind", "signature", "version"};
    static constexpr const char* kInt[] = {"v", "count", "at"};
    for (const char* k : kText)
      if (auto it = j.find(k); it == j.end() || !it->is_string()) return fail("diag: a report key is missing");
    for (const char* k : kInt)
      if (auto it = j.find(k); it == j.end() || !it->is_number_integer()) return fail("diag: a report key is missing");
    if (auto it = j.find("frames"); it == j.end() || !it->is_array()) return fail("diag: a report key is missing");
  }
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
      if (!tolvo::json::append_value(s, *it, tolvo::json::kReportStyle, detail::kMaxTreeDepth)) throw Bad{};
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
