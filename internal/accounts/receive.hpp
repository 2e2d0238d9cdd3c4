#pragma once
// The receiving end of an account copy: one-time codes with their X25519 keys, and the account
// taken in with its secret or login files put in place.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/accounts/copy.hpp"

namespace tolvo::accounts {

inline constexpr std::chrono::seconds kReceiveFor{600};
inline constexpr size_t kReceiveMost = 4;

class Receives {
 public:
  std::function<timefmt::Time()> clock{};  // empty: the system clock

  struct Begun {
    std::string code;        // 32 lowercase hex digits
    std::string public_key;  // 32 bytes
    timefmt::Time until;
  };
  Result<Begun> begin();
  // The private key of a code that is still waiting; a code works once.
  std::optional<std::string> take(const std::string& code);

 private:
  struct Receipt {
    std::string key;
    timefmt::Time made, until;
  };
  timefmt::Time now() const;
  void drop_expired_locked(timefmt::Time at);
  std::mutex mu_;
  std::map<std::string, Receipt> waiting_;
};

// Writes each file under its name in folder (made 0700), 0600.
Status write_login_files(const std::filesystem::path& folder, const std::map<std::string, std::string>& files);
// The secret to keep for a received Bedrock copy, and whether it is usable.
std::pair<std::string, bool> received_bedrock(std::string_view auth, std::string_view payload);

}  // namespace tolvo::accounts
