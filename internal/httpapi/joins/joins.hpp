#pragma once
// The joins group: a phone joining by invite over its relay join channel, the owners'
// decision on waiting joins, and the in-memory book that ties the two together.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/required.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pair/invite.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/prompt.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/timers.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;
class Phones;  // phones/phones.hpp

using Time = std::chrono::system_clock::time_point;  // as in guards.hpp

inline constexpr size_t kJoinBookMost = 256;
inline constexpr size_t kJoinedMost = 5;
inline constexpr auto kJoinedKeep = std::chrono::hours(24);
inline constexpr auto kCompanionGone = std::chrono::seconds(10);
inline constexpr auto kAskEvery = std::chrono::seconds(30);
inline constexpr auto kJoinWait = std::chrono::seconds(25);
inline constexpr auto kJoinDialog = std::chrono::seconds(120);

// One completed join as the companion lists it.
struct JoinedNotice {
  std::string name;
  std::string platform;
  std::string role;
  Time at{};
};

// The joins in flight, in memory only. One lock guards it all; nothing is called out under it.
class JoinBook {
 public:
  struct Asked {
    bool push = false;
    bool dialog = false;
    std::chrono::nanoseconds later{0};
  };
  Asked ask(const std::string& id, const std::string& key, Time now);
  void fired(const std::string& id);
  void dialog_done(const std::string& id);
  void note_joined(JoinedNotice n);
  std::vector<JoinedNotice> recent_joins(Time now);
  void watch(Time now);
  bool companion_watching(Time now);
  // The hash's wake signal: a context that moved() cancels.
  Context wait(const std::string& hash);
  void moved(const std::string& hash);
  void hold(const std::string& hash, const std::string& token);
  struct Taken {
    std::string token;
    bool known = false;
  };
  Taken take(const std::string& hash);
  // Zero: 30 s.
  void set_every(std::chrono::nanoseconds every);

 private:
  struct AskState {
    Time last{};
    std::string pushed;
    std::string shown;
    bool dialog = false;
    bool later = false;
  };
  std::mutex mu_;
  std::map<std::string, Context> waits_;
  std::map<std::string, std::string> keys_;
  std::map<std::string, bool> given_;
  Time watched_{};
  std::map<std::string, AskState> asks_;
  std::vector<JoinedNotice> joined_;
  std::chrono::nanoseconds every_{0};
};

// Maps a keeper failure to its answer, with X-Pelk-Error set to the code.
void write_join_err(net::ResponseWriter& w, const net::Request& r, const Error& err);

class Joins {
 public:
  static constexpr std::string_view kName = "joins";
  struct Deps {
    const Guards* guards = nullptr;  // who, loopback peers, the channel secret
    std::shared_ptr<::tolvo::pair::Keeper> keeper;
    std::shared_ptr<Phones> phones;  // note_link, forget_hash, private_link
    std::shared_ptr<::tolvo::log::Logger> log;
    std::string computer_id;
    std::function<std::string()> current_computer_id;
    Required<std::function<std::string()>, "computer_name"> computer_name;
    // Unset: the desktop dialog.
    Required<::tolvo::pair::Prompter, "prompt"> prompt;
    Required<std::function<void()>, "on_invites"> on_invites;  // the relay learns the set of live invites changed
    // The push builder's join request and notice; unset: no pushes.
    std::function<Result<notify::Push>(const notify::Phone&, std::string_view text, std::string_view collapse)> join_push;
    std::function<Result<notify::Push>(const notify::Phone&, std::string_view title, std::string_view text,
                                     std::string_view collapse)>
        notice_push;
    std::function<bool(const notify::Push&)> send_push;
    std::chrono::nanoseconds wait{0};       // a waiting GET's longest wait; zero: 25 s
    // Invites: the Mac's end-to-end key (32 bytes, or empty), the origin of invite links,
    // and whether guests who reply may be invited.
    std::string e2e_public;
    std::string invite_origin;
    bool guest_replies = false;
    bool host_mode = false;
    // The guest scope's rows: the desktop app's projects and recent sessions (unset: none)
    // and the direct threads' folders and threads (unset: none).
    Required<std::function<Result<nlohmann::json>(const Context&)>, "pelk_projects"> pelk_projects;
    Required<std::function<Result<nlohmann::json>(const Context&)>, "pelk_sessions"> pelk_sessions;
    Required<std::function<nlohmann::json()>, "acp_projects"> acp_projects;
    Required<std::function<nlohmann::json()>, "acp_threads"> acp_threads;
    // The desktop app's state word (unset: taken as "up") and whether direct threads run here;
    // the desktop app is asked only while it is up or when it is all there is.
    Required<std::function<std::string(const Context&)>, "pelk_now"> pelk_now;
    bool acp = false;
    std::chrono::nanoseconds ask_every{0};  // zero: 30 s
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Joins(Deps deps);
  ~Joins();

  // ---- the phone's join channel ----
  void join_ask(net::ResponseWriter& w, net::Request& r);
  void join_look(net::ResponseWriter& w, net::Request& r);
  // ---- owners ----
  void joins_get(net::ResponseWriter& w, net::Request& r);
  void join_decide(net::ResponseWriter& w, net::Request& r);

  // ---- invites, on the phone door and the local door ----
  void device_invite(net::ResponseWriter& w, net::Request& r);
  void local_invite(net::ResponseWriter& w, net::Request& r);
  void invites_get(net::ResponseWriter& w, net::Request& r);
  void local_invites(net::ResponseWriter& w, net::Request& r);
  void invite_cancel(net::ResponseWriter& w, net::Request& r);
  void local_invite_cancel(net::ResponseWriter& w, net::Request& r);
  void local_scope(net::ResponseWriter& w, net::Request& r);
  void local_invite_png(net::ResponseWriter& w, net::Request& r);
  // ---- the companion's join list ----
  void local_joins(net::ResponseWriter& w, net::Request& r);
  void local_join_decide(net::ResponseWriter& w, net::Request& r);

  // ---- the relay agent's hooks ----
  void fail_join(const std::string& hash);
  bool join_handshake(const std::string& hash, const std::string& key);

  // ---- shared with the invite and setup-code routes ----
  Result<::tolvo::pair::Invite> admit_join(const std::string& id, std::string_view code, std::string_view fp);
  Status decline_join(const std::string& id, std::string_view code, std::string_view fp);
  Status deny_join(const std::string& id);
  void ask_owner(const ::tolvo::pair::Invite& inv);
  void notice_joined(const ::tolvo::pair::Invite& inv);
  bool owner_private(net::ResponseWriter& w, const net::Request& r) const;
  std::string mac_name() const;

  JoinBook& book() { return book_; }
  // Ends the re-ask timers and waits for open dialogs; the serve wiring calls it at shutdown.
  void stop();

 private:
  struct Mark {
    std::string hash;
    std::string key;
    std::string code;
  };
  std::optional<Mark> join_mark_of(const net::Request& r) const;
  void join_answer(net::ResponseWriter& w, const net::Request& r, const ::tolvo::pair::Invite& inv,
                   const Mark& m);
  void claim_ended(const ::tolvo::pair::Invite& inv, bool changed);
  void ask_again(const std::string& id);
  void raise_join(const ::tolvo::pair::Invite& inv);
  void push_join(const ::tolvo::pair::Invite& inv);
  int push_owners(const std::function<Result<notify::Push>(const notify::Phone&)>& seal);
  void invites_changed() const;
  void make_invite(net::ResponseWriter& w, net::Request& r);
  void cancel_invite(net::ResponseWriter& w, net::Request& r);
  void list_invites(net::ResponseWriter& w);
  void decide_join(net::ResponseWriter& w, net::Request& r);
  bool local(net::ResponseWriter& w, const net::Request& r) const;
  ::tolvo::log::Logger& log() const;
  Time now() const;

  const Deps deps_;
  JoinBook book_;
  Timers timers_;
  std::mutex mu_;
  bool stopped_ = false;
  TaskGroup dialogs_;
  Context stop_ = Context::background().child();
};

}  // namespace tolvo::httpapi
