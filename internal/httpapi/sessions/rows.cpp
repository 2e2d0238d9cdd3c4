// Desktop-app rows and the pure helpers of the desktop-app routes.
#include "internal/httpapi/sessions/rows.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "internal/httpapi/starts/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

using nlohmann::json;

namespace {

const RE2& injected_re() {
  static const RE2* re = new RE2(
      R"((?s)<(?:system-reminder|local-command-caveat)>.*?(?:</(?:system-reminder|local-command-caveat)>|\z))");
  return *re;
}

// Unicode white space, as the trim of names and goals counts it.
bool space_at(std::string_view s, size_t i, size_t& len) {
  char32_t cp = 0;
  len = str::decode_utf8(s, i, cp);
  if (len == 0) {
    len = 1;
    return false;
  }
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0, len = 0;
  while (start < s.size() && space_at(s, start, len)) start += len;
  s.remove_prefix(start);
  // From the end: step back over whole code points.
  size_t end = s.size();
  while (end > 0) {
    size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    if (!space_at(s, b, len) || b + len != end) break;
    end = b;
  }
  return s.substr(0, end);
}

bool is_true(const json& m, const char* key) {
  if (!m.is_object()) return false;
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string str(const json& m, std::string_view key) { return tolvo::json::string_or_empty(m, key); }

std::string plain_text(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, injected_re(), "");
  return std::string(trim_unicode(out));
}

size_t char_count(std::string_view s) { return starts_text::chars(s); }

std::string cut_chars(std::string_view s, size_t n) {
  // A text of n or fewer code points stays as it is, bad bytes included.
  std::string out;
  size_t i = 0;
  for (size_t k = 0; i < s.size() && k < n; ++k) {
    char32_t cp = 0;
    size_t len = str::decode_utf8(s, i, cp);
    if (len == 0) {
      str::append_utf8(out, 0xFFFD);
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return i >= s.size() ? std::string(s) : out;
}

json project_session(const json& m, const Names& names) {
  if (!m.is_object()) return nullptr;
  const std::string project = str(m, "projectId");
  std::string wt = str(m, "worktreePath");
  std::string wt_name;
  while (!wt.empty() && wt.back() == '/') wt.pop_back();
  if (!wt.empty()) {
    size_t slash = wt.rfind('/');
    wt_name = slash == std::string::npos ? wt : wt.substr(slash + 1);
    if (wt_name == ".") wt_name.clear();
  }
  const std::string goal = plain_text(str(m, "goal"));
  const std::string raw_name = str(m, "name");
  std::string name = plain_text(raw_name);
  if (name.empty() && !raw_name.empty()) {
    std::string_view first = goal;
    if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    name = cut_chars(trim_unicode(first), 60);
  }
  std::string project_name;
  if (names) {
    auto it = names->find(project);
    if (it != names->end()) project_name = it->second;
  }
  json row = json::object();
  row["id"] = str(m, "id");
  row["projectId"] = project;
  row["projectName"] = project_name;
  row["name"] = name;
  row["goal"] = cut_chars(goal, 240);
  row["status"] = str(m, "status");
  row["workflowStatus"] = str(m, "workflowStatus");
  row["activityState"] = str(m, "activityState");
  row["mode"] = str(m, "mode");
  row["branch"] = str(m, "branch");
  row["worktreeName"] = wt_name;
  row["agent"] = str(m, "currentAgent");
  auto model = m.find("model");
  row["model"] = model == m.end() ? json(nullptr) : *model;
  row["hasPane"] = !str(m, "tmuxSession").empty();
  row["source"] = str(m, "source");
  row["forkable"] = is_true(m, "forkable");
  row["updatedAt"] = str(m, "updatedAt");
  row["lastActivityAt"] = str(m, "lastActivityAt");
  if (auto v = str(m, "stackParentSessionId"); !v.empty()) row["stackParentSessionId"] = v;
  if (auto v = str(m, "stackParentBranch"); !v.empty()) row["stackParentBranch"] = v;
  return row;
}

json project_project(const json& m) {
  json row = json::object();
  row["id"] = str(m, "id");
  row["name"] = str(m, "name");
  row["isGitRepo"] = is_true(m, "isGitRepo");
  row["defaultBranch"] = str(m, "defaultBranch");
  json active = nullptr;
  if (m.is_object()) {
    if (auto it = m.find("activeSessions"); it != m.end()) active = *it;
  }
  row["activeSessions"] = active;
  row["lastActivityAt"] = str(m, "lastActivityAt");
  for (const char* k : {"kind", "pinnedAt", "path"}) {
    if (auto v = str(m, k); !v.empty()) row[k] = v;
  }
  return row;
}

std::string worktree_branch(const json& frame) {
  if (frame.is_object()) {
    auto it = frame.find("worktree");
    if (it != frame.end() && it->is_object()) {
      if (auto b = str(*it, "branch"); !b.empty()) return b;
    }
  }
  return str(frame, "branch");
}

std::string session_goal(const json& frame) {
  if (frame.is_object()) {
    auto it = frame.find("session");
    if (it != frame.end() && it->is_object()) {
      if (auto g = str(*it, "goal"); !g.empty()) return g;
    }
  }
  return str(frame, "goal");
}

std::string mobile_branch() { return "session/mobile-" + crypto::hex_encode(crypto::random_bytes(4)); }

std::string request_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "tolvo-" + std::to_string(ns.count());
}

bool waiting_on_parent(const json& m) {
  return str::iequals(str(m, "status"), "waiting_on_parent") || str::iequals(str(m, "activityState"), "waiting_on_parent");
}

bool safe_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 120 || ref.front() == '-' || ref.find("..") != std::string_view::npos) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '.' || c == '-';
  });
}

std::optional<std::string> clean_file_name(std::string_view raw) {
  std::string s(raw);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string elem;
  if (s.empty()) {
    elem = ".";
  } else {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) {
      elem = "/";
    } else {
      size_t slash = s.rfind('/');
      elem = slash == std::string::npos ? s : s.substr(slash + 1);
    }
  }
  std::string name(str::trim(elem));
  if (name.empty() || name == "." || name == ".." || name == "/" || name.size() > 80) return std::nullopt;
  for (unsigned char c : name) {
    if (c < 0x20) return std::nullopt;
  }
  return name;
}

bool artifact_path(std::string_view path) {
  static const std::set<std::string, std::less<>> kExts = {
      "md",  "markdown", "mdx",  "txt",  "pdf",  "doc",  "docx", "rtf", "odt", "pages", "epub", "csv", "tsv", "xls",
      "xlsx", "ods",     "numbers", "ppt", "pptx", "odp", "key",  "html", "htm", "png",  "jpg",  "jpeg", "gif", "webp",
      "heic", "heif",    "svg",  "bmp",  "tif",  "tiff", "mp4",  "mov", "m4v", "webm", "mp3",  "m4a", "wav", "aiff",
      "flac", "zip",     "tar",  "tgz",  "gz",   "7z",   "dmg",  "pkg", "ipa", "apk",  "ipynb"};
  static const std::set<std::string, std::less<>> kBuild = {"node_modules", "vendor", "pods", ".venv", "venv",
                                                            "__pycache__", ".build", "deriveddata", ".next"};
  static const std::set<std::string, std::less<>> kHousekeeping = {"readme", "changelog", "contributing",
                                                                   "license", "code_of_conduct", "security",
                                                                   "claude", "agents", "gemini"};
  static const std::set<std::string, std::less<>> kSettings = {"requirements.txt", "cmakelists.txt", "robots.txt"};
  static const std::set<std::string, std::less<>> kSource = {"src", "app", "components", "pages",
                                                             "templates", "public", "web", "static"};
  std::vector<std::string> parts = str::split(str::lower(path), '/');
  if (parts.empty()) return false;
  const std::string file = parts.back();
  size_t dot = file.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  if (!kExts.contains(ext)) return false;
  if (kHousekeeping.contains(file.substr(0, file.find('.')))) return false;
  if (kSettings.contains(file)) return false;
  const bool page = ext == "html" || ext == "htm";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& f = parts[i];
    if (kBuild.contains(f) || f.ends_with(".xcassets") || f == ".github") return false;
    if (page && kSource.contains(f)) return false;
  }
  return true;
}

std::string clean_path(std::string_view p) {
  std::vector<std::string> out;
  for (const std::string& part : str::split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!p.starts_with('/')) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = p.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  if (s.empty()) return ".";
  return s;
}

}  // namespace tolvo::httpapi
