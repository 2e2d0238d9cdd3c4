#pragma once
// Inside the pairing package: a count of the changes to a few files of one folder, kept by an
// inotify watch on a thread of its own, so a reload whose files did not change makes no stat call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/tasks.hpp"

namespace tolvo::pair::detail {

class FolderWatch {
 public:
  // Watches the entries of dir with these names; nullptr when inotify cannot watch the folder or
  // one of the names is a symbolic link (a change of its target would go unseen).
  static std::unique_ptr<FolderWatch> start(const std::filesystem::path& dir, std::vector<std::string> names);
  ~FolderWatch();  // ends and joins the task
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The number of changes counted so far, when none can be pending uncounted; nullopt while one
  // may be, and for good once the watch is lost (the folder moved, an error): stat checks then.
  std::optional<uint64_t> count() const;
  // Gives the watch up, as a lost watch does.
  void lose() { lost_.store(true); }

 private:
  FolderWatch() = default;
  void run();
  bool watched(const char* name) const;

  int inotify_ = -1;
  int wake_ = -1;  // eventfd that ends the thread
  std::filesystem::path dir_;
  std::vector<std::string> names_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> reading_{false};
  std::atomic<bool> lost_{false};
  TaskGroup thread_;
};

}  // namespace tolvo::pair::detail
