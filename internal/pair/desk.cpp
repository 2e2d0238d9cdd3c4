#include "internal/pair/desk.hpp"

#include "lib/crypto/crypto.hpp"

namespace tolvo::pair {

Desk::Desk(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Result<std::string> Desk::nonce() {
  std::string n = crypto::hex_encode(crypto::random_bytes(32));
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::erase_if(nonces_, [&](const auto& kv) { return !(kv.second > now); });
  if (nonces_.size() >= kNonceMax) return fail(ErrNonces);
  nonces_[n] = now + kConnectTtl;
  return n;
}

std::optional<Desk::Polled> Desk::poll(const std::string&) const { return std::nullopt; }
std::optional<Desk::Claimed> Desk::claim(const std::string&) const { return std::nullopt; }
bool Desk::unclaim(const std::string&) const { return false; }
bool Desk::complete(const std::string&, const std::string&, const std::string&) const { return false; }
std::optional<Desk::Resolved> Desk::resolve(const std::string&, const std::string&, const std::string&) const {
  return std::nullopt;
}
std::optional<Desk::Waiting> Desk::pending() const { return std::nullopt; }
std::string Desk::pending_from() const { return {}; }

}  // namespace tolvo::pair
