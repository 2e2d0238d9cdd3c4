#pragma once
// The consented queue: reports wait in the diagnostics folder until the owner allows sending.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diag/report.hpp"
#include "lib/base/error.hpp"

namespace tolvo::diag {

namespace fs = std::filesystem;

inline constexpr size_t kMaxQueued = 32;
inline constexpr size_t kMaxReport = 49152;
inline const Error ErrNoSignature = Error::sentinel("diag: a report needs a signature");

struct Outgoing {
  std::string id;    // first 16 characters of the signature
  std::string body;  // the report's compact JSON
};

// What the relay link reads from the queue.
class ReportBox {
 public:
  virtual ~ReportBox() = default;
  virtual void done(std::string_view id) = 0;
  virtual std::vector<Outgoing> due(int n) = 0;
};

// Reports wait in the diagnostics folder until the owner consents and the relay delivers them.
class Queue : public ReportBox {
 public:
  explicit Queue(fs::path dir);
  static std::shared_ptr<Queue> open(fs::path dir) { return std::make_shared<Queue>(std::move(dir)); }

  // Run after each successful add, outside the lock, on the adding thread.
  void on_add(std::function<void()> fn);
  // Stores r, or merges it into the queued report of the same signature.
  Status add(Report r);
  // Up to n valid reports, oldest first; empty unless the answer is "allowed".
  std::vector<Outgoing> due(int n) override;
  // Forgets one report.
  void done(std::string_view id) override;
  bool allowed();
  bool answered();
  // Records the owner's answer; "not allowed" also deletes every queued report.
  Status set_allowed(bool on);
  // Number of report files (valid ids).
  size_t len();
  // Makes the folder (0700) and narrows an existing one to 0700.
  Status ensure();
  const fs::path& dir() const { return dir_; }

 private:
  void load_locked();
  Status add_locked(Report& r);
  void make_room_locked();
  std::vector<std::string> ids_locked();

  fs::path dir_;
  std::mutex mu_;
  std::function<void()> on_add_;
  bool allow_ = false;
  bool answered_ = false;
  bool loaded_ = false;
};

}  // namespace tolvo::diag
