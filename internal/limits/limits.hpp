#pragma once
// The owner's choice whether a thread stopped by a usage limit resumes by itself.
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/error.hpp"

namespace tolvo::limits {

class Prefs {
 public:
  explicit Prefs(std::string path, bool auto_resume) : path_(std::move(path)), auto_resume_(auto_resume) {}

  bool auto_resume() const;
  // Stores the choice and then holds it; when storing fails the old choice stays.
  Status set_auto_resume(bool on);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mu_;
  bool auto_resume_;
};

// Opens "limits.json" in the data folder; a missing or unreadable file means true.
std::shared_ptr<Prefs> open(const std::string& dir);

}  // namespace tolvo::limits
