#include "internal/confirm/confirm.hpp"

namespace tolvo::confirm {

Store::Store() : Store([] { return Clock::now(); }) {}

Store::Store(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Result<std::string> Store::issue(std::string_view session_id, std::string_view op, std::string_view text) {
  std::string token = crypto::hex_encode(crypto::random_bytes(32));
  const auto key = crypto::sha256(token);
  std::lock_guard lock(mu_);
  const auto now = now_();
  std::erase_if(items_, [&](const auto& kv) { return !(kv.second.expires > now); });
  items_[key] = Item{std::string(session_id), std::string(op), crypto::sha256(text), now + kTtl};
  return token;
}

Status Store::redeem(std::string_view token, std::string_view session_id, std::string_view op,
                     std::string_view text) {
  const auto sum = crypto::sha256(text);
  const auto key = crypto::sha256(token);
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return fail(ErrMismatch);
  // Spent on the first try, whatever the outcome, so a refused repeat cannot be retried.
  Item item = std::move(it->second);
  items_.erase(it);
  if (!(now_() < item.expires) || item.session_id != session_id || item.op != op) return fail(ErrMismatch);
  if (!crypto::constant_time_equal(crypto::as_text(item.sum), crypto::as_text(sum))) return fail(ErrMismatch);
  return {};
}

}  // namespace tolvo::confirm
