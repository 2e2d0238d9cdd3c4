#pragma once
// The registry of direct threads: reloaded from their logs, created, started, listed, and
// stopped together; forwards limit, turn, crash and wake events to hooks.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/acp/models.hpp"
#include "internal/acp/session.hpp"
#include "internal/acp/signal.hpp"
#include "internal/acp/spec.hpp"
#include "internal/diag/guard.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

struct Launch {
  std::string account;
  std::string continued_from;
  std::string cause;
  Starter started_by;
  std::string model;
  std::string mode;
  std::string project;
  bool checked = false;
  // The folder as the caller saw it when checking; none for no comparison.
  std::optional<struct ::stat> folder;
};

// How long the fallback wake may take.
inline constexpr auto kWakeTime = std::chrono::seconds(180);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  using LimitHook = std::function<void(const SessionPtr&)>;
  using TurnHook = std::function<void(const SessionPtr&, const Turn&)>;
  using CrashHook = Session::CrashHook;
  using WakeHook = std::function<void(const SessionPtr&)>;

  // Never fails: a missing or unreadable folder, and logs that do not load, are skipped; a log
  // with no thread in it (0 bytes included) is set aside with a warning on log.
  // environ is the base of every agent's environment and holds the PATH agents are found on:
  // the bridge's own, given by its caller.
  static std::shared_ptr<Runtime> open(const std::string& data_dir, std::vector<std::string> environ = {},
                                       log::Logger& log = *log::default_logger());
  ~Runtime();

  const std::string& dir() const { return dir_; }
  Signal& changed() { return changed_; }

  void on_limit(LimitHook h);
  void on_turn(TurnHook h);
  void on_crash(CrashHook h);
  void on_wake(WakeHook h);

  SessionPtr session(const std::string& id);
  // Oldest start first; equal starts by id.
  std::vector<SessionPtr> sessions();

  // Creates and starts a thread, registering it only when its agent is ready.
  Result<SessionPtr> start_with(const Context& ctx, const Spec& spec, const std::string& folder, Launch l);
  // Creates and registers a thread; its owner boots it (Session::boot).
  Result<SessionPtr> begin(const Spec& spec, const std::string& folder, Launch l);
  // Stops every thread and ends every background task; threads stay registered.
  void close();
  // Puts threads idle for after to sleep, checking every after/4 (10 ms to 30 s).
  void sleep_idle(std::chrono::nanoseconds after);

  // The models an agent offers in folder, from a short-lived session that is never kept.
  struct Offer {
    std::vector<Model> models;
    std::string current;
  };
  Result<Offer> offered(const Context& ctx, const Spec& spec, const std::string& folder);

 private:
  Runtime() = default;
  Result<SessionPtr> create(const Spec& spec, const std::string& folder, const Launch& l);
  void wire(const SessionPtr& s);
  void wake_session(const SessionPtr& s);
  void register_session(const SessionPtr& s);
  template <class H>
  void set_hook(H Runtime::*member, H h);

  std::string dir_;
  std::vector<std::string> environ_;
  Signal changed_;
  std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  LimitHook on_limit_;
  TurnHook on_turn_;
  CrashHook on_crash_;
  WakeHook on_wake_;
  std::optional<Context> idle_;
  TaskGroup idle_task_{diag::guarded};
  bool closed_ = false;
};

// The identity of the folder at path, refusing one that moved or is reached through a link when
// checked.
Result<struct ::stat> identify(const std::string& path, bool checked);

}  // namespace tolvo::acp
