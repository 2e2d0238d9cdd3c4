// The record made of one diagnostic, its JSON form, and the extraction of diagnostics from a
// payload.
#include <cmath>

#include <fmt/format.h>

#include "Tolvo_Companion/core/crash/crash.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "internal/diag/redact.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace crash_json {

namespace {

// Numbers as the record reads them: whole and within int64 as integers, all others doubles.
void settle(json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) settle(e);
  } else if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) v = double(u);
    else v = int64_t(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      v = int64_t(d);
  }
}

}  // namespace

std::optional<CrashJson> read(std::string_view text) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  settle(j);
  return j;
}

std::optional<int64_t> integer(const CrashJson& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::round(d) != d || std::fabs(d) >= 9e15) return std::nullopt;
  return int64_t(d);
}

}  // namespace crash_json

namespace crash_redact {
std::string text(std::string_view text, size_t max) { return diag::redact(text, max); }
}  // namespace crash_redact

namespace {

std::string tidy(std::string_view s) { return std::string(grapheme_prefix(trim_space(s), 64)); }

std::optional<int64_t> number(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return crash_json::integer(*it);
}

double seconds(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

using tolvo::json::string_or_empty;

}  // namespace

std::vector<CrashInput> crash_inputs(const json& payload) {
  std::vector<CrashInput> out;
  if (!payload.is_object()) return out;
  std::chrono::duration<double> at{seconds(payload, "timeStampEnd")};
  static constexpr std::pair<const char*, const char*> kLists[] = {{"crashDiagnostics", "crash"},
                                                                   {"hangDiagnostics", "hang"},
                                                                   {"cpuExceptionDiagnostics", "cpu"},
                                                                   {"diskWriteExceptionDiagnostics", "disk"}};
  for (const auto& [list, kind] : kLists) {
    auto it = payload.find(list);
    if (it == payload.end() || !it->is_array()) continue;
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      CrashInput in;
      in.kind = kind;
      in.at = at;
      in.version = string_or_empty(d, "applicationVersion");
      if (auto m = d.find("metaData"); m != d.end() && m->is_object()) {
        in.build = string_or_empty(*m, "applicationBuildVersion");
        in.os = string_or_empty(*m, "osVersion");
        in.device = string_or_empty(*m, "deviceType");
      }
      if (auto t = d.find("callStackTree"); t != d.end()) in.tree = t->dump();
      std::string k = kind;
      if (k == "crash") {
        in.exception_type = number(d, "exceptionType");
        in.exception_code = number(d, "exceptionCode");
        in.signal = number(d, "signal");
        in.reason = string_or_empty(d, "terminationReason");
        if (auto r = d.find("exceptionReason"); r != d.end() && r->is_object()) {
          in.exception_name = string_or_empty(*r, "exceptionName");
          std::string format = string_or_empty(*r, "formatString");
          if (!in.reason.empty()) in.reason += '\n';
          in.reason += format;
        }
      } else if (k == "hang") {
        in.reason = fmt::format("Hung for {:.1f} s.", seconds(d, "hangDuration"));
      } else if (k == "cpu") {
        in.reason = fmt::format("Used {:.1f} s of CPU in {:.1f} s.", seconds(d, "totalCPUTime"),
                                seconds(d, "totalSampledTime"));
      } else {
        in.reason = fmt::format("Wrote {:.0f} MB.", seconds(d, "totalWritesCaused") / 1e6);
      }
      out.push_back(std::move(in));
    }
  }
  return out;
}

std::string crash_json_text(const CrashReport& r) { return diag::to_json(r, diag::Form::companion); }

CrashReport make_crash_report(std::string_view source, const CrashInput& in) {
  CrashReport r;
  std::vector<diag::Frame> path;
  if (auto tree = crash_json::read(crash_tree::shallow(in.tree))) {
    CrashJson cleaned = crash_tree::clean(*tree);
    path = crash_tree::path(cleaned);
    r.stack = cleaned.dump();
  }
  if (in.exception_type || in.exception_code || in.signal || in.exception_name) {
    diag::Exception e;
    e.type = in.exception_type;
    e.code = in.exception_code;
    e.signal = in.signal;
    if (in.exception_name) e.name = crash_redact::text(*in.exception_name, 120);
    r.exception = e;
  }
  r.signature = crash_signature::of(in.kind, in.exception_type, in.exception_code, in.signal, path);
  r.version = tidy(in.version);
  if (r.version.empty()) r.version = "?";
  r.build = tidy(in.build);
  r.os = tidy(in.os);
  r.device = tidy(in.device);
  r.reason = crash_redact::text(in.reason, kCrashMaxReason);
  if (path.size() > crash_tree::kMaxPath) path.resize(crash_tree::kMaxPath);
  r.frames = std::move(path);
  double ms = in.at.count() * 1000.0;
  r.at = std::isfinite(ms) && std::fabs(ms) < 9.2e18 ? int64_t(std::round(ms)) : 0;
  r.v = 1;
  r.source = std::string(source);
  r.kind = in.kind;
  r.count = 1;
  if (crash_json_text(r).size() > kCrashMaxBytes) r.stack.clear();
  return r;
}

}  // namespace tolvo::companion
