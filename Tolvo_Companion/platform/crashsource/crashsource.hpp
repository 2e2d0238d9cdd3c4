#pragma once
// Where the companion's own crash diagnostics come from on this system: the crash writer
// arms a file of its own for each run and writes raw program counters; the loaded objects
// and their build-ids are noted beside it at start; at the next start what the last run left
// becomes payloads of the diagnostic shape the crash reporter reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::companion {

struct LoadedObject {
  std::string name;     // the file's path
  uintptr_t base = 0;   // where it was loaded (the address offsets are taken from)
  uintptr_t end = 0;    // the end of its highest loaded segment
  std::string uuid;     // first 16 bytes of the GNU build-id as an upper-case UUID; empty when none
  bool operator==(const LoadedObject&) const = default;
};

// Every ELF object in this process now.
std::vector<LoadedObject> loaded_objects();
// 16 bytes (or fewer, zero-padded) as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string uuid_of(std::string_view build_id);

// The app's own texts every payload carries.
struct CrashMeta {
  std::string version{};
  std::string build{};
  std::string os{};
  std::string device{};
};

// One crash payload from the crash writer's text and the objects of that run: the faulting
// frame first, each frame as its object's UUID, name and offset. Nothing when the text holds
// no signal or terminate report.
std::optional<nlohmann::json> crash_payload(std::string_view text, const std::vector<LoadedObject>& objects,
                                            const CrashMeta& meta, double at);

// Hang payloads from the watchdog's file (one entry per stall) and the objects of that run.
std::optional<nlohmann::json> hang_payload(const nlohmann::json& hangs, const std::vector<LoadedObject>& objects,
                                           const CrashMeta& meta, double at);

// Watches the app's event loop: it is pinged each second; a loop silent for 2 s or more has
// its thread sampled (a signal to it, SIGURG), and the stall, measured from the wake-up it
// has been busy since when it answers, is written to "hangs.json" in the folder. One per
// program.
class HangWatchdog {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // post runs its function on the loop; the loop's thread is the calling one.
  HangWatchdog(std::string folder, Post post);
  ~HangWatchdog();
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;
  // Called by the loop each time it wakes to work, and each time it is about to wait.
  void awake();
  void blocking();

 private:
  void run();
  void answered(std::chrono::steady_clock::time_point posted);
  struct State;
  std::unique_ptr<State> s_;
};

class CrashSource {
 public:
  // folder: where this run's files live ("crash.txt", "objects.json").
  CrashSource(std::string folder, CrashMeta meta);
  // The last run's leftovers as payloads (then removed), and the writer armed for this run.
  std::vector<nlohmann::json> start();

 private:
  std::string folder_;
  CrashMeta meta_;
};

}  // namespace tolvo::companion
