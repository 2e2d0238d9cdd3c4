#include "internal/acp/folders.hpp"

#include <algorithm>
#include <string_view>

#include <sys/stat.h>

#include "internal/confdir/confdir.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::acp {

namespace {

// Entries as the file holds them; any value of the wrong kind makes the whole file unreadable.
std::optional<std::vector<Project>> decode(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<Project> out;
  auto list = doc.find("projects");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    Project p;
    for (auto [key, field] : {std::pair{"id", &p.id}, std::pair{"name", &p.name}, std::pair{"path", &p.path}}) {
      auto v = e.find(key);
      if (v == e.end() || v->is_null()) continue;
      if (!v->is_string()) return std::nullopt;
      *field = v->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Project& p) {
  j = nlohmann::ordered_json{{"id", p.id}, {"name", p.name}, {"path", p.path}};
}

Project new_project(const std::string& path, const std::string& name) {
  const auto sum = crypto::sha256(path);
  Project p{"acp-" + crypto::hex_encode(crypto::as_text(std::span(sum).first(8))), name, path};
  if (p.name.empty()) p.name = path == "/" ? path : path.substr(path.rfind('/') + 1);
  return p;
}

std::unique_ptr<Projects> open_projects(const std::string& dir, log::Logger& log) {
  auto projects = std::make_unique<Projects>(confdir::join({dir, "projects.json"}));
  std::optional<std::vector<Project>> stored;
  files::open_stored(projects->file_, log, "acp", [&](const std::string& text) {
    stored = decode(text);
    return stored.has_value();
  });
  if (!stored) return projects;
  for (const auto& s : *stored) {
    if (!s.path.starts_with('/')) continue;
    std::string path = confdir::clean(s.path);
    auto& list = projects->list_;
    if (std::any_of(list.begin(), list.end(), [&](const Project& p) { return p.path == path; })) continue;
    // Ids are always made again from the path: a stored one may not match it.
    list.push_back(new_project(path, s.name));
  }
  return projects;
}

std::vector<Project> Projects::list() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::optional<Project> Projects::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& p : list_)
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<Project> Projects::for_path(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  const std::string clean = confdir::clean(path);
  std::lock_guard lock(mu_);
  for (const auto& p : list_)
    if (p.path == clean) return p;
  return std::nullopt;
}

Result<Project> Projects::add(const std::string& raw) {
  if (!raw.starts_with('/')) return fail(ErrNotFolder);
  const std::string path = confdir::clean(raw);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ErrNotFolder);
  std::lock_guard lock(mu_);
  for (const auto& p : list_)
    if (p.path == path) return p;
  list_.push_back(new_project(path, ""));
  if (auto saved = save_locked(); !saved) {
    list_.pop_back();
    return fail(saved.error());
  }
  return list_.back();
}

Result<bool> Projects::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Project& p) { return p.id == id; });
  if (it == list_.end()) return false;
  std::vector<Project> old = list_;
  list_.erase(it);
  if (auto saved = save_locked(); !saved) {
    list_ = std::move(old);
    return fail(saved.error());
  }
  return true;
}

Status Projects::save_locked() const {
  nlohmann::ordered_json doc{{"projects", nlohmann::ordered_json::array()}};
  for (const auto& p : list_) doc["projects"].push_back(p);
  // Folder names need not be UTF-8; such bytes are written as U+FFFD rather than failing.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return files::write_atomic(file_, text, std::filesystem::perms(0600));
}

}  // namespace tolvo::acp
