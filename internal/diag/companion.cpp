// The bridge's own gate for the reports the companion app hands over: only a well-formed
// companion report passes, with its texts redacted and clipped again and its tree pruned.
#include <set>

#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::diag {

using nlohmann::json;

namespace {

constexpr size_t kMaxBody = 49152;
constexpr int kMaxDepth = 512;

bool plain(std::string_view s) {
  static const RE2 re(R"(^[\w .,:;()+\-/\[\]#*<>?@$]*$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool uuid(std::string_view s) {
  static const RE2 re("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Texts everywhere in the tree are dropped except a binary's UUID and a short plain name.
std::optional<json> clean_tree(const json& v, int depth) {
  static const std::set<std::string, std::less<>> keys{
      "callStacks", "callStackPerThread", "threadAttributed", "callStackRootFrames", "binaryUUID",
      "binaryName", "offsetIntoBinaryTextSegment", "sampleCount", "subFrames"};
  if (depth > kMaxDepth) return std::nullopt;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::string:
      return v;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Numbers are read as double-precision values.
      return json(v.get<double>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) {
        if (e.is_string()) continue;
        auto c = clean_tree(e, depth + 1);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
      }
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!keys.count(it.key())) continue;
        auto c = clean_tree(it.value(), depth + 1);
        if (!c) return std::nullopt;
        if (!c->is_string()) {
          out[it.key()] = std::move(*c);
          continue;
        }
        const auto& s = c->get_ref<const std::string&>();
        if ((it.key() == "binaryUUID" && uuid(s)) || (it.key() == "binaryName" && s.size() <= 80 && plain(s)))
          out[it.key()] = std::move(*c);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<Report> clean_companion(std::string_view raw) {
  if (raw.size() > kMaxBody) return fail(ErrTooLarge);
  auto parsed = parse_report(raw);
  if (!parsed) return fail(ErrNotCompanion);
  Report r = std::move(*parsed);
  static const std::set<std::string, std::less<>> kinds{"crash", "hang", "cpu", "disk", "launch"};
  if (r.v != 1 || r.source != "companion" || !kinds.count(r.kind) || r.signature.size() != 64 || !str::is_lower_hex(r.signature))
    return fail(ErrNotCompanion);
  for (std::string* f : {&r.version, &r.build, &r.os, &r.device}) {
    *f = std::string(detail::cut(detail::trim_space(*f), 64));
    if (!plain(*f)) return fail(ErrNotCompanion);
  }
  if (r.version.empty()) return fail(ErrNotCompanion);
  r.agent.clear();
  r.reason = redact(r.reason, 512);
  if (r.exception) r.exception->name = std::string(detail::cut(redact(r.exception->name, 120), 120));
  if (r.frames.size() > 64) r.frames.resize(64);
  for (auto& f : r.frames) {
    f.file.clear();
    f.name = std::string(detail::cut(f.name, 80));
    if ((!f.binary.empty() && !uuid(f.binary)) || !plain(f.name) || f.offset < 0) return fail(ErrNotCompanion);
  }
  if (!r.stack.empty()) {
    json tree;
    try {
      tree = json::parse(r.stack);
    } catch (const std::exception&) {
      return fail(ErrNotCompanion);
    }
    auto cleaned = clean_tree(tree, 0);
    if (!cleaned) return fail(ErrNotCompanion);
    std::string s;
    if (!tolvo::json::append_value(s, *cleaned, tolvo::json::kReportStyle, detail::kMaxTreeDepth))
      return fail(ErrNotCompanion);
    r.stack = std::move(s);
  }
  if (r.count < 1 || r.count > 1000) r.count = 1;
  return r;
}

}  // namespace tolvo::diag
