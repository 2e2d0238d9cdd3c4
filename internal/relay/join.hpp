#pragma once
// The relay side of joining by invite: the list of live invites the relay may open channels
// for, the handshake of a join channel, the watch that counts a join as failed when nothing
// opens in time, and the marks every replayed call of a join channel carries.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/e2e/e2e.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::relay {

// Writes one text frame on the live relay connection.
using SendFrame = std::function<Status(const nlohmann::json& frame)>;

inline constexpr auto kJoinFirstWait = std::chrono::seconds(15);
inline constexpr size_t kMaxInviteIds = 64;

// The pairing keeper's side of a join; every hook may be unset.
struct JoinHooks {
  // The invite's 32-byte pre-shared key; nullopt for an unknown, ended or used invite.
  std::function<std::optional<std::string>(const std::string& hash)> join_psk;
  // Counts one failed join on the invite.
  std::function<void(const std::string& hash)> join_failed;
  // Counts one completed handshake with the phone's key; false: the invite may not be joined.
  std::function<bool(const std::string& hash, const std::string& phone_key)> join_shook;
};

// The join state of one relay channel opened for an invite; it lives as long as the channel.
class JoinChannel {
 public:
  enum State : int { kUnsettled = 0, kOpened = 1, kFailed = 2 };

  explicit JoinChannel(std::string hash) : hash_(std::move(hash)) {}

  const std::string& hash() const { return hash_; }
  const std::string& key() const { return key_; }    // standard base64, 44 characters
  const std::string& code() const { return code_; }  // four digits
  int state() const { return state_.load(); }

  // The join marks on a replayed call, in place of whatever the phone sent; a join call never
  // carries a bearer token.
  void mark(net::Headers& headers) const;

  // Settles the join as failed; true when this call did (JoinFailed is then counted once).
  bool settle_failed(const JoinHooks& hooks);

 private:
  friend struct JoinAccess;
  std::string hash_;
  std::string key_;
  std::string code_;
  std::atomic<int> state_{kUnsettled};
};

struct JoinAccepted {
  e2e::Session session;
  std::string reply;
};
// The handshake of a join channel; nullopt refuses the channel. A handshake that fails after
// the invite's key was found counts one failed join; an unknown invite or a JoinShook "no" does not.
std::optional<JoinAccepted> accept_join(const std::optional<e2e::PrivateKey>& mac, const JoinHooks& hooks, JoinChannel& join,
                                        std::string_view hello, const e2e::Random& random = e2e::secure_random());

// For every received frame, with whether it opened: whether the channel may go on. Without
// join state that is the opened flag itself. The first frame that opens proves the invite; a
// failure before it settles the join as failed.
bool join_opened(JoinChannel* join, bool opened, const JoinHooks& hooks);

// Started once the reply went out: when nothing has opened within wait, the join is settled
// as failed and cancel ends the channel. Stopping (or destroying) it first counts nothing.
class JoinWatch {
 public:
  JoinWatch(JoinChannel* join, JoinHooks hooks, std::function<void()> cancel,
            std::chrono::milliseconds wait = kJoinFirstWait);
  ~JoinWatch() { stop(); }
  JoinWatch(const JoinWatch&) = delete;
  JoinWatch& operator=(const JoinWatch&) = delete;
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  TaskGroup timer_;
};

// The "invites" frame, brought up to date on one connection: written only when the list of
// valid hashes (the first kMaxInviteIds) differs from the one last written there.
class InviteSync {
 public:
  // A new connection gets the list once, also when it is empty.
  void restart();
  // The caller holds the lock that keeps the relay's other flushes apart from this one.
  Status sync(const std::function<std::vector<std::string>()>& invites, const SendFrame& send);

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
};

}  // namespace tolvo::relay
