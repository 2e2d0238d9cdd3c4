#pragma once
// The companion's one receiver of its own crash and hang diagnostics: it makes them into
// records, keeps them in companion-reports.json in the data folder and hands them to the
// bridge in passes, one at a time, as far as the owner's consent allows. Lives on the
// executor; the lock guards the file and the pass state.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/crash/crash.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

class CrashReporter {
 public:
  static constexpr std::chrono::seconds kSpacing{600};
  CrashReporter(Requests& requests, Defaults& defaults, std::string domain);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Begins to watch consent; a second call adds no second observation.
  void start();
  // A pass, unless one began less than 600 s ago (force skips that spacing).
  void hand_over(bool force = false);
  // Payloads of the crash source: queued unless the owner refused, then a pass.
  void did_receive(const std::vector<nlohmann::json>& payloads);

  // <data folder>/companion-reports.json, worked out on every use.
  static std::string file();
  std::vector<CrashReport> read_queue();
  bool handing() const;
  // Passes that got past their start.
  int passes() const { return passes_; }

 private:
  void consent_changed();
  bool allowed() const;
  bool refused() const;
  void write(const std::vector<CrashReport>& queue);
  Task<void> pass();
  Task<std::optional<int>> post(CrashReport r);

  Requests& requests_;
  Defaults& defaults_;
  std::string domain_;
  mutable std::mutex mu_;
  bool handing_ = false;                                                     // [mu_]
  Executor::Clock::time_point last_pass_ = Executor::Clock::time_point::min();  // [mu_]
  int listening_ = 0;
  int passes_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  Scope scope_;  // last: its tasks end before the fields they use
};

}  // namespace tolvo::companion
