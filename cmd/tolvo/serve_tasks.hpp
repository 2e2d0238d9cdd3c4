#pragma once
// The plumbing of `tolvo serve`'s running life: end signals, background tasks under the
// diagnostics guard, and the one-shot signals the shutdown waits on.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/discovery.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/time.hpp"
#include "lib/base/event.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

// The wrap of the service's task group: a task runs under the diagnostics guard, so an
// exception that leaves it is recorded as a report and then ends the process, as an uncaught
// failure does.
void run_guarded(const std::string& name, const std::function<void()>& task);

// The signals that end the service.
inline const std::vector<int> kEndSignals = {SIGINT, SIGTERM};

// Blocks the end signals on the calling thread, so every thread started after it inherits
// the mask and only the signal watch takes them; SIGPIPE is ignored, so a peer that goes away
// is a write error, not the end of the process. Restores the old mask when destroyed.
class EndSignals {
 public:
  explicit EndSignals(const std::vector<int>& signals = kEndSignals);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  sigset_t old_{};
  bool restore_ = false;
};

// Takes the end signals on a thread of its own (through a signalfd) and cancels the service
// context at the first one. stop() ends the watch and joins its task.
class SignalWatch {
 public:
  static Result<std::unique_ptr<SignalWatch>> start(Context service, const std::vector<int>& signals = kEndSignals);
  ~SignalWatch();
  void stop();

 private:
  SignalWatch() = default;
  int sfd_ = -1;
  int wake_ = -1;
  TaskGroup thread_{run_guarded};
};

// The main door's end: room for one error, then closed. The waiter also wakes when the
// service context ends.
class ServeEnd {
 public:
  void put(std::optional<Error> err);  // writes (when err is set) and closes
  // Blocks until closed or ctx ends; true when closed.
  bool wait(const Context& ctx);
  std::optional<Error> error() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Runs fn every period until ctx ends; the first run comes one period after the call.
void every(const Context& ctx, std::chrono::milliseconds period, const std::function<void()>& fn);

// A host waits for the relay account that the Mac gives it ("account.json" in the data
// folder). Missing, it says so at once and then at most every 10 minutes while it stays
// missing, and again after it was lost; it says when the account appears.
class AccountWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeat = std::chrono::minutes(10);

  AccountWatch(const std::string& dir, log::Logger& log);
  void pass(bool present, Clock::time_point now);

 private:
  std::string file_;
  log::Logger& log_;
  std::optional<bool> had_;  // the previous pass's answer; none before the first pass
  std::optional<Clock::time_point> told_;
};

// Runs the account watch on dir: a pass at once, then one every period until ctx ends.
// present answers whether the account is there.
void watch_account(const Context& ctx, const std::string& dir, log::Logger& log, std::chrono::milliseconds period,
                   const std::function<bool()>& present);

// A phone that may find this Mac on the local network through its private announcement.
using Grant = discovery::Grant;

// One grant per phone with an end-to-end key that is not trusted through the Mac, in order.
std::vector<Grant> grants_of(const std::vector<pair::Device>& devices);

// The discovery's grants hook: none on a host; on a Mac each call reads the pairing files
// again when they changed and answers grants_of of the phones then.
std::function<std::vector<Grant>()> discovery_grants(std::shared_ptr<pair::Keeper> keeper, bool host);

}  // namespace tolvo::cli
