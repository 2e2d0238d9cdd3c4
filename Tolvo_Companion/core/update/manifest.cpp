#include "Tolvo_Companion/core/update/manifest.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

std::optional<std::vector<int64_t>> CompanionVersion::parse(std::string_view text) {
  auto t = trim_space(text);
  if (t.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t pos = 0;
  for (;;) {
    size_t dot = t.find('.', pos);
    auto piece = t.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (piece.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      int d = c - '0';
      if (v > (INT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

bool CompanionVersion::is_newer(std::string_view candidate, std::string_view reference) {
  auto a = parse(candidate), b = parse(reference);
  if (!a || !b) return false;
  for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    int64_t x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> UpdateManifest::address(std::string_view base) {
  std::string b(trim_space(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string text = b + "/" + std::string(path);
  auto u = boost::urls::parse_uri(text);
  if (!u || u->scheme() != "https" || !u->has_authority() || u->host().empty()) return std::nullopt;
  return text;
}

bool UpdateManifest::is_digest(std::string_view text) { return text.size() == 64 && str::is_lower_hex(text); }

std::variant<UpdateManifest, UpdateNotice> UpdateManifest::parse(std::string_view document) {
  if (document.size() > largest_manifest) return unreadable;
  auto j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return unreadable;
  // Absent and null are missing; any other type than the key's makes the document unreadable.
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> version, build, url, sha, minimum, notes, published;
  std::optional<int64_t> size;
  if (!text("version", version) || !text("url", url) || !text("sha256", sha) || !text("minimumMacOS", minimum) ||
      !text("notes", notes) || !text("published", published))
    return unreadable;
  if (auto it = j.find("build"); it != j.end() && !it->is_null()) {
    if (it->is_string()) build = it->get<std::string>();
    else if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      build = std::to_string(it->get<int64_t>());
    else return unreadable;
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return unreadable;
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) size = INT64_MAX;
    else size = it->get<int64_t>();
  }
  if (!version || !CompanionVersion::parse(*version)) return unreadable;
  if (!url) return unreadable;
  auto u = boost::urls::parse_uri(*url);
  if (!u) return unreadable;
  if (u->scheme() != "https") return unreadable;
  if (!u->has_authority() || u->host().empty()) return unreadable;
  if (u->has_userinfo()) return unreadable;
  if (!str::lower(std::string(u->path())).ends_with(extension)) return unreadable;
  if (!size || *size < 1 || *size > largest) return unreadable;
  if (!sha || !is_digest(str::lower(*sha))) return unreadable;
  std::string min(minimum ? trim_space(*minimum) : "");
  if (!min.empty() && !CompanionVersion::parse(min)) return unreadable;
  return UpdateManifest{std::string(trim_space(*version)), build.value_or(""), *url, *size, str::lower(*sha), min,
                        notes.value_or(""), published.value_or("")};
}

std::optional<std::string> UpdatePlan::dismissed_version(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string t(trim_space(*stored));
  if (t.empty()) return std::nullopt;
  if (t[0] == 'v' || t[0] == 'V') t.erase(0, 1);
  return t;
}

UpdatePlan UpdatePlan::decide(std::string_view current, const UpdateManifest& latest, std::string_view system,
                              const std::optional<std::string>& dismissed, bool manual) {
  if (!CompanionVersion::is_newer(latest.version, current)) return {Kind::current, "", ""};
  if (!latest.minimum_mac_os.empty() && CompanionVersion::is_newer(latest.minimum_mac_os, system))
    return {Kind::unsupported, latest.version, latest.minimum_mac_os};
  if (manual) return {Kind::prompt, latest.version, ""};
  if (dismissed_version(dismissed) == latest.version) return {Kind::quiet, latest.version, ""};
  return {Kind::prompt, latest.version, ""};
}

}  // namespace tolvo::companion
