// What a phone gets of a daemon reply: no secret keys, no home folders in texts, no text past
// 200,000 bytes; and what it may not ask for: files under the login folders.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/daemon/catalogue.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;

constexpr size_t kTextMax = 200'000;
constexpr std::string_view kCut = "\n\u2026 truncated";

constexpr std::array<std::string_view, 12> kSecretKeys = {
    "email",      "token",       "apikey",      "secret",       "keyhash",      "wstoken",
    "password",   "privatekey",  "accesstoken", "daemontoken",  "refreshtoken", "authorization"};

bool name_char(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '#' || c == '%' || c == '+' || c == '-' || c == '.' || c == '@' || c == '_' || c == '~';
}

bool relative_key(std::string_view k) { return k == "path" || k == "relPath" || k == "relativePath"; }

// The home as stripping compares it: cleaned, no trailing '/', "" for none.
std::string norm_home(std::string_view home) {
  if (home.empty()) return "";
  std::string h = std::filesystem::path(std::string(home)).lexically_normal().generic_string();
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (h == ".") return "";
  return h;
}

// strip_homes with the home already cleaned; none when nothing was removed.
std::optional<std::string> strip_norm(std::string_view s, std::string_view home) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool dropped = false;
  for (size_t i = slash; i < s.size(); i = s.find('/', i + 1)) {
    if (i == std::string_view::npos) break;
    if (i != copied && !path_starts(s, i)) continue;
    size_t n = home_at(s.substr(i), home);
    if (n == 0) continue;
    out.append(s.substr(copied, i - copied));
    copied = i + n;
    dropped = true;
    // The next '/' may sit right at the copied position: a home path just after this one.
    if (copied >= s.size()) break;
    i = copied - 1;
  }
  if (!dropped) return std::nullopt;
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

std::string cut_text(std::string r) {
  if (r.size() <= kTextMax) return r;
  size_t cut = kTextMax;
  for (int k = 0; k < 4 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80; ++k) --cut;
  r.resize(cut);
  r.append(kCut);
  return r;
}

// Scrubs v where it lies: only the texts that change are rewritten, and nothing is copied.
void scrub_here(json& v, std::string_view home, bool* changed) {
  switch (v.type()) {
    case json::value_t::object: {
      auto& obj = v.get_ref<json::object_t&>();
      for (auto it = obj.begin(); it != obj.end();) {
        if (secret_key(it->first)) {
          it = obj.erase(it);
          continue;
        }
        if (relative_key(it->first) && it->second.is_string()) {
          const auto& s = it->second.get_ref<const std::string&>();
          if (s.empty() || (s[0] != '/' && s[0] != '~')) {
            ++it;
            continue;
          }
        }
        scrub_here(it->second, home, changed);
        ++it;
      }
      return;
    }
    case json::value_t::array:
      for (auto& x : v) scrub_here(x, home, changed);
      return;
    case json::value_t::string: {
      auto& s = v.get_ref<std::string&>();
      auto stripped = strip_norm(s, home);
      if (!stripped && s.size() <= kTextMax) return;
      std::string r = cut_text(stripped ? std::move(*stripped) : s);
      if (r == s) return;
      if (changed) *changed = true;
      s = std::move(r);
      return;
    }
    default:
      return;
  }
}

std::string clean(std::string_view p) { return std::filesystem::path(std::string(p)).lexically_normal().generic_string(); }

}  // namespace

bool secret_key(std::string_view key) {
  if (key.size() < 5 || key.size() > 13) return false;  // the shortest and longest secret names
  return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view k) { return str::iequals(key, k); });
}

bool path_starts(std::string_view s, size_t i) {
  if (i == 0) return true;
  auto c = static_cast<unsigned char>(s[i - 1]);
  if (!name_char(c)) return true;
  if (c < '@' || c > '~') return false;
  // A letter right after a terminal escape such as ESC [ 1 m.
  size_t j = i - 1;
  while (j > 0 && static_cast<unsigned char>(s[j - 1]) >= 0x20 && static_cast<unsigned char>(s[j - 1]) <= 0x3F) --j;
  // s[j - 1] is the first byte before c outside 0x20..0x3F.
  return j >= 2 && s[j - 1] == '[' && s[j - 2] == '\x1b';
}

size_t home_at(std::string_view t, std::string_view home) {
  if (!home.empty() && t.starts_with(home)) {
    if (t.size() == home.size() || !name_char(static_cast<unsigned char>(t[home.size()]))) return home.size();
  }
  if (t.starts_with("/Users/")) {
    size_t n = 0;
    while (7 + n < t.size() && name_char(static_cast<unsigned char>(t[7 + n]))) ++n;
    return n == 0 ? 0 : 7 + n;
  }
  return 0;
}

std::string strip_homes(std::string_view s, std::string_view home) {
  auto r = strip_norm(s, norm_home(home));
  return r ? std::move(*r) : std::string(s);
}

std::pair<std::string, bool> scrub_string(std::string_view s, std::string_view home) {
  std::string r = cut_text(strip_homes(s, home));
  bool changed = r != s;
  return {std::move(r), changed};
}

json scrub_value(json v, std::string_view home, bool* changed) {
  scrub_here(v, norm_home(home), changed);
  return v;
}

json keep_unchanged(json form, const json& raw) {
  std::vector<std::string> withheld;
  if (auto it = form.find("values"); it != form.end() && it->is_object()) {
    const json* rv = nullptr;
    if (auto r = raw.find("values"); r != raw.end() && r->is_object()) rv = &*r;
    std::vector<std::string> keys;
    for (const auto& [k, v] : it->items()) keys.push_back(k);
    for (const auto& k : keys) {
      bool same = false;
      if (rv) {
        auto x = rv->find(k);
        same = x != rv->end() && *x == (*it)[k];
      }
      if (!same) {
        it->erase(k);
        withheld.push_back(k);
      }
    }
  }
  if (auto it = form.find("agents"); it != form.end() && it->is_array()) {
    std::map<std::string, const json*> by_name;
    if (auto r = raw.find("agents"); r != raw.end() && r->is_array()) {
      for (const auto& row : *r) {
        if (!row.is_object()) continue;
        if (auto n = row.find("name"); n != row.end() && n->is_string()) by_name[n->get<std::string>()] = &row;
      }
    }
    json kept = json::array();
    for (const auto& row : *it) {
      if (!row.is_object()) continue;
      auto n = row.find("name");
      const json* twin = nullptr;
      if (n != row.end() && n->is_string()) {
        if (auto f = by_name.find(n->get<std::string>()); f != by_name.end()) twin = f->second;
      }
      if (twin && *twin == row) {
        kept.push_back(row);
      } else if (n != row.end() && n->is_string()) {
        withheld.push_back(n->get<std::string>());
      }
    }
    *it = std::move(kept);
  }
  if (!withheld.empty()) {
    std::sort(withheld.begin(), withheld.end());
    form["withheld"] = withheld;
  }
  return form;
}

std::vector<std::string> login_dirs(std::string_view home, std::string_view data_dir) {
  std::vector<std::string> out;
  if (!home.empty()) {
    for (const char* d : {".config/gh", ".config/gcloud", "Library/Keychains"}) out.push_back(clean(std::string(home) + "/" + d));
  }
  if (!data_dir.empty()) out.push_back(clean(data_dir));
  return out;
}

bool Desk::desk_secrets(net::ResponseWriter& w, const net::Request& r, std::string_view type, const json& fields) {
  if (daemon::lower_type(type).starts_with("files:")) {
    auto who = caller(r);
    if (!who || who->role != "owner") {
      write_err(w, r, 403, "owner_only", "Only this Mac's owner can read or write files here.");
      return false;
    }
  }
  const auto logins = login_dirs(deps_.home, deps_.data_dir);
  auto one = [&](const std::string& v) {
    std::string p = clean(v);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty() || p == ".") return true;
    if (deps_.workspace && !deps_.workspace->secret_content(w, r, p)) return false;
    if (v.starts_with('/')) {
      std::string c = clean(v);
      for (const auto& d : logins) {
        if (c == d || c.starts_with(d + "/")) {
          write_err(w, r, 403, "secret", "That file holds keys or logins, so the phone does not show it.");
          return false;
        }
      }
    }
    return true;
  };
  for (const auto& [k, v] : fields.items()) {
    std::string low = str::lower(k);
    bool pathish = low.find("path") != std::string::npos;
    if (v.is_string()) {
      if (v.get_ref<const std::string&>().empty() || (!pathish && low.find("file") == std::string::npos)) continue;
      if (!one(v.get<std::string>())) return false;
    } else if (v.is_array() && (pathish || k == "files")) {
      // Every item of a file or path list meets the same rule as a single path.
      for (const auto& item : v) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty() && !one(item.get<std::string>())) return false;
      }
    }
  }
  return true;
}

}  // namespace tolvo::httpapi
