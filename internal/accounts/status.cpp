#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/accounts/store.hpp"
#include "internal/accounts/text.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const Found& f) {
  nlohmann::ordered_json j;
  j["provider"] = f.provider;
  j["home"] = f.home;
  j["default"] = f.is_default;
  j["signedIn"] = f.signed_in;
  return j;
}

std::pair<std::string, timefmt::Time> Store::status(const Account& a, const Checks& c, timefmt::Time now_at) {
  // The probes run outside the lock: a Keychain probe can take seconds.
  if (!c.has_tool(a.provider)) return {"not_installed", {}};
  if (a.keyed() && (!keys || !keys->has(a.id))) return {"missing_key", {}};
  if (a.kind == "bedrock") {
    if (!a.bedrock) return {"missing_key", {}};
    if (a.bedrock->auth == "profile") {
      auto names = c.aws_profiles();
      if (std::find(names.begin(), names.end(), a.bedrock->profile) == names.end()) return {"missing_profile", {}};
    }
  }
  bool out;
  std::optional<Limit> limit;
  {
    std::lock_guard g(mu_);
    out = signed_out_.count(a.id) > 0;
    limit = limited_locked(a.id, now_at);
  }
  if (a.kind == "login" && (out || !c.signed_in(a.provider, a.home))) return {"needs_login", {}};
  if (limit) return {"limited", limit->until};
  return {"ready", {}};
}

std::map<std::string, std::string> Store::statuses(const Checks& c, timefmt::Time now_at) {
  std::map<std::string, std::string> out;
  for (const auto& a : list()) out[a.id] = status(a, c, now_at).first;
  return out;
}

namespace {

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<Found> found_homes(const Checks& c) {
  std::vector<Found> out;
  const std::string h = c.home();
  auto add_default = [&](const char* provider) {
    std::string d = default_home(provider, h);
    if (is_dir(d)) out.push_back({provider, d, true, c.signed_in(provider, "")});
  };
  if (!h.empty()) {
    add_default("claude");
    std::vector<std::string> more;
    std::error_code ec;
    for (fs::directory_iterator it(h, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".claude_") || name.starts_with(".claude-")) more.push_back(it->path().string());
    }
    std::sort(more.begin(), more.end());
    for (const auto& d : more) {
      if (!is_dir(d)) continue;
      if (!c.has_file((fs::path(d) / "settings.json").string()) && !c.has_file((fs::path(d) / ".claude.json").string()))
        continue;
      out.push_back({"claude", d, false, c.signed_in("claude", d)});
    }
    add_default("codex");
    add_default("grok");
  }
  if (c.os() == "darwin" && c.has_item("cursor-access-token"))
    out.push_back({"cursor", "", true, c.signed_in("cursor", "")});
  if (!h.empty()) add_default("gemini");
  return out;
}

}  // namespace

std::vector<Found> Store::found(const Checks& c) {
  auto accounts = all();
  std::vector<Found> out;
  for (auto& f : found_homes(c)) {
    bool covered = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) {
      return a.kind == "login" && a.provider == f.provider && (a.home == f.home || (f.is_default && a.home.empty()));
    });
    if (!covered) out.push_back(std::move(f));
  }
  return out;
}

std::pair<std::string, bool> adoptable(std::string_view provider, std::string_view folder, const Checks& c) {
  std::string_view t = text::trim_space(folder);
  if (t == "default") return {"", true};
  if (provider == "cursor" && t.empty()) return {"", true};
  if (t.empty()) return {"", false};
  for (const auto& f : found_homes(c)) {
    if (f.provider != provider || f.home != t) continue;
    if (f.is_default) return {"", true};
    return {std::string(t), true};
  }
  return {"", false};
}

}  // namespace tolvo::accounts
