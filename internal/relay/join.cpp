#include "internal/relay/join.hpp"

#include "lib/base/tasks.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::relay {

struct JoinAccess {
  static void settle(JoinChannel& j, std::string key, std::string code) {
    j.key_ = std::move(key);
    j.code_ = std::move(code);
  }
  static std::atomic<int>& state(JoinChannel& j) { return j.state_; }
};

namespace {

bool invite_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void JoinChannel::mark(net::Headers& headers) const {
  headers.del("Authorization");
  headers.set("X-Pelk-Join", hash_);
  headers.set("X-Pelk-Join-Key", key_);
  headers.set("X-Pelk-Join-Code", code_);
}

bool JoinChannel::settle_failed(const JoinHooks& hooks) {
  int expected = kUnsettled;
  if (!state_.compare_exchange_strong(expected, kFailed)) return false;
  if (hooks.join_failed) hooks.join_failed(hash_);
  return true;
}

std::optional<JoinAccepted> accept_join(const std::optional<e2e::PrivateKey>& mac, const JoinHooks& hooks, JoinChannel& join,
                                        std::string_view hello, const e2e::Random& random) {
  if (!mac || !hooks.join_psk) return std::nullopt;
  auto psk = hooks.join_psk(join.hash());
  if (!psk) return std::nullopt;
  auto joined = e2e::accept_join(*mac, hello, *psk, random);
  if (!joined) {
    join.settle_failed(hooks);
    return std::nullopt;
  }
  std::string key = crypto::base64_encode(crypto::as_text(joined->phone.bytes), crypto::B64::Std);
  if (hooks.join_shook && !hooks.join_shook(join.hash(), key)) return std::nullopt;
  JoinAccess::settle(join, std::move(key), std::move(joined->code));
  return JoinAccepted{std::move(joined->session), std::move(joined->reply)};
}

bool join_opened(JoinChannel* join, bool opened, const JoinHooks& hooks) {
  if (!join) return opened;
  if (!opened) {
    join->settle_failed(hooks);
    return false;
  }
  int expected = JoinChannel::kUnsettled;
  JoinAccess::state(*join).compare_exchange_strong(expected, JoinChannel::kOpened);
  return join->state() == JoinChannel::kOpened;
}

JoinWatch::JoinWatch(JoinChannel* join, JoinHooks hooks, std::function<void()> cancel, std::chrono::milliseconds wait) {
  if (!join) return;
  timer_.start("join-watch", [this, join, hooks = std::move(hooks), cancel = std::move(cancel), wait] {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, wait, [this] { return stopped_; })) return;
    }
    if (join->settle_failed(hooks) && cancel) cancel();
  });
}

void JoinWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Stopped from its own cancel, the group lets the timer go: it touches nothing of this once
  // cancel returns.
  timer_.join();
}

void InviteSync::restart() {
  std::lock_guard lock(mu_);
  last_.reset();
}

Status InviteSync::sync(const std::function<std::vector<std::string>()>& invites, const SendFrame& send) {
  if (!invites) return {};
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& hash : invites()) {
    if (ids.size() == kMaxInviteIds) break;
    if (invite_hash(hash)) ids.push_back(hash);
  }
  std::string text = ids.dump();
  std::lock_guard lock(mu_);
  if (last_ == text) return {};
  TRY_STATUS(send(nlohmann::json{{"t", "invites"}, {"ids", std::move(ids)}}));
  last_ = std::move(text);
  return {};
}

}  // namespace tolvo::relay
