#pragma once
// The phones group: the routes a phone uses around pairing (connect, nonce, proofs, install),
// its own record and the device list, end-to-end key enrolment, browser sign-in by key,
// pushes, the relay account, browser pairing and the direct-link door; and the relay
// bookkeeping other groups share after a pairing change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/direct_book.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/bans.hpp"
#include "internal/pair/pair.hpp"
#include "internal/relay/account.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/timers.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;

inline const Error ErrNotWaiting = Error::sentinel("that code is not waiting");

// A phone's push registration, a sealed push and the relay account: the push and relay
// packages' own forms.
using PushPhone = ::tolvo::notify::Phone;
using SealedPush = ::tolvo::notify::Push;
using RelayAccountInfo = ::tolvo::relay::AccountInfo;

// A fixed number of slots; a taker never waits.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool try_take();
  void give();
  int free() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

// Direct links that name no known device wait their pause in at most this many at once.
inline constexpr int kUnknownPauses = 64;

class Phones {
 public:
  static constexpr std::string_view kName = "phones";
  struct Deps {
    const Guards* guards = nullptr;  // who, lan_peer, via_channel, outsider
    std::shared_ptr<::tolvo::pair::Keeper> keeper;
    // Failure counts of sign-in keys and direct links; empty: the group keeps its own.
    std::shared_ptr<::tolvo::pair::Bans> bans;
    std::shared_ptr<::tolvo::log::Logger> log;  // empty: the default logger
    std::string e2e_public;                       // the Mac's X25519 public key, 32 bytes, or empty
    bool guest_replies = false;
    bool host_mode = false;
    std::string computer_id;
    std::function<std::string()> current_computer_id;
    Required<std::function<std::string()>, "computer_name"> computer_name;
    std::string relay_origin;
    // Relay hooks; each only queues its work.
    Required<std::function<void(const std::string& key_hash, const std::string& role)>, "on_link"> on_link;
    Required<std::function<void(const std::string& key_hash)>, "on_unlink"> on_unlink;
    Required<std::function<void()>, "phones_changed"> phones_changed;  // the copy of the phone list to other computers
    Required<std::function<void()>, "rouse"> rouse;                    // the live hub looks at its rows now
    // The push builder's test notice, and the relay's push sender.
    std::function<Result<SealedPush>(const PushPhone&, const std::string& computer_name)> test_push;
    std::function<bool(const SealedPush&)> send_push;
    std::function<RelayAccountInfo()> relay_account;
    std::function<Status(const std::string& account, const std::string& by)> adopt_relay_account;
    Required<std::function<Status(const std::string& pairing, const std::string& sealed_b64)>, "send_pairbox">
        send_pairbox;
    Required<std::function<std::string()>, "remote_state"> remote_state;
    // The direct door.
    DirectFunc direct;
    Required<std::function<bool()>, "remote_on"> remote_on;
    std::chrono::nanoseconds self_unlink{0};  // zero: 1 s
    std::chrono::nanoseconds recheck{0};      // the direct links' watch period; zero: 2 s
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Phones(Deps deps);
  ~Phones();

  // ---- connect, proofs, install ----
  void connect_begin(net::ResponseWriter& w, net::Request& r);
  void connect_nonce(net::ResponseWriter& w, net::Request& r);
  void connect_poll(net::ResponseWriter& w, net::Request& r);
  void prove(net::ResponseWriter& w, net::Request& r);
  void install_verifier(net::ResponseWriter& w, net::Request& r);
  // ---- the caller and the devices ----
  void me(net::ResponseWriter& w, net::Request& r);
  void devices(net::ResponseWriter& w, net::Request& r);
  void device_revoke(net::ResponseWriter& w, net::Request& r);
  void enroll_e2e(net::ResponseWriter& w, net::Request& r);
  // ---- browsers, pushes, the relay account ----
  void pair(net::ResponseWriter& w, net::Request& r);
  void push_register(net::ResponseWriter& w, net::Request& r);
  void push_settings(net::ResponseWriter& w, net::Request& r);
  void push_test(net::ResponseWriter& w, net::Request& r);
  void relay_account_get(net::ResponseWriter& w, net::Request& r);
  void relay_account_post(net::ResponseWriter& w, net::Request& r);
  void pair_browser(net::ResponseWriter& w, net::Request& r);
  // ---- the direct-link door ----
  void v1_stream(net::ResponseWriter& w, net::Request& r);

  // ---- shared with the setup, join and companion groups ----
  // The setup page's approval of a waiting connect request: none ever waits.
  Status approve_code(const std::string& code);
  // A newly issued token and its role: the relay learns the link, other computers the list.
  void note_link(const std::string& raw, const std::string& role);
  void forget_hash(const std::vector<std::string>& hashes);
  Status revoke_phone(const std::string& name);
  // The relay learns the new role of every changed device.
  void note_roles(const std::vector<::tolvo::pair::Device>& changed);
  // Over the caller's own channel, or straight from a LAN peer that is no browser or proxy.
  bool private_link(const net::Request& r) const;

  // Ends the self-unlink timers; the serve wiring calls it at shutdown.
  void stop();

  DirectBook& book() { return book_; }
  const Slots& unknown_pause() const { return unknown_pause_; }
  // The one waiting connect request of the Wi-Fi, made on first use.
  std::shared_ptr<::tolvo::pair::Desk> desk();

 private:
  std::optional<::tolvo::pair::Identity> who(const net::Request& r) const;
  bool lan_peer(const net::Request& r) const;
  // A LAN peer that came through no proxy and is no browser page.
  bool straight_from_lan(const net::Request& r) const;
  // The caller when it is a paired device: not the holder of the pairing key itself.
  std::optional<::tolvo::pair::Identity> approved(const net::Request& r) const;
  bool via_channel(const net::Request& r) const;
  ::tolvo::log::Logger& log() const;
  std::optional<::tolvo::pair::Guest> shown_guest(const std::optional<::tolvo::pair::Guest>& g) const;
  void forget_revoked(net::ResponseWriter& w, const net::Request& r, const std::vector<std::string>& removed);
  std::optional<::tolvo::pair::Identity> relay_account_caller(net::ResponseWriter& w, const net::Request& r);
  bool relay_joinable(const std::string& id, const std::string& source) const;
  void undo_browser(const std::string& id);
  std::string attempt_from(const net::Request& r) const;
  void refuse_unknown_name(net::ResponseWriter& w, net::Request& r);
  void watch_stream(const Context& link, const std::string& key_hash, const ::tolvo::pair::Identity& was,
                    bool outside);
  std::chrono::nanoseconds watch_period() const;

  const Deps deps_;
  std::mutex mu_;
  std::shared_ptr<::tolvo::pair::Desk> desk_;
  std::shared_ptr<::tolvo::pair::Bans> bans_;
  Timers timers_;
  DirectBook book_;
  Slots unknown_pause_{kUnknownPauses};
};

// ---- where a request comes from ----
// address_host and from_browser are with the guards (guards.hpp).
// A browser page of another site; the bridge's own page, same origin, passes.
bool from_other_site(const net::Request& r);
// ---- browser pairing ----
inline constexpr std::string_view kBrowserPrefix = "Browser \xE2\x80\x93 ";
// An X25519 exchange with the key succeeds with a non-zero secret.
bool agrees(std::string_view raw);
// "https://" and the lower-case host of an https URL, ":443" dropped; "" for anything else.
std::string https_origin(std::string_view text);
struct PairInput {
  std::string computer_id;
  std::string plain;
};
// Six decimal digits over the boxes, in computer-id order.
std::string pair_code(std::vector<PairInput> inputs);
// At most 24 printable characters, single spaces; "Web" when nothing is left.
std::string clean_browser_name(std::string_view name);
Result<std::string> browser_box(const std::string& computer_id, const std::string& name,
                                const std::string& device_key, std::string_view mac_pub,
                                const std::string& relay_origin);

}  // namespace tolvo::httpapi
