#pragma once
// Guests: the routes a guest may call and the gate that holds each guest request to them,
// the scope of sessions and rows a guest sees, the guest book of ended guests and session
// projects, the end-date sweep and extension, the role guards, and the rules that make a
// guest's desktop-app session ask before it acts.
//
// The gate and the book are used by the authentication wrapper; the filters, scope checks and
// guards are called by the thread, stream and workspace handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/groups.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pane/tmux.hpp"
#include "lib/base/refusal.hpp"
#include "lib/base/context.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::acp {
class Session;
struct State;
}  // namespace tolvo::acp

namespace tolvo::httpapi {

class Guards;

// The scope check a guest route needs.
enum class GuestScope {
  Any = 0,      // none
  List = 1,     // none at the gate; the handler filters its list
  Session = 2,  // the path's session must be in scope
  Create = 3,   // the new session must be in one of the guest's projects
  Message = 4,  // in scope, and a session a guest may direct
};

// The rule of one route a guest may call.
struct GuestRule {
  GuestScope scope = GuestScope::Any;
  bool reply = false;                // only a guest in mode "reply", while the Mac lets guests reply
  bool body = false;                 // the body is checked before the handler runs
  std::vector<std::string> text{};   // keys of free text the guest writes (guest_words)
  std::vector<std::string> plain{};  // keys whose strings pass as they are
  int64_t limit = 0;                 // largest body; 0 means kGuestBodyLimit
};

inline constexpr int64_t kGuestBodyLimit = 32768;
inline constexpr size_t kGuestBookMax = 4096;
inline constexpr std::chrono::seconds kGuestSweepEvery{60};

// The guest route table, keyed by the pattern exactly as the route table registers it.
const std::unordered_map<std::string, GuestRule>& guest_routes();

// The text rule for what a guest writes: no control characters but tab and line feed, no
// command ("/" or "#" first) and no line that starts with "!".
bool guest_words(std::string_view text);
// The body rule on bytes already read: empty, null, or one flat object whose strings are
// under the rule's keys.
bool guest_body_ok(std::string_view body, const GuestRule& rule);
// Reads at most limit + 1 body bytes and puts them back as the request's body, so the handler
// reads the same bytes from memory; nullptr when the read fails or more than limit arrived.
std::shared_ptr<const std::string> peek_body(net::Request& r, size_t limit);
// peek_body within the rule's limit, then guest_body_ok.
bool guest_body(net::Request& r, const GuestRule& rule);


// A guest's limits as phones and the companion see them; null for no limits.
nlohmann::json guest_json(const std::optional<pair::Guest>& g);

// ---- rows, lines and lists; a null guest is a caller that is no guest and sees everything ----
bool guest_has(const pair::Guest* g, std::string_view session, std::string_view project);
bool guest_sees(const pair::Guest* g, const nlohmann::json& row);
nlohmann::json guest_rows(const pair::Guest* g, const nlohmann::json& rows);
using ProjectLookup = std::function<std::string(const std::string& session)>;
// Session id to project id ("projectId", "" when missing) of the desktop app's rows and the
// direct threads' (an array; anything else adds none). A row of both lists counts as the
// direct thread's.
std::map<std::string, std::string> session_projects(const std::vector<const nlohmann::json*>& desktop,
                                                    const nlohmann::json& direct);
// The row without links to sessions outside the scope; the row given is never changed.
nlohmann::json guest_row(const pair::Guest* g, const nlohmann::json& row, const ProjectLookup& project);
nlohmann::json guest_projects(const pair::Guest* g, const nlohmann::json& projects);
nlohmann::json guest_machine(const nlohmann::json& machine);
// Whether a live-stream act line may need a form of its own for guests.
bool guest_shaped(const nlohmann::json& line);
// The act line as a guest receives it (the hub encodes it); project is the hub's own lookup.
nlohmann::json guest_line(const nlohmann::json& line, const pair::Guest& g, const ProjectLookup& project);
// Whether terminal text shows a question.
bool pane_asks(std::string_view text);

// A refusal for a guest who may not direct a session.
struct GuestNo {
  int status = 403;
  std::string code;
  std::string message;
  bool never = false;  // waiting does not lift it: a queued message is dropped
  void write(net::ResponseWriter& w, const net::Request& r) const;
};
const GuestNo& guest_not_asking();
const GuestNo& guest_left_mode();
const GuestNo& guest_bypass_on();

// The verdict on a message a guest queued.
enum class GuestSend { Now = 0, Later = 1, Never = 2 };

// Why a caller may not act; none when it may.
struct CapReason {
  std::string cls = "permission";  // "class"
  std::string code;
  std::string message;
  std::string next{};  // "next", left out when empty
  bool gate = false;   // from the guest rules: a refusal shows the generic guest text
};
void to_json(nlohmann::json& j, const CapReason& c);
using Decision = std::function<std::optional<CapReason>(const pair::Identity&)>;
extern const std::vector<std::string> kReviewReadRoutes;
extern const std::vector<std::string> kReviewWriteRoutes;
// 403 with the generic guest text for a guest reason, else with the reason's own.
void refuse_with(net::ResponseWriter& w, const net::Request& r, const CapReason& why);
Refusal refusal_of(const CapReason& why);

// Whether a desktop-app setting would let a session act without asking.
bool guest_unsafe(std::string_view name, const nlohmann::json& value);
bool contains_any(std::string_view text, const std::vector<std::string_view>& words);
// A daemon reply matcher: the reply type given, or "error".
std::function<daemon::Verdict(const nlohmann::json&)> match_reply(std::string type);
Refusal guest_agent_refusal(std::string_view agent);
void guest_no_agent(net::ResponseWriter& w, const net::Request& r, std::string_view agent);
// 400 "reply_unavailable": an invite would let a guest reply while the Mac does not.
void write_reply_unavailable(net::ResponseWriter& w, const net::Request& r);

// The guest book: ended guests' key hashes and the projects of desktop-app sessions. Each
// table holds at most kGuestBookMax entries and is dropped whole when full.
class GuestBook {
 public:
  std::optional<std::string> project(const std::string& session) const;
  void keep(const std::string& session, const std::string& project);
  void end(const std::string& key_hash);
  // Whether the request's bearer token belongs to a guest the sweep removed.
  bool ended_key(const net::Request& r) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> projects_;
  std::unordered_set<std::string> ended_;
};

class Guests : public GuestDoor {
 public:
  static constexpr std::string_view kName = "guests";
  using Clock = std::chrono::system_clock;
  using Time = Clock::time_point;

  struct Deps {
    std::shared_ptr<pair::Keeper> keeper{};
    std::shared_ptr<daemon::Caller> daemon{};  // empty: no desktop app
    bool replies = false;                      // TOLVO_GUEST_REPLY was "1" at start
    std::function<Time()> clock{};             // unset: the system clock
    std::shared_ptr<log::Logger> log{};        // empty: the default logger
    // A direct thread by its "acp-" id; empty or nullptr: not found.
    Required<std::function<std::shared_ptr<acp::Session>(const std::string&)>, "acp_session"> acp_session{};
    // The agent runtime's project of a thread; empty: none.
    std::function<std::string(const acp::State&)> thread_project{};
    // The desktop-app project whose folder is cwd; empty or "": none.
    Required<std::function<std::string(const Context&, const std::string& cwd)>, "pelk_project_at"> pelk_project_at{};
    // Session id to project id for every desktop-app session and direct thread (the inbox).
    Required<std::function<std::map<std::string, std::string>(const Context&)>, "session_projects"> session_projects{};
    pane::Runner tmux{};  // empty: pane::run
    // The caller checks: who a request's caller is (unset: the stored caller) and the local
    // guard of the Mac's own callers (unset: refused).
    const Guards* guards{};
    // The call came over the phone's encrypted link or straight from the Mac's own network.
    Required<std::function<bool(const net::Request&)>, "private_link"> private_link{};
    // The relay: an ended guest's links are cut; the changed phone list is reported.
    Required<std::function<void(const std::string&)>, "on_ended"> on_ended{};
    Required<std::function<void(const std::string&)>, "on_unlink"> on_unlink{};
    Required<std::function<void()>, "phones_changed"> phones_changed{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Guests(Deps deps) : deps_(std::move(deps)) {}

  // ---- the gate ----
  // Holds one guest request to its route's rule; false when it has answered.
  bool gate(net::ResponseWriter& w, net::Request& r, const pair::Identity& id) override;
  bool ended_key(const net::Request& r) const override { return book_.ended_key(r); }
  bool replies(const pair::Guest& g) const;
  bool may(const pair::Guest& g, const std::string& pattern) const;
  GuestBook& book() { return book_; }

  // ---- the caller ----
  std::optional<pair::Guest> guest_of(const net::Request& r) const;
  std::optional<pair::Guest> guest_now(const net::Request& r) const;
  // The time left, at least 1 s, while the calling guest's access runs.
  std::optional<std::chrono::seconds> guest_still(const net::Request& r) const;
  std::optional<pair::Guest> guest_by_id(const std::string& id) const;

  // ---- scope ----
  bool guest_session(const Context& ctx, const pair::Guest& g, const std::string& id);
  std::optional<std::string> session_project(const Context& ctx, const std::string& id);
  std::string acp_project_of(const Context& ctx, const acp::State& st) const;
  bool guest_create(net::Request& r, const pair::Guest& g);
  std::optional<GuestNo> guest_directs(const Context& ctx, const std::string& id) const;
  bool pelk_bypass_off(const Context& ctx) const;
  GuestSend guest_item(const Context& ctx, const std::string& session, const std::string& guest_id);
  bool session_asks(const Context& ctx, const std::string& id) const;
  nlohmann::json guest_row_for(const Context& ctx, const pair::Guest* g, const nlohmann::json& row);
  // Inbox entries keyed by session id.
  nlohmann::json guest_entries(const Context& ctx, const pair::Guest* g, const nlohmann::json& entries);

  // ---- role guards ----
  bool guest_barred(const pair::Identity& c, const std::vector<std::string>& patterns) const;
  std::optional<CapReason> may_start(const pair::Identity& c) const;
  std::optional<CapReason> may_open_terminal(const pair::Identity& c, std::string_view kind) const;
  std::optional<CapReason> may_read_review(const pair::Identity& c) const;
  std::optional<CapReason> may_write_review(const pair::Identity& c) const;
  // The caller authentication stored, then the decision; false when it has answered.
  bool guard(net::ResponseWriter& w, const net::Request& r, const Decision& decide) const;
  // The same check, for a caller that writes the answer itself.
  std::optional<Refusal> refusal(const net::Request& r, const Decision& decide) const;

  // ---- a guest's desktop-app session ----
  // The settings the session is created with, or the refusal to answer.
  Result<nlohmann::json> guest_pelk_settings(const net::Request& r, const std::string& agent) const;
  // Whether the agent offers the model (any when empty), or the refusal to answer.
  Status guest_model_offered(const net::Request& r, const std::string& agent, const std::string& model) const;
  // The same two, writing the refusal: none after a refusal was written.
  std::optional<nlohmann::json> guest_pelk_start(net::ResponseWriter& w, const net::Request& r,
                                                 const std::string& agent) const;
  bool guest_pelk_model(net::ResponseWriter& w, const net::Request& r, const std::string& agent,
                        const std::string& model) const;

  // ---- end dates ----
  // One sweep at once, then one every interval until ctx ends.
  void sweep_guests(const Context& ctx, std::chrono::milliseconds interval);
  void end_guests();
  // POST /api/devices/extend and POST /local/devices/extend.
  void device_extend(net::ResponseWriter& w, net::Request& r);
  void local_devices_extend(net::ResponseWriter& w, net::Request& r);

  Time now() const { return deps_.clock ? deps_.clock() : Clock::now(); }

 private:
  void extend_guest(net::ResponseWriter& w, net::Request& r);
  std::shared_ptr<acp::Session> thread(const std::string& id) const;
  std::shared_ptr<log::Logger> logger() const;

  const Deps deps_;
  GuestBook book_;
};

}  // namespace tolvo::httpapi
