#pragma once
// The folders the owner's iPhone may start direct threads in: the record, the fixed words and
// requests, and the model that reads and changes the bridge's list.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/requests.hpp"

namespace tolvo::companion {

struct ThreadFolder {
  std::string id, name, path;
  bool operator==(const ThreadFolder&) const = default;
};

namespace ThreadFolders {
inline constexpr std::string_view path = "/companion/acp/projects";
inline constexpr std::string_view remove_path = "/companion/acp/projects/remove";
inline constexpr std::string_view about =
    "The folders your iPhone can start a direct thread in. A direct thread runs its agent in the folder, on the "
    "agent's own login on this Mac or on one of your accounts. Your iPhone's New thread adds folders too.";
inline constexpr std::string_view empty = "No folder yet. Add one, and your iPhone can start a direct thread in it.";
nlohmann::json add(std::string_view folder_path);
nlohmann::json remove(std::string_view id);
// The folders of a list answer, in its order; absent when any part does not decode, so one bad
// entry discards the whole answer.
std::optional<std::vector<ThreadFolder>> list(std::string_view body);
// The name, else the path's last part, else the path.
std::string title(const ThreadFolder& f);
// The path with the home folder shown as "~".
std::string tilde(std::string_view path, std::string_view home);
std::string removal(const ThreadFolder& f, std::string_view home);
}  // namespace ThreadFolders

// The list as the bridge last gave it, with whether it answered usably, whether a change is
// out, and the note of the last result. Lives on the executor's thread.
class Folders {
 public:
  explicit Folders(Requests& requests) : requests_(requests) {}
  const std::vector<ThreadFolder>& list() const { return list_; }
  bool loaded() const { return loaded_; }
  bool busy() const { return busy_; }
  const std::string& note() const { return note_; }
  // Called after any field changed.
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

  Task<void> refresh();
  Task<void> add(std::string folder_path);
  Task<void> remove(ThreadFolder f);

  static constexpr const char* kNoThreads = "This Mac's bridge does not run direct threads.";
  static constexpr const char* kNotAdded = "That folder was not added.";
  static constexpr const char* kNotRemoved = "That folder was not removed.";

 private:
  Task<void> send(std::string_view path, nlohmann::json body, std::string failed);
  void changed() {
    if (changed_) changed_();
  }
  Requests& requests_;
  std::vector<ThreadFolder> list_;
  bool loaded_ = false;
  bool busy_ = false;
  std::string note_;
  std::function<void()> changed_;
};

}  // namespace tolvo::companion
