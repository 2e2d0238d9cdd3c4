#pragma once
// The private LAN announcer: keeps this Mac's discovery record published while the relay agent
// runs. It re-plans the record on every nudge and timer, leaves a running publication alone
// while the record's key is unchanged, replaces it when the key changes, and restarts a
// publisher that died after a growing back-off.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/discovery/discovery.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::relay {

inline constexpr std::chrono::seconds kPrivateAddrEvery{30};
inline constexpr std::chrono::seconds kPrivateBackoffMin{2};
inline constexpr std::chrono::seconds kPrivateBackoffMax{120};
inline constexpr std::chrono::seconds kPrivateHealthy{60};  // a publication this long resets the back-off

// Runs one publication of the record until the context ends; the result when it ended itself.
using PublishFn = std::function<Status(const Context&, const discovery::Announcement&)>;
// A one-shot timer: fire runs once after d unless the handle is dropped first.
using AfterFn = std::function<std::shared_ptr<void>(std::chrono::nanoseconds d, std::function<void()> fire)>;

struct PrivateConfig {
  std::optional<e2e::PrivateKey> mac;
  std::string computer_id;
  int port = 0;
  std::function<std::vector<discovery::Grant>()> grants;     // unset: none
  std::function<std::optional<discovery::Addr>()> addr;       // unset: discovery::system_lan_addr
  std::function<discovery::Time()> clock;                     // unset: the system clock
  AfterFn after;                                              // unset: the loop's own timed wait
  e2e::Random rand;                                           // unset: the secure random source
  PublishFn publish;                                          // unset: private_publish with environ
  std::chrono::nanoseconds addr_every{0};                     // 0 or less: kPrivateAddrEvery
  std::vector<std::string> environ;                           // the bridge's environment
};

// The dns-sd command line of a record, the program first.
std::vector<std::string> private_args(const discovery::Announcement& a);
// Checks the record and publishes it until ctx ends (dns-sd, else Avahi), with the plain part
// of environ (the bridge's environment): the bridge's keys never reach the publisher.
Status private_publish(const Context& ctx, const discovery::Announcement& a, const std::vector<std::string>& environ);

class PrivateRunner {
 public:
  explicit PrivateRunner(PrivateConfig cfg);
  PrivateRunner(const PrivateRunner&) = delete;
  PrivateRunner& operator=(const PrivateRunner&) = delete;

  // Until ctx ends; a running publication is stopped before it returns.
  void run(const Context& ctx);
  // Asks for a re-plan soon; never blocks.
  void changed();

  const PrivateConfig& config() const { return cfg_; }

 private:
  struct Publishing;
  Result<discovery::Announcement> plan(discovery::Time now);
  std::unique_ptr<Publishing> start(const Context& ctx, const discovery::Announcement& rec, discovery::Time now);
  void stop(std::unique_ptr<Publishing>& p);

  PrivateConfig cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool changed_ = false;     // [mu_]
  uint64_t fired_ = 0;       // [mu_] the turn whose timer fired
};

}  // namespace tolvo::relay
