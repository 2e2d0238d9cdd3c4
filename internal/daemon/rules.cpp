#include <algorithm>
#include <array>

#include "internal/daemon/catalogue.hpp"
#include "internal/daemon/daemon.hpp"

namespace tolvo::daemon {

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

constexpr std::array<std::string_view, 16> kDangerNames = {
    "update:run",         "auth0:logout",       "files:delete",          "velmar:connect",
    "project:remove",     "session:delete",     "worktree:delete",       "git:deletebranch",
    "worktree:recycle",   "harness:uninstall",  "velmar:disconnect",     "session:force-start",
    "worktree-cleanup:run", "velmar:restartsession", "sessions:restore-bulk", "notifications:clearall"};
constexpr std::array<std::string_view, 5> kNeverRead = {"app:ready", "perf:snapshot", "monitortail:hello",
                                                        "session:simulatestatus", "external-sessions:awaitexit"};
constexpr std::array<std::string_view, 12> kReadVerbs = {"get",    "log",    "list",    "scan",     "stat",     "hello",
                                                         "search", "status", "listall", "branches", "describe", "snapshot"};
constexpr std::array<std::string_view, 14> kReadNames = {
    "files:read",       "db:query-log",        "licenses:get",         "channels:debug",
    "db:backup-info",   "db:query-stats",      "files:vimrc:get",      "git:commitfiles",
    "permission:list",  "weekly-rewind:get",   "sessions:restorable",  "git:bulkfilecontents",
    "git:bulkbranchfilecontents", "git:bulkcommitfilecontents"};

bool danger(std::string_view t, std::string_view verb) {
  if (one_of(t, kDangerNames)) return true;
  if (verb == "get" || verb == "set" || verb == "cancel") return false;
  return verb == "logout" || verb == "uninstall" || verb.starts_with("uninstall") || verb.starts_with("delete") ||
         verb == "remove" || verb == "clearall";
}

bool read(std::string_view t, std::string_view verb) {
  if (one_of(t, kNeverRead)) return false;
  if (t == "ping" || t == "update:check") return true;
  if (one_of(verb, kReadVerbs)) return true;
  bool set = has(verb, "set");
  if (verb.ends_with("status") && !set) return true;
  if (has(verb, "get") && !set) return true;
  if (has(t, "diff") || t.ends_with("pr")) return true;
  if (!set && (verb.starts_with("list") || verb.starts_with("get") || verb.starts_with("search") ||
               verb.starts_with("describe"))) {
    return true;
  }
  return one_of(t, kReadNames) || t.starts_with("catalog:");
}

}  // namespace

bool speakable(std::string_view type) {
  if (type == "ping") return true;
  if (type.size() < 3 || type.size() > 80) return false;
  if (!has(type, ":") || type.front() == ':' || type.back() == ':' || has(type, "::")) return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '.' || c == '_';
  });
}

std::string lower_type(std::string_view type) {
  // Of the other letters just two lower-case to ASCII ones, and the rules hold ASCII only.
  std::string t;
  t.reserve(type.size());
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (type.substr(i, 2) == "\xC4\xB0") {
      t.push_back('i');
      ++i;
    } else if (type.substr(i, 3) == "\xE2\x84\xAA") {
      t.push_back('k');
      i += 2;
    } else {
      t.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
  }
  return t;
}

std::string class_of(std::string_view type) {
  std::string t = lower_type(type);
  auto colon = t.rfind(':');
  std::string_view verb = colon == std::string::npos ? std::string_view(t) : std::string_view(t).substr(colon + 1);
  if (danger(t, verb)) return "danger";
  if (read(t, verb)) return "read";
  return "write";
}

}  // namespace tolvo::daemon
