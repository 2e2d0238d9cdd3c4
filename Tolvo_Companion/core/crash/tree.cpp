// The call-stack tree: cut before reading, rebuilt from known keys, walked along its heaviest
// path; and the signature that groups equal problems.
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Tolvo_Companion/core/crash/crash.hpp"
#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::companion {

using nlohmann::json;

namespace crash_tree {

namespace {

const std::set<std::string, std::less<>>& keys() {
  static const std::set<std::string, std::less<>> k{"callStacks",      "callStackPerThread", "threadAttributed",
                                                    "callStackRootFrames", "binaryUUID",   "binaryName",
                                                    "offsetIntoBinaryTextSegment", "address", "sampleCount",
                                                    "subFrames"};
  return k;
}

const json& list_of(const json& v, const char* key) {
  static const json empty = json::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

bool attributed(const json& t) {
  if (!t.is_object()) return false;
  auto it = t.find("threadAttributed");
  return it != t.end() && it->is_boolean() && it->get<bool>();
}

json frames(const json& list, int& budget) {
  json out = json::array();
  for (const auto& e : list) {
    if (budget < 1 || !e.is_object()) break;
    --budget;
    json f = json::object();
    for (const auto& [k, v] : e.items()) {
      if (!keys().count(k)) continue;
      if (k == "binaryUUID" && v.is_string() && is_uuid(v.get_ref<const std::string&>())) f[k] = v;
      else if (k == "binaryName" && v.is_string() && is_name(v.get_ref<const std::string&>())) f[k] = v;
      else if (k == "offsetIntoBinaryTextSegment" || k == "sampleCount") {
        if (auto n = crash_json::integer(v)) f[k] = *n;
      }
    }
    f["subFrames"] = frames(list_of(e, "subFrames"), budget);
    out.push_back(std::move(f));
  }
  return out;
}

// Skips a string starting at the quote at i; returns the index after its closing quote.
size_t skip_string(std::string_view s, size_t i) {
  bool esc = false;
  for (++i; i < s.size(); ++i) {
    if (esc) esc = false;
    else if (s[i] == '\\') esc = true;
    else if (s[i] == '"') return i + 1;
  }
  return i;
}

}  // namespace

std::string shallow(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  long depth = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      size_t e = skip_string(s, i);
      out.append(s.substr(i, e - i));
      i = e;
    } else if ((c == '[' || c == '{') && depth >= kMaxDepth) {
      long n = 0;
      size_t j = i;
      while (j < s.size()) {
        char d = s[j];
        if (d == '"') {
          j = skip_string(s, j);
          continue;
        }
        if (d == '[' || d == '{') ++n;
        else if (d == ']' || d == '}') --n;
        ++j;
        if (n == 0) break;
      }
      out += "null";
      i = j;
    } else {
      if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') --depth;
      out += c;
      ++i;
    }
  }
  return out;
}

CrashJson clean(const CrashJson& tree) {
  std::vector<const json*> threads;
  for (const auto& t : list_of(tree, "callStacks")) threads.push_back(&t);
  for (size_t i = 0; i < threads.size(); ++i) {
    if (!attributed(*threads[i])) continue;
    const json* t = threads[i];
    threads.erase(threads.begin() + long(i));
    threads.insert(threads.begin(), t);
    break;
  }
  int budget = kMaxFrames;
  json stacks = json::array();
  for (size_t i = 0; i < threads.size() && i < size_t(kMaxThreads); ++i) {
    const json& t = *threads[i];
    json n = json::object();
    if (t.is_object()) {
      if (auto it = t.find("threadAttributed"); it != t.end() && it->is_boolean()) n["threadAttributed"] = *it;
      n["callStackRootFrames"] = frames(list_of(t, "callStackRootFrames"), budget);
    } else {
      n["callStackRootFrames"] = json::array();
    }
    stacks.push_back(std::move(n));
  }
  json out = json::object();
  out["callStacks"] = std::move(stacks);
  if (tree.is_object())
    if (auto it = tree.find("callStackPerThread"); it != tree.end() && it->is_boolean())
      out["callStackPerThread"] = *it;
  return out;
}

std::vector<diag::Frame> path(const CrashJson& tree) {
  std::vector<diag::Frame> out;
  const json& threads = list_of(tree, "callStacks");
  if (threads.empty()) return out;
  const json* thread = &threads[0];
  for (const auto& t : threads)
    if (attributed(t)) {
      thread = &t;
      break;
    }
  const json* level = &list_of(*thread, "callStackRootFrames");
  while (out.size() < kMaxPath && !level->empty()) {
    const json* pick = nullptr;
    int64_t best = 0;
    for (const auto& e : *level) {
      if (!e.is_object()) continue;
      int64_t w = 1;
      if (auto it = e.find("sampleCount"); it != e.end())
        if (auto n = crash_json::integer(*it)) w = *n;
      if (!pick || w > best) {
        pick = &e;
        best = w;
      }
    }
    if (!pick) break;
    diag::Frame f;
    if (auto it = pick->find("binaryUUID"); it != pick->end() && it->is_string()) f.binary = it->get<std::string>();
    if (auto it = pick->find("binaryName"); it != pick->end() && it->is_string()) f.name = it->get<std::string>();
    if (auto it = pick->find("offsetIntoBinaryTextSegment"); it != pick->end())
      f.offset = crash_json::integer(*it).value_or(0);
    out.push_back(std::move(f));
    level = &list_of(*pick, "subFrames");
  }
  return out;
}

bool is_uuid(std::string_view s) {
  static const RE2 re("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool is_name(std::string_view s) {
  if (grapheme_count(s) > 80) return false;
  // ICU's own \w: the Unicode word class. The pattern is compiled once; matchers are per call.
  static std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(R"(^[\w .,:;()+\-/\[\]#*<>?@$]*$)"), pe, status));
    if (U_FAILURE(status)) std::abort();  // a broken built-in pattern is a build fault
    return p;
  }();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
  if (U_FAILURE(status)) return false;
  bool ok = m->matches(status);
  return U_SUCCESS(status) && ok;
}

}  // namespace crash_tree

namespace crash_signature {

std::string of(std::string_view kind, std::optional<int64_t> type, std::optional<int64_t> code,
               std::optional<int64_t> signal, const std::vector<diag::Frame>& frames) {
  auto num = [](std::optional<int64_t> n) { return std::to_string(n.value_or(-1)); };
  std::string text(kind);
  text += "\n" + num(type) + "," + num(code) + "," + num(signal);
  for (size_t i = 0; i < frames.size() && i < kTopFrames; ++i) {
    const auto& f = frames[i];
    text += "\n" + (f.binary.empty() ? std::string("?") : f.binary) + "+" + std::to_string(f.offset);
  }
  return crypto::sha256_hex(text);
}

}  // namespace crash_signature

}  // namespace tolvo::companion
