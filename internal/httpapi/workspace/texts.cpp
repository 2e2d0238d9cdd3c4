// What git and the daemon say, and the paths they name, in the form a phone is shown.
#include <charconv>

#include "internal/folders/folders.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

std::string text_at(const nlohmann::json& m, const char* key) { return tolvo::json::string_or_empty(m, key); }

std::string slashes(std::string_view raw) {
  std::string p(raw);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// p with the worktree's folder taken off its front when it lies inside it.
std::string under_worktree(std::string p, std::string_view worktree) {
  if (worktree.empty()) return p;
  std::string root = slashes(worktree);
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) return p;
  if (p == root || p.starts_with(root + "/")) {
    p.erase(0, root.size());
    if (p.starts_with('/')) p.erase(0, 1);
  }
  return p;
}

bool absolute(std::string_view p) { return p.starts_with('/') || (p.size() > 1 && p[1] == ':'); }

// The elements of p without empty and "." ones; false when one is "..".
bool elements(std::string_view p, std::vector<std::string>& out) {
  for (auto& e : str::split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") return false;
    out.push_back(std::move(e));
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& e : parts) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

}  // namespace

int64_t num(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

bool flag(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string git_error_text(const nlohmann::json& reply) {
  std::string t;
  for (const char* key : {"message", "error", "code"}) {
    t = text_at(reply, key);
    if (!t.empty()) break;
  }
  t = folders::redact_git(t);
  return t.empty() ? "Git is unavailable for this session." : t;
}

std::string path_base(std::string_view raw) {
  std::string p = slashes(raw);
  std::string base;
  if (p.empty()) {
    base = ".";
  } else {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") {
      base = "/";
    } else {
      size_t at = p.rfind('/');
      base = at == std::string::npos ? p : p.substr(at + 1);
    }
  }
  if (base == "." || base == "/" || base == "..") return "";
  return cut_chars(base, 180);
}

std::string phone_path(std::string_view raw, std::string_view worktree) {
  std::string p(str::trim(slashes(raw)));
  if (p.empty()) return "";
  p = under_worktree(std::move(p), worktree);
  std::vector<std::string> parts;
  if (!elements(p, parts) || absolute(p)) return path_base(p);
  return cut_chars(joined(parts), 180);
}

std::optional<std::string> diffable_path(std::string_view raw, std::string_view worktree) {
  std::string p(str::trim(slashes(raw)));
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  p = under_worktree(std::move(p), worktree);
  if (p.empty() || absolute(p)) return std::nullopt;
  std::vector<std::string> parts;
  if (!elements(p, parts) || parts.empty()) return std::nullopt;
  std::string out = joined(parts);
  if (out.size() > 180) return std::nullopt;
  return out;
}

void write_unavailable(net::ResponseWriter& w, std::string_view message) {
  write_json(w, 200, nlohmann::json{{"unavailable", std::string(message)}});
}

std::pair<std::string, bool> cap_diff(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view head = text.substr(0, limit);
  size_t nl = head.rfind('\n');
  // No line break, or only one at the very start: a cut at the limit itself.
  if (nl != std::string_view::npos && nl > 0) head = head.substr(0, nl + 1);
  std::string out;
  out.reserve(head.size());
  for (size_t i = 0; i < head.size();) {
    char32_t cp;
    size_t n = str::decode_utf8(head, i, cp);
    if (n == 0) {
      i++;
      continue;
    }
    out.append(head.substr(i, n));
    i += n;
  }
  return {std::move(out), true};
}

std::optional<std::string> review_scope(std::string_view raw) {
  std::string s(str::trim(raw));
  if (s.empty()) return "changes";
  if (s == "changes" || s == "uncommitted" || s == "branch" || s == "turn") return s;
  if (!s.starts_with("turn:")) return std::nullopt;
  std::string_view digits = std::string_view(s).substr(5);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 1000 ||
      std::to_string(n) != digits) {
    return std::nullopt;
  }
  return s;
}

}  // namespace tolvo::httpapi
