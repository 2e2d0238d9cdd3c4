#pragma once
// One-time confirmation tokens: a request that cannot be undone runs only on a repeat that
// carries the token its first call was given, bound to a scope, an operation and the request text.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::confirm {

using Clock = std::chrono::system_clock;

inline constexpr auto kTtl = std::chrono::seconds(120);

// Every failed redemption, whatever the reason, so callers answer them all alike.
inline const Error ErrMismatch = Error::sentinel("confirm mismatch");

class Store {
 public:
  // The system clock and no tokens.
  Store();
  explicit Store(std::function<Clock::time_point()> now);

  // A token for the scope, operation and request text: 64 lower-case hexadecimal digits.
  Result<std::string> issue(std::string_view session_id, std::string_view op, std::string_view text);
  // Spends the token; success only when it is open and was issued for these same values.
  Status redeem(std::string_view token, std::string_view session_id, std::string_view op,
                std::string_view text);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  struct Item {
    std::string session_id;
    std::string op;
    crypto::Sha256 sum;
    Clock::time_point expires;
  };

  std::mutex mu_;
  std::function<Clock::time_point()> now_;
  // Keyed by the token's SHA-256: a lookup's timing tells nothing about an open token.
  std::map<crypto::Sha256, Item> items_;

  friend struct StoreProbe;  // tests look at what stays in memory
};

}  // namespace tolvo::confirm
