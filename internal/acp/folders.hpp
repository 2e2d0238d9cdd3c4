#pragma once
// The owner's list of folders that direct threads can be started in, kept in projects.json.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

inline const Error ErrNotFolder = Error::sentinel("acp: a project must be an absolute path to a folder");

struct Project {
  std::string id;    // "acp-" and the first 8 bytes of the path's SHA-256 in hex
  std::string name;  // shown; the path's last element unless the file names it otherwise
  std::string path;  // absolute and clean

  bool operator==(const Project&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Project& p);

// A project for a clean path; an empty name becomes the path's last element.
Project new_project(const std::string& path, const std::string& name);

class Projects {
 public:
  explicit Projects(std::string file) : file_(std::move(file)) {}
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  // A copy, in the order the folders were added.
  std::vector<Project> list() const;
  std::optional<Project> get(const std::string& id) const;
  // The folder whose path equals path once cleaned; an empty path is never found.
  std::optional<Project> for_path(const std::string& path) const;
  // Adds a folder, or gives the one already listed for its clean path. ErrNotFolder unless the
  // path is absolute and, links followed, a folder.
  Result<Project> add(const std::string& path);
  // False, and nothing written, when no folder has the id.
  Result<bool> remove(const std::string& id);

 private:
  friend std::unique_ptr<Projects> open_projects(const std::string& dir, log::Logger& log);
  Status save_locked() const;

  const std::string file_;
  mutable std::mutex mu_;
  std::vector<Project> list_;
};

// The list kept in dir/projects.json; a missing, unreadable or damaged file gives an empty list,
// and a damaged one (not the JSON this list writes, or far too large) is set aside with a
// warning on log.
std::unique_ptr<Projects> open_projects(const std::string& dir, log::Logger& log = *log::default_logger());

}  // namespace tolvo::acp
