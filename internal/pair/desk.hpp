#pragma once
// The connect desk: install nonces for phones on this computer's network, and the slot of a
// connect request waiting for the person at the computer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/base/error.hpp"

namespace tolvo::pair {

inline const Error ErrNonces = Error::sentinel("too many install nonces");

class Desk {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr size_t kNonceMax = 32;
  static constexpr auto kConnectTtl = std::chrono::seconds(120);

  struct Polled {
    std::string status, code, key, name;
  };
  struct Claimed {
    std::string name, install;
  };
  struct Resolved {
    std::string id, name;
  };
  struct Waiting {
    std::string code, name, install;
  };

  explicit Desk(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // A nonce of 64 lower-case hexadecimal digits that lives kConnectTtl; ErrNonces while
  // kNonceMax others are outstanding.
  Result<std::string> nonce();

  // Phones enroll by the owner's setup code or an invite, so no connect request is ever
  // placed: every request operation answers that nothing is waiting.
  std::optional<Polled> poll(const std::string& id) const;
  std::optional<Claimed> claim(const std::string& code) const;
  bool unclaim(const std::string& code) const;
  bool complete(const std::string& code, const std::string& status, const std::string& key) const;
  std::optional<Resolved> resolve(const std::string& code, const std::string& status, const std::string& key) const;
  std::optional<Waiting> pending() const;
  std::string pending_from() const;

  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

 private:
  std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, Clock::time_point> nonces_;  // nonce to expiry
};

// A desk with the wall clock and nothing in it.
inline std::shared_ptr<Desk> new_desk() { return std::make_shared<Desk>(); }

}  // namespace tolvo::pair
