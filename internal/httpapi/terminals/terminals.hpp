#pragma once
// Live terminals for phones: tmux panes of desktop-app sessions, direct threads' terminals and
// private shells on this Mac (/api/term...), and the owner's named SSH shells on the computers
// this Mac added (/api/hosts/{hid}/shells..., /api/ssh/...). Output is a raw byte stream; keys
// need the terminal's keyboard claim; unwatched terminals are reaped.
//
// Lock: mu_ guards the two owner maps and the start locks, and is held for one map operation
// at a time; a computer's start lock is held from the count of its shells to the new one's start.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/pair/pair.hpp"
#include "internal/term/term.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;
class Guests;
struct CapReason;
class RevokedWatch;

// The text handed to an agent for a terminal's screen: trailing blanks cut, at most the last
// 12288 bytes from a whole line, fenced so that no fence inside it closes it.
std::string screen_message(std::string_view screen);

// Shared by both route families: one input call (keys need the claim, a size does not) and
// one claim call, each decoded strictly.
Result<Reply> input_term(net::Request& r, term::Term& t);
Result<Reply> claim_term(net::Request& r, term::Term& t);
// One JSON object of at most limit bytes with no key outside keys; nullopt when it is not. A
// null value counts as absent.
std::optional<nlohmann::json> read_term_body(net::Request& r, size_t limit, std::initializer_list<const char*> keys);

class Terminals {
 public:
  static constexpr std::string_view kName = "terminals";

  // One computer this Mac added, as the SSH shells read it.
  struct Host {
    std::string target;  // the SSH destination
    std::string name;
    std::string os;  // empty: Linux
    bool terminal_only = false;
    std::string computer_id;
  };
  // The added computers; the remote-computers code provides it.
  class Hosts {
   public:
    virtual ~Hosts() = default;
    virtual std::vector<Host> list() const = 0;
    // The computer whose shell id is id.
    virtual std::optional<Host> by_shell(const std::string& id) const = 0;
    // The ssh command line of an interactive login on it.
    virtual std::vector<std::string> shell_argv(const Host& h) const = 0;
    // 16 lower-case hex digits naming the computer in shell ids.
    virtual std::string shell_id(const Host& h) const = 0;
  };

  struct Deps {
    std::shared_ptr<term::Manager> terms{};      // empty: this Mac has no terminals
    std::shared_ptr<term::Manager> ssh_terms{};  // empty, or hosts empty: no SSH shells
    std::shared_ptr<const Hosts> hosts{};
    const Guards* guards = nullptr;
    std::shared_ptr<Guests> guests{};  // empty: the owner opens every kind, others panes only
    // A session's record (null when unknown); a desktop-app link failure as the error.
    Required<std::function<Result<nlohmann::json>(const Context&, const std::string&)>, "lookup_session">
        lookup_session{};
    // The session's folder on this Mac; unset or failing: it has none.
    Required<std::function<Result<std::string>(const Context&, const nlohmann::json&)>, "session_dir"> session_dir{};
    Required<std::function<Result<term::TermPtr>(const Context&, const std::string&)>, "acp_term_open"> acp_term_open{};
    // Hands a direct thread the screen text; the answer to give.
    Required<std::function<Result<Reply>(const net::Request&, const std::string&, const std::string&)>,
             "acp_attach_screen">
        acp_attach_screen{};
    Required<std::function<Status(const Context&, const std::string&, const std::string&, bool)>, "send_message">
        send_message{};
    Required<std::function<std::unique_ptr<RevokedWatch>(const net::Request&, const pair::Identity&)>, "revoked">
        revoked{};
    // Runs the reapers (the bridge's diagnostics guard); unset: plainly.
    Required<TaskGroup::Wrap, "guard"> guard{};
    Context base = Context::background();  // ends with the bridge
    std::chrono::milliseconds reap_every{0};  // zero: 10 s
    std::shared_ptr<log::Logger> log{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Terminals(Deps deps);
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // ---- /api/term ----
  Result<Reply> term_open(net::Request& r);
  void term_out(net::ResponseWriter& w, net::Request& r);  // streams
  Result<Reply> term_in(net::Request& r);
  Result<Reply> term_claim(net::Request& r);
  Result<Reply> term_attach(net::Request& r);
  Result<Reply> term_close(net::Request& r);

  // ---- SSH shells ----
  Result<Reply> ssh_shells(net::Request& r);
  Result<Reply> ssh_start(net::Request& r);
  Result<Reply> ssh_open(net::Request& r);
  Result<Reply> ssh_restart(net::Request& r);
  Result<Reply> ssh_end(net::Request& r);
  void ssh_out(net::ResponseWriter& w, net::Request& r);  // streams
  Result<Reply> ssh_in(net::Request& r);
  Result<Reply> ssh_claim(net::Request& r);
  Result<Reply> ssh_close(net::Request& r);

  // ---- for the remote-computers routes ----
  // Ends every SSH shell of no computer in the list (and every malformed one).
  void sweep_shells(const Context& ctx);
  // Ends every shell of one computer.
  void end_shells(const Context& ctx, const Host& h);
  // One row per added computer for the computer list.
  nlohmann::json shell_rows() const;

  // One reaper pass over a manager at now, and the owner entries of ended terminals dropped.
  void reap_once(term::Manager& m, std::chrono::steady_clock::time_point now);

 private:
  struct Tie {
    std::string session;
    std::string kind;  // "pane", "thread" or "shell"
  };
  struct Found {
    term::TermPtr term;
    std::string session;
    pair::Identity who;
  };
  std::optional<pair::Identity> who(const net::Request& r) const;
  std::optional<CapReason> may_open(const pair::Identity& c, std::string_view kind) const;
  Result<Found> term_for(const net::Request& r);
  void stream_term(net::ResponseWriter& w, net::Request& r, const term::TermPtr& t, const pair::Identity& who);
  void own_term(const term::TermPtr& t, Tie tie);
  void start_reaper(std::once_flag& once, const std::shared_ptr<term::Manager>& m, const char* name);
  void drop_ended();

  Result<pair::Identity> ssh_allowed(const net::Request& r) const;
  // The added computer of the call's {hid}, with that id.
  struct HostAt {
    Host host;
    std::string hid;
  };
  Result<HostAt> ssh_host(const net::Request& r) const;
  Result<std::string> ssh_shell_id(const net::Request& r, const std::string& hid) const;
  Result<Found> ssh_term(const net::Request& r);
  std::string shell_prefix(const Host& h) const;
  // The lock a computer's shell starts take turns on, by its shell prefix.
  std::shared_ptr<std::mutex> start_lock(const std::string& prefix);

  std::shared_ptr<log::Logger> logger() const;

  const Deps deps_;
  Context life_;  // the reapers' context: the base, ended at destruction
  mutable std::mutex mu_;
  std::map<std::string, Tie> term_owner_;         // [mu_] terminal id → what it was opened for
  std::map<std::string, std::string> ssh_owner_;  // [mu_] terminal id → shell id
  // [mu_] shell prefix → the start lock of that computer; one per added computer at most
  std::map<std::string, std::shared_ptr<std::mutex>> start_locks_;
  std::once_flag reap_once_, ssh_reap_once_;
  TaskGroup tasks_;  // the two reapers; joined when the group goes
};

// The pieces of SSH shell ids: "ps-", the computer's 16 hex digits, "-", 6 hex digits.
inline constexpr std::string_view kShellPrefix = "ps-";
bool valid_host_id(std::string_view hid);
bool valid_shell_id(std::string_view sid);

}  // namespace tolvo::httpapi
