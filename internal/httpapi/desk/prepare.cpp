// A phone's desk fields made into a clean daemon request: only what the action declares, each
// converted by its kind and held to its limits, paths kept inside the project or the home
// folder; for a type the catalogue does not list, plain values only.
#include <algorithm>
#include <filesystem>

#include "internal/daemon/catalogue.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

using json = nlohmann::json;

constexpr size_t kPlainMax = 8000;
constexpr size_t kBodyChars = 300'000;
constexpr size_t kUnlistedKeys = 24;
constexpr size_t kListItems = 40;

// A converted value, none for a value that counts as not given, or a refusal.
struct Coerced {
  std::optional<json> value;
  std::string refusal;
};
Coerced no(std::string m) { return {std::nullopt, std::move(m)}; }
Coerced keep(json v) { return {std::move(v), ""}; }
Coerced absent() { return {}; }

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool safe_key(std::string_view k) {
  if (k.empty() || k.size() > 40 || !letter(k[0])) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return letter(c) || digit(c) || c == '_'; });
}

bool desk_id(std::string_view s) {
  if (s.size() < 4 || s.size() > 80) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return letter(c) || digit(c) || c == '-' || c == '_'; });
}

bool envelope_key(std::string_view k) { return str::iequals(k, "type") || str::iequals(k, "requestId"); }

bool bridge_key(std::string_view k) { return k == "worktreePath" || k == "cliSessionId" || k == "tmuxSession"; }

bool file_body(std::string_view type, const daemon::Field& f) {
  return f.kind == "long" && f.key == "content" &&
         (type == "rules:save" || type == "files:write" || type == "skills:save" || type == "settings:saveFile");
}

Coerced coerce_json(const daemon::Field& f, const json& v) {
  json val;
  if (v.is_object() || v.is_array()) {
    std::string enc;
    try {
      enc = v.dump();
    } catch (const json::exception&) {
      return no(f.label + " is too long.");
    }
    if (enc.size() > kPlainMax) return no(f.label + " is too long.");
    val = v;
  } else if (v.is_string()) {
    std::string_view t = str::trim(v.get_ref<const std::string&>());
    if (t.empty()) return absent();
    if (t.size() > kPlainMax) return no(f.label + " is too long.");
    val = json::parse(t, nullptr, false);
    if (val.is_discarded()) return no(f.label + " should be JSON.");
  } else {
    return no(f.label + " should be JSON.");
  }
  return keep(scrub_value(std::move(val), ""));
}

Coerced coerce_list(std::string_view type, const daemon::Field& f, const json& v, std::string_view home) {
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const auto& x : v) {
      if (!x.is_string()) return no(f.label + " should be a list of text.");
      items.push_back(x.get<std::string>());
    }
  } else if (v.is_string()) {
    if (str::trim(v.get_ref<const std::string&>()).empty()) return absent();
    items = str::split(v.get_ref<const std::string&>(), ',');
  } else {
    return no(f.label + " should be a list of text.");
  }
  std::vector<std::string> kept;
  for (auto& i : items) {
    std::string t(str::trim(i));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  if (kept.size() > kListItems) return no(f.label + " has too many items.");
  bool folders = f.key == "paths" && type == "workspace:import";
  bool paths = f.key == "files" || str::lower(f.key).find("path") != std::string::npos;
  json out = json::array();
  for (const auto& item : kept) {
    if (folders) {
      auto [dir, why] = home_folder(item, home);
      if (!why.empty()) return no(why);
      out.push_back(dir);
    } else if (paths) {
      auto p = project_path(item);
      if (!p) return no("Use a path inside the project.");
      out.push_back(*p);
    } else {
      if (item.size() > 200 || has_nul(item)) return no(f.label + " has an item that is not usable.");
      out.push_back(item);
    }
  }
  if (out.empty()) return absent();
  return keep(std::move(out));
}

Coerced coerce_field(std::string_view type, const daemon::Field& f, const json& v, std::string_view home) {
  if (f.key == "behavior") {
    if (v.is_string()) {
      std::string t(str::trim(v.get_ref<const std::string&>()));
      if (t == "allow" || t == "deny") return keep(t);
    }
    return no("Choose allow or deny.");
  }
  if (f.kind == "bool") return v.is_boolean() ? keep(v) : no(f.label + " should be on or off.");
  if (f.kind == "json") return coerce_json(f, v);
  if (f.kind == "list") return coerce_list(type, f, v, home);
  if (f.kind == "folder") {
    if (!v.is_string()) return no(f.label + " should be text.");
    auto [dir, why] = home_folder(v.get_ref<const std::string&>(), home);
    if (!why.empty()) return no(why);
    return keep(dir);
  }
  if (f.kind == "number") return v.is_number() ? keep(v) : no(f.label + " should be a number.");
  if (!v.is_string()) return no(f.label + " should be text.");
  const auto& raw = v.get_ref<const std::string&>();
  if (file_body(type, f)) {
    // A file's body goes as written: blank lines and all.
    if (has_nul(raw)) return no(f.label + " is not text.");
    if (chars(raw) > kBodyChars) return no(f.label + " is too long.");
    return keep(raw);
  }
  std::string t(str::trim(raw));
  if (t.empty()) return absent();
  if (has_nul(t)) return no(f.label + " is not text.");
  size_t limit = f.kind == "long" ? kBodyChars : f.kind == "path" ? 240 : (f.key == "name" && f.kind == "text") ? 120 : kPlainMax;
  if (chars(t) > limit) return no(f.label + " is too long.");
  if (f.kind == "path" || f.key == "filePath" || f.key == "skillDir") {
    auto p = project_path(t);
    if (!p) return no("Use a path inside the project.");
    return keep(*p);
  }
  if (f.key == "branch" || f.key == "baseBranch" || f.key == "newBranch" ||
      (f.key == "name" && (type == "git:createBranch" || type == "git:deleteBranch"))) {
    if (!safe_ref(t)) return no("That branch name is not usable.");
  }
  if ((f.key == "sessionId" || f.key == "projectId" || f.key == "worktreeId" || f.key == "requestId") && !desk_id(t)) {
    return no("That id is not usable.");
  }
  return keep(t);
}

Coerced plain_value(const json& v) {
  if (v.is_boolean() || v.is_number()) return keep(v);
  if (!v.is_string()) return no("That value is not usable.");
  const auto& raw = v.get_ref<const std::string&>();
  std::string t(str::trim(raw));
  if (t.empty()) return absent();
  if (has_nul(t) || t.starts_with('/') || t.find("..") != std::string::npos) return no("That value is not usable.");
  if (raw.size() > kPlainMax) return no("That value is too long.");
  return keep(t);
}

bool has_fill(const daemon::Action& a, std::string_view key) {
  return std::find(a.fill.begin(), a.fill.end(), key) != a.fill.end();
}

Prepared refuse_with(std::string m) { return Prepared{.fields = json::object(), .detail = "", .status = 400, .message = std::move(m)}; }

// The first n code points of s.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; i < s.size() && k < n; ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<std::string> project_path(std::string_view text) {
  auto p = diffable_path(text, "");
  if (!p || p->size() > 240) return std::nullopt;
  return p;
}

std::pair<std::string, std::string> home_folder(std::string_view text, std::string_view home) {
  const std::string inside = "Name a folder inside your home folder.";
  std::string_view t = str::trim(text);
  if (home.empty()) return {"", "This Mac has no home folder."};
  if (t.starts_with("~/")) t.remove_prefix(2);
  if (t.size() > home.size() && t.starts_with(home) && t[home.size()] == '/') t.remove_prefix(home.size() + 1);
  if (t == home) return {"", inside};
  auto rel = project_path(t);
  if (!rel) return {"", inside};
  std::string base = std::filesystem::path(std::string(home)).lexically_normal().generic_string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string joined = std::filesystem::path(base + "/" + *rel).lexically_normal().generic_string();
  if (!joined.starts_with(base + "/") || joined.size() == base.size() + 1) return {"", inside};
  return {joined, ""};
}

std::string describe_params(const json& prepared) {
  std::vector<std::string> parts;
  // nlohmann keeps object keys in byte order.
  for (const auto& [k, v] : prepared.items()) {
    if (v.is_boolean()) {
      if (v.get<bool>()) parts.push_back(k);
    } else if (v.is_array()) {
      parts.push_back(k + ", " + std::to_string(v.size()) + " items");
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (k == "content" || k == "text" || k == "data" || k == "goal") {
        parts.push_back(k + ", " + std::to_string(chars(s)) + " characters");
        continue;
      }
      std::string shown = s;
      if (s.starts_with('/')) shown = s.ends_with('/') ? "folder" : s.substr(s.rfind('/') + 1);
      if (chars(shown) > 80) shown = first_chars(shown, 77) + "\u2026";
      parts.push_back(k + ": " + shown);
    } else {
      parts.push_back(k);  // null, numbers and objects
    }
  }
  if (parts.empty()) return "This runs on the Mac.";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  if (chars(out) > 400) out = first_chars(out, 400);
  return out;
}

Prepared prepare_desk(std::string_view type, const json& raw_in, std::string_view home) {
  static const json kEmpty = json::object();
  const json& raw = raw_in.is_object() ? raw_in : kEmpty;
  Prepared out;
  const daemon::Action* a = daemon::action_for(type);
  if (!a) {
    if (raw.size() > kUnlistedKeys) return refuse_with("That action has too many fields.");
    for (const auto& [k, v] : raw.items()) {
      if (secret_key(k) || bridge_key(k) || envelope_key(k)) continue;
      if (!safe_key(k)) return refuse_with("That field name is not usable.");
      Coerced c = plain_value(v);
      if (!c.refusal.empty()) return refuse_with(c.refusal);
      if (c.value) out.fields[k] = std::move(*c.value);
    }
    out.detail = describe_params(out.fields);
    return out;
  }
  for (const auto& f : a->fields) {
    auto it = raw.find(f.key);
    std::optional<json> got;
    if (it != raw.end() && !it->is_null()) {
      Coerced c = coerce_field(type, f, *it, home);
      if (!c.refusal.empty()) return refuse_with(c.refusal);
      got = std::move(c.value);
    }
    if (!got) {
      if (f.required) return refuse_with("Add " + f.label + ".");
      continue;
    }
    out.fields[f.key] = std::move(*got);
  }
  // The CLI session comes from a session, which such an action needs even when it declares none.
  if (has_fill(*a, "cliSessionId") && !out.fields.contains("sessionId")) {
    if (auto it = raw.find("sessionId"); it != raw.end() && it->is_string()) {
      std::string id(str::trim(it->get_ref<const std::string&>()));
      if (valid_id(id)) out.fields["sessionId"] = id;
    }
  }
  out.detail = describe_params(out.fields);
  return out;
}

}  // namespace tolvo::httpapi
