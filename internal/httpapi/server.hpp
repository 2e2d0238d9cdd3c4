#pragma once
// The bridge's one HTTP API object. It has no constructor: the serve wiring fills its fields
// before either door serves and changes none afterwards (except the few made on first use
// under mu). An empty field means its feature is absent; an empty hook is never called.
//
// Exported fields keep the names the wiring knows them by; the handlers' own bookkeeping is
// snake_case. Types of packages that are not here yet are held by shared_ptr.
#include <exception>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/pair/pair.hpp"
#include "internal/reqlog/reqlog.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace re2 {
class RE2;
}

namespace tolvo {
namespace confirm { class Store; }
namespace pane { class Cache; }
namespace search { class Index; }
namespace inbox { class Store; }
namespace queue { class Store; }
namespace limits { class Prefs; }
namespace relay { struct AccountInfo; struct DirectHooks; struct DirectEnd; }
namespace net { class WebSocket; }
namespace paths { class Manager; }
namespace notify { class Notifier; struct Push; }
namespace term { class Manager; }
namespace review { class Store; }
namespace hosts { class Installer; struct SignInRun; }
namespace screen { class Desktop; }
namespace sandbox { class Manager; }
namespace remote { class Manager; }
namespace acp { class Runtime; class Bins; class Session; struct Spec; }
namespace accounts { class Store; class Ledger; class Meters; class Checks; struct Own; class Receives; class SignInProc; struct Verify; }
namespace filepins { class Store; }
namespace bedrock { class Client; }
namespace moxel { struct Session; }
}  // namespace tolvo

namespace tolvo::httpapi {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The handlers' books; each carries its own lock and belongs to the subsystem that reads it.
struct JoinBook;
struct DirectBook;
struct SetupBook;
struct GuestBook;
struct OwnerSetup;
struct OwnRead;
struct PortableJob;
struct SignInJob;
struct ToolJob;
struct PelkFolder;
struct TermTie;
struct FilesBook;
struct AcpModelsBook;
struct Capabilities;
struct StartBook;
struct SnapBook;
struct LimitBook;
struct TmuxName;
class Hub;
struct ClipBox;
struct Listed;
struct ListCall;
struct Prepared;
struct ScreenInfo;
struct AgentInfo;
class Slots;

// A thread route's handler for a direct thread: writer, request, thread, id with "acp-".
class Server;
using ThreadHandler = std::function<void(net::ResponseWriter&, net::Request&,
                                         const std::shared_ptr<::tolvo::acp::Session>&, const std::string&)>;

// Serves one phone's direct link.
using DirectFunc = std::function<::tolvo::relay::DirectEnd(const Context&, std::shared_ptr<::tolvo::net::WebSocket>,
                                                           const std::string&, const ::tolvo::relay::DirectHooks&)>;

// A network interface as the LAN checks read it: its name and its IFF_* flags.
struct NetInterface {
  std::string name;
  unsigned flags = 0;
};

// What a feedback post answered.
struct Posted {
  int status = 0;
  std::string body;
};

// Watches a long-lived answer's caller: gone() ends when the caller's device was removed
// or changed. Destroying the watch stops it.
class RevokedWatch {
 public:
  ~RevokedWatch();
  const Context& gone() const { return gone_; }

 private:
  friend class Server;
  RevokedWatch() = default;
  Context gone_ = Context::background().child();
  Context stop_ = Context::background().child();
  std::thread task_;
};

class Server {
 public:
  // ---- fields, in declaration order ----
  std::shared_ptr<::tolvo::daemon::Caller> Daemon;
  std::shared_ptr<::tolvo::pair::Keeper> Pair;
  std::string Edition;
  std::string Version;
  std::shared_ptr<::tolvo::log::Logger> Log;
  std::string LAN;
  std::function<std::string()> Tunnel;
  std::string Public;
  std::shared_ptr<::tolvo::pair::Desk> Desk;
  ::tolvo::pair::Prompter Prompt;
  std::shared_ptr<::tolvo::confirm::Store> Confirm;
  std::function<Result<std::string>(const Context&, const std::vector<std::string>&)> Tmux;
  std::shared_ptr<::tolvo::pane::Cache> pane_gen;
  std::function<bool(const std::string&)> peer_on_link;
  std::function<Result<NetInterface>(const std::string&)> zone_interface;  // the interface of a zone
  std::function<bool(const std::string&)> own_lan;
  std::function<bool(const std::string&)> self_address;
  std::function<void(const std::string&, const std::string&)> OnLink;
  std::function<void(const std::string&)> OnUnlink;
  std::function<void(const std::string&)> OnEnded;
  std::function<void()> OnInvites;
  std::shared_ptr<JoinBook> joins;
  std::function<std::string()> RemoteState;
  std::function<::tolvo::relay::AccountInfo()> RelayAccount;
  std::function<Status(const std::string&, const std::string&)> AdoptRelayAccount;
  std::function<bool()> RemoteOn;
  std::function<Status(bool)> SetRemote;
  std::function<bool()> DiagnosticsOn;
  std::function<Status(bool)> SetDiagnostics;
  std::function<bool()> DiagnosticsAnswered;
  std::function<Status(std::string_view)> QueueReport;
  std::function<std::string()> ComputerName;
  std::function<Status(const std::string&)> SetComputer;
  std::string E2EPublic;  // 32 bytes
  std::shared_ptr<::tolvo::search::Index> Search;
  Context Base = Context::background();
  std::function<Status(const Context&)> OpenPelk;
  std::shared_ptr<::tolvo::inbox::Store> Inbox;
  std::shared_ptr<::tolvo::queue::Store> Queue;
  std::shared_ptr<::tolvo::limits::Prefs> Limits;
  std::string ChannelSecret;
  DirectFunc Direct;
  std::shared_ptr<DirectBook> direct;
  std::shared_ptr<::tolvo::paths::Manager> Paths;
  std::string LocalKey;
  std::string SetupDir;
  std::string SetupPort;
  std::shared_ptr<::tolvo::notify::Notifier> Notifier;
  std::function<bool(const ::tolvo::notify::Push&)> SendPush;
  std::function<bool(const std::string&, const std::string&, const std::map<std::string, int64_t>&, int64_t)> SendActivity;
  std::shared_ptr<::tolvo::term::Manager> Terms;
  std::shared_ptr<::tolvo::term::Manager> SSHTerms;
  std::shared_ptr<::tolvo::review::Store> Review;
  std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)> GH;
  std::string ComputerID;
  std::function<std::string()> CurrentComputerID;
  std::string RelayOrigin;
  std::string AppOrigin;
  std::function<Status(const std::string&, const std::string&)> SendPairbox;
  std::function<Result<Posted>(const Context&, std::string_view)> SendFeedback;
  std::shared_ptr<::tolvo::hosts::Installer> Hosts;
  std::string SSHConfig;
  bool HostMode = false;
  bool GuestReplies = false;
  bool Standalone = false;
  std::function<void(const std::string&)> OpenSetup;
  std::shared_ptr<SetupBook> setup;
  std::shared_ptr<GuestBook> guests;
  std::function<bool()> PelkInstalled;
  std::shared_ptr<::tolvo::screen::Desktop> Screen;
  std::shared_ptr<OwnerSetup> owner_code;
  std::string ScreenHelper;
  std::function<bool()> ScreenOn;
  std::function<Status(bool)> SetScreen;
  std::shared_ptr<::tolvo::sandbox::Manager> Sandboxes;
  std::shared_ptr<::tolvo::remote::Manager> Remotes;
  std::shared_ptr<::tolvo::acp::Runtime> ACP;
  std::shared_ptr<::tolvo::acp::Bins> Bins;
  std::shared_ptr<::tolvo::accounts::Store> Accounts;
  std::shared_ptr<::tolvo::accounts::Ledger> Usage;
  std::shared_ptr<::tolvo::accounts::Meters> Meters;
  std::shared_ptr<::tolvo::filepins::Store> FilePins;
  std::shared_ptr<::tolvo::reqlog::Log> Requests;
  std::function<std::optional<::tolvo::acp::Spec>(const std::string&)> acp_find;
  std::function<Result<std::string>(const std::string&)> acp_look;
  std::map<std::string, std::string> acp_heads;
  std::map<std::string, bool> acp_terms;
  std::shared_ptr<::tolvo::accounts::Checks> account_checks;
  std::function<::tolvo::accounts::Own(const std::string&)> own_check;
  std::map<std::string, std::shared_ptr<OwnRead>> own_seen;
  std::map<std::string, bool> acp_switching;
  std::map<std::string, Time> acp_auto;
  std::function<void(const std::string&, const std::optional<Error>&)> after_auto_switch;
  std::function<void(const std::shared_ptr<::tolvo::acp::Session>&)> before_handoff;
  std::function<void(const std::string&)> after_usage;
  std::shared_ptr<::tolvo::accounts::Receives> receives;
  std::shared_ptr<PortableJob> portable_job;
  std::function<Status(const Context&, const std::vector<std::string>&, const std::vector<std::string>&,
                       const std::function<void(std::string_view)>&)>
      token_run;
  std::shared_ptr<const re2::RE2> token_pattern;
  std::function<void(const std::string&, const std::optional<Error>&)> after_portable;
  std::map<std::string, std::shared_ptr<SignInJob>> sign_ins;
  std::function<Result<std::shared_ptr<::tolvo::accounts::SignInProc>>(
      const std::vector<std::string>&, const std::vector<std::string>&, const std::function<void(std::string_view)>&)>
      sign_in_start;
  Duration sign_in_wait{0};
  Duration sign_in_link_wait{0};
  std::function<void(const std::string&, const std::string&)> after_sign_in;
  std::function<Status(const Context&, const ::tolvo::accounts::Verify&)> sign_in_verify;
  std::vector<std::string> sign_in_environ;
  std::map<std::string, std::shared_ptr<ToolJob>> tool_sign_ins;
  std::map<std::string, std::shared_ptr<::tolvo::hosts::SignInRun>> host_sign_ins;
  std::map<std::string, std::shared_ptr<PelkFolder>> pelk_folders;
  bool host_syncing = false;
  bool host_sync_again = false;
  std::function<void()> after_host_sync;
  std::map<std::string, std::shared_ptr<TermTie>> term_owner;
  std::once_flag reap_once;
  std::map<std::string, std::string> ssh_owner;
  std::once_flag ssh_reap_once;
  std::shared_ptr<FilesBook> files_seen;
  std::shared_ptr<AcpModelsBook> acp_models;
  std::function<void(const std::string&)> before_probe;
  std::function<void(Capabilities*)> caps_hook;
  std::shared_ptr<StartBook> acp_starts;
  std::shared_ptr<::tolvo::bedrock::Client> bedrock;
  std::function<Result<std::shared_ptr<::tolvo::moxel::Session>>(const Context&, const std::string&)> read_rows;
  std::shared_ptr<SnapBook> snaps;
  std::atomic<bool> sweeping{false};
  std::function<void(const std::string&, const std::string&)> before_snap;
  std::function<void(const std::string&, const std::string&)> after_snap;
  std::function<void()> after_sweep;
  std::function<Time()> clock;
  Duration answer_wait{0};
  Duration recheck{0};
  Duration self_unlink{0};
  std::mutex answer_mu;
  std::shared_ptr<LimitBook> limits_seen;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TmuxName>> tmux_names;
  std::map<std::string, bool> watched;
  std::map<std::string, std::string> names;
  std::shared_ptr<Hub> hub;
  Time opened_at{};
  std::map<std::string, bool> unnamed;
  std::map<std::string, bool> git;
  Time names_at{};
  std::string side;
  Time side_at{};
  std::shared_ptr<ClipBox> kept;
  std::vector<std::shared_ptr<Listed>> all;
  Time all_at{};
  int64_t all_gen = 0;
  std::shared_ptr<ListCall> listing;
  std::shared_ptr<Prepared> prep;
  std::shared_ptr<Slots> search_slots;
  Duration search_wait{0};
  std::shared_ptr<ScreenInfo> screen_info;
  Time screen_info_at{};
  std::vector<std::shared_ptr<AgentInfo>> agents;
  Time agents_at{};
  std::string pelk_seen;
  Time pelk_at{};

  // Records an exception that escaped a handler (what, method, templated path); the
  // diagnostics recorder fills it. The call still gets its 500 answer and the bridge goes on.
  std::function<void(std::exception_ptr, const std::string& method, const std::string& path)> OnPanic;

  // ---- doors ----
  // The main door's handler: insiders get the route table, everyone else the outside one.
  net::Handler front();
  // One outside handler: the browser client's files, /healthz and /v1/stream; API paths
  // get the "wifi_only" answer.
  net::Handler outside();
  // The tunnel door's handler: every request is an outsider.
  net::Handler tunnel_port();
  // The route table wrapped in the log middleware; installs the agent runtime's hooks.
  net::Handler handler();

  bool insider(const net::Request& r) const;
  bool outsider(const net::Request& r) const;
  bool landed_on_lan(const net::Request& r) const;
  // Another machine on this computer's wired or Wi-Fi network.
  bool lan_peer(const net::Request& r) const;
  void wifi_only(net::ResponseWriter& w) const;

  // ---- middleware ----
  net::Handler log(net::Handler next);
  net::Handler static_files(net::Handler files) const;
  // The file server over the embedded browser client.
  net::Handler file_server() const;
  std::shared_ptr<::tolvo::log::Logger> logger() const;
  void note_request(const net::Request& r, const Capture& c, Time start);
  std::string via(const net::Request& r) const;

  // ---- local guards ----
  bool local_only(net::ResponseWriter& w, const net::Request& r) const;
  bool local_header(const net::Request& r) const;
  bool local_guard(net::ResponseWriter& w, const net::Request& r) const;

  // ---- authentication ----
  net::Handler auth(net::Handler next);
  std::optional<::tolvo::pair::Identity> who(const net::Request& r) const;
  bool channel_key_ok(const net::Request& r) const;
  bool via_channel(const net::Request& r) const;
  bool guest_gate(net::ResponseWriter& w, net::Request& r, const ::tolvo::pair::Identity& id);
  bool ended_key(const net::Request& r) const;
  std::unique_ptr<RevokedWatch> revoked(const net::Request& r, const ::tolvo::pair::Identity& was);

  // ---- direct-thread wrappers ----
  static net::Handler for_acp(net::Handler pelk, net::Handler acp_h);
  net::Handler acp_route(ThreadHandler fn);
  static ThreadHandler acp_answer(int status, nlohmann::json body);
  static ThreadHandler acp_refuse(int status, std::string code, std::string message);
  static net::Handler owner_only_folders(net::Handler next, std::string why);
  std::shared_ptr<::tolvo::acp::Session> acp_session(const std::string& id) const;
  // Sets the agent runtime's limit, turn and wake hooks (when the runtime is set).
  void install_acp_hooks();
  // Finds a direct thread by its bare id; set by the agent runtime's wiring (and tests).
  std::function<std::shared_ptr<::tolvo::acp::Session>(const std::string&)> acp_lookup;

  // ---- handlers of this package ----
  void health(net::ResponseWriter& w, net::Request& r);
  void reach(net::ResponseWriter& w, net::Request& r);
  // GET /v1/stream, the direct-link door: the plain 404 while there is no direct-link hook.
  void v1_stream(net::ResponseWriter& w, net::Request& r);
  // The stand-in of a route whose handler is not built yet (501 "not_built" behind the
  // guard its handler would start with).
  net::Handler unbuilt(std::string_view pattern);

  Time now() const { return clock ? clock() : Clock::now(); }
};

// ---- request helpers ----
// Whether the request went through a proxy or tunnel (any non-blank proxy header).
bool forwarded(const net::Request& r);
// A loopback peer that did not come through a proxy.
bool loopback_peer(const net::Request& r);
// The host part of the remote address, or the whole address.
std::string client_ip(const net::Request& r);
// The token after "Bearer ", trimmed; empty when none.
std::string bearer(const net::Request& r);
// Lower-case hexadecimal SHA-256 of a device token.
std::string relay_hash(std::string_view token);
// One of the two 401 answers for a caller the pairing state does not know.
void refuse(net::ResponseWriter& w, const net::Request& r);
// The identity the authentication wrapper stored in the request.
std::optional<::tolvo::pair::Identity> caller(const net::Request& r);
bool request_is_tls(const net::Request& r);
// The matched pattern without its method word.
std::string route_of(const net::Request& r);
// The path with its id segments replaced by placeholders.
std::string template_path(std::string_view path);
bool is_acp(std::string_view id);
// Whether the request came through the tunnel door.
bool tunnel_mark(const net::Request& r);
// Whether an address is on one of this computer's wired or Wi-Fi interfaces.
bool lan_address(const std::string& address);

// One row of the route table, for the wiring and the tests.
struct RouteInfo {
  std::string pattern;
  std::string wrappers;   // "", "auth", "auth, forACP", "auth, ownerOnlyFolders", "static"
  std::string handler;    // the handler's name
  bool built = false;     // false: answers 501 "not_built" (behind the guard its handler will have)
  std::string acp_side;   // the ACP side of a split row, empty otherwise
  bool acp_built = true;
};
std::vector<RouteInfo> route_table();

}  // namespace tolvo::httpapi
