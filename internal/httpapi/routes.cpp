// The route table: every method and path of the inside door, with its wrappers and the group
// that owns its handler.
//
// Who fills which rows (a row leaves the not-built list when its group's method lands):
//   threads      direct threads over HTTP: create, read, message, stop, answer, resume, agents,
//                folders, models, thread terminals, the queue and inbox stores, and the ACP side
//                of every split row (the agent processes and the ACP wire below them have no
//                routes of their own)
//   sessions     desktop-app sessions through the daemon link: the desktop-app side of the
//                thread rows
//   streams      the live hub and its streams, and the inbox routes
//   phones       pairing and device trust; the caller's own routes, pushes, browsers,
//                the relay account and the direct-link door (/v1/stream)
//   guests       a guest's end date
//   joins        joining by invite
//   setup        owner setup codes, the setup page and the Mac's own /local routes
//   companion    the companion's local routes
//   accounts     the accounts API and the limits book
//   usage        usage meters; bedrock: Amazon Bedrock
//   paths        LAN discovery, cloudflared tunnels, Tailscale and the reach paths
//   terminals, screens, sandboxes, workspace, hosts, desk: their own routes below
// The relay link and its end-to-end channels have no routes: they reach the table through
// the hooks of the phones and companion groups.
#include <iterator>
#include <memory>

#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/bedrock_routes.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/health.hpp"
#include "internal/httpapi/hosts/hosts.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "internal/httpapi/screens/screens.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/httpapi/starts/starts.hpp"
#include "internal/httpapi/terminals/terminals.hpp"
#include "internal/httpapi/threads/threads.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/net/router.hpp"

namespace tolvo::httpapi {

namespace {

// Builds a row's handler from the groups the wiring made (empty when its group is not set),
// and names the group whose method it is.
struct Bind {
  net::Handler (*make)(const Groups&) = nullptr;
  std::string_view group;
  bool operator==(std::nullptr_t) const { return make == nullptr; }
  net::Handler operator()(const Groups& groups) const { return make(groups); }
};
// The same for the ACP side of a split row.
using ThreadBind = ThreadHandler (*)(const Groups&);

template <class G>
G group_of(void (G::*)(net::ResponseWriter&, net::Request&));
template <class G>
G group_of(Result<Reply> (G::*)(net::Request&));
template <class G>
G group_of(void (G::*)(net::ResponseWriter&, net::Request&, const std::shared_ptr<acp::Session>&,
                       const std::string&));

template <auto M>
net::Handler make_on(const Groups& groups) {
  auto g = groups.get<decltype(group_of(M))>();
  if (!g) return nullptr;
  return [g](net::ResponseWriter& w, net::Request& r) { call_handler(*g, M, w, r); };
}
// A row's handler: a method of a group, as .handler = on<&Paths::reach>; either form, the
// writer form or the one that returns its Reply (reply.hpp).
template <auto M>
constexpr Bind on{&make_on<M>, decltype(group_of(M))::kName};

// A split row's ACP side: a direct-thread method of a group, as .acp_handler = on_thread<...>.
template <auto M>
ThreadHandler on_thread(const Groups& groups) {
  auto g = groups.get<decltype(group_of(M))>();
  if (!g) return nullptr;
  return [g](net::ResponseWriter& w, net::Request& r, const std::shared_ptr<acp::Session>& s,
             const std::string& id) { ((*g).*M)(w, r, s, id); };
}

enum class W { None, Auth, Split, Owner };
// The check a row's stand-in makes until its handler lands: the one its handler starts with,
// so a caller it would refuse meets the plain 404 of an unknown path, not a 501.
enum class Guard {
  None,              // everyone gets the 501
  Absent,            // the route is not there at all until its hook is: the plain 404 (also
                     // for a built row whose group the wiring left unset)
  Local,             // local_guard: a loopback caller with the key in the header
  Setup,             // setup_guard
  OwnerSetup,        // owner_setup_guard
  FromThisMac,       // from_this_mac, no key: a page the Mac's browser opens
  Redeem,            // from_this_mac and the Origin rule, no key: the ticket is the credential
  PageFromThisMac,   // page_guard (the key in the header or the "k" query), then from_this_mac
  Page,              // page_guard
};
// A fixed answer that stands in for the handler of a row.
enum class Fixed { None, ModelRefusal };
// The ACP side of a split row: a direct-thread handler, or one of the fixed answers.
enum class S { None, Route, NoGit, NoGitCommits, NoPR, Urls, Worktrees, Skills, Rules, Refuse, NoProject };

struct Row {
  const char* pattern;
  W wrap = W::None;
  const char* name;
  // The group that owns, or will own, the row's handler: by default the group whose method
  // .handler names; a row of another feature than its handler's group names it.
  const char* group = "";
  Guard guard = Guard::None;  // while the handler is not built, or its group is not wired
  Bind handler{};             // empty: not built yet
  Fixed fixed = Fixed::None;
  S side = S::None;
  const char* acp = "";
  ThreadBind acp_handler = nullptr;
  const char* why = "";  // the refusal of ownerOnlyFolders
};

// In registration order. A row without a handler answers 501 "not_built" behind the same
// wrappers (and its guard) until its handler lands: then the row gets
// .handler = on<&Group::method> (a split row's ACP side .acp_handler = on_thread<...>) and
// loses its .guard, which the handler itself starts with.
const Row kRows[] = {
    {.pattern = "GET /healthz", .name = "health", .handler = on<&Health::health>},
    {.pattern = "GET /v1/stream", .name = "v1Stream", .guard = Guard::Absent, .handler = on<&Phones::v1_stream>},
    {.pattern = "POST /api/pair", .name = "pair", .handler = on<&Phones::pair>},
    {.pattern = "POST /api/connect", .name = "connectBegin", .handler = on<&Phones::connect_begin>},
    {.pattern = "GET /api/connect/nonce", .name = "connectNonce", .handler = on<&Phones::connect_nonce>},
    {.pattern = "GET /api/connect/{id}", .name = "connectPoll", .handler = on<&Phones::connect_poll>},
    {.pattern = "POST /api/install", .wrap = W::Auth, .name = "installVerifier", .handler = on<&Phones::install_verifier>},
    {.pattern = "GET /api/prove", .name = "prove", .handler = on<&Phones::prove>},
    {.pattern = "POST /api/e2e", .wrap = W::Auth, .name = "enrollE2E", .handler = on<&Phones::enroll_e2e>},
    {.pattern = "GET /api/relay-account", .wrap = W::Auth, .name = "relayAccountGet", .handler = on<&Phones::relay_account_get>},
    {.pattern = "POST /api/relay-account", .wrap = W::Auth, .name = "relayAccountPost", .handler = on<&Phones::relay_account_post>},
    {.pattern = "GET /api/push", .wrap = W::Auth, .name = "pushSettings", .handler = on<&Phones::push_settings>},
    {.pattern = "POST /api/push", .wrap = W::Auth, .name = "pushRegister", .handler = on<&Phones::push_register>},
    {.pattern = "POST /api/push/test", .wrap = W::Auth, .name = "pushTest", .handler = on<&Phones::push_test>},
    {.pattern = "POST /api/join", .name = "joinAsk", .handler = on<&Joins::join_ask>},
    {.pattern = "GET /api/join", .name = "joinLook", .handler = on<&Joins::join_look>},
    {.pattern = "GET /local", .name = "localRedirect", .guard = Guard::PageFromThisMac, .handler = on<&Setup::local_redirect>},
    {.pattern = "GET /setup", .name = "setupPage", .guard = Guard::FromThisMac, .handler = on<&Setup::setup_page>},
    {.pattern = "GET /local/setup", .name = "setupState", .guard = Guard::Setup, .handler = on<&Setup::setup_state>},
    {.pattern = "POST /local/ticket", .name = "setupTicket", .guard = Guard::Setup, .handler = on<&Setup::setup_ticket>},
    {.pattern = "POST /local/launcher", .name = "setupLauncherRoute", .guard = Guard::Setup, .handler = on<&Setup::setup_launcher_route>},
    {.pattern = "POST /local/ticket/redeem", .name = "setupRedeem", .guard = Guard::Redeem, .handler = on<&Setup::setup_redeem>},
    {.pattern = "POST /local/approve", .name = "localDecide", .guard = Guard::Setup, .handler = on<&Setup::local_decide>},
    {.pattern = "POST /local/reject", .name = "localDecide", .guard = Guard::Setup, .handler = on<&Setup::local_decide>},
    {.pattern = "POST /local/revoke", .name = "localRevoke", .guard = Guard::Setup, .handler = on<&Setup::local_revoke>},
    {.pattern = "POST /local/invite", .name = "localInvite", .guard = Guard::Setup, .handler = on<&Joins::local_invite>},
    {.pattern = "GET /local/invite.png", .name = "localInvitePNG", .guard = Guard::Setup, .handler = on<&Joins::local_invite_png>},
    {.pattern = "GET /local/owner-setup", .name = "localOwnerSetupGet", .guard = Guard::OwnerSetup, .handler = on<&Setup::local_owner_setup_get>},
    {.pattern = "POST /local/owner-setup", .name = "localOwnerSetup", .guard = Guard::OwnerSetup, .handler = on<&Setup::local_owner_setup>},
    {.pattern = "GET /local/owner-setup.png", .name = "localOwnerSetupPNG", .guard = Guard::OwnerSetup, .handler = on<&Setup::local_owner_setup_png>},
    {.pattern = "POST /local/owner-setup/cancel", .name = "localOwnerSetupCancel", .guard = Guard::OwnerSetup, .handler = on<&Setup::local_owner_setup_cancel>},
    {.pattern = "POST /local/devices/extend", .name = "localDevicesExtend", .handler = on<&Guests::local_devices_extend>},
    {.pattern = "GET /local/tunnel", .name = "localTunnel", .handler = on<&Paths::local_tunnel>},
    {.pattern = "POST /local/tunnel", .name = "localTunnel", .handler = on<&Paths::local_tunnel>},
    {.pattern = "DELETE /local/tunnel", .name = "localTunnel", .handler = on<&Paths::local_tunnel>},
    {.pattern = "GET /local/invites", .name = "localInvites", .guard = Guard::Setup, .handler = on<&Joins::local_invites>},
    {.pattern = "GET /local/scope", .name = "localScope", .guard = Guard::Setup, .handler = on<&Joins::local_scope>},
    {.pattern = "POST /local/invites/{id}/cancel", .name = "localInviteCancel", .guard = Guard::Setup, .handler = on<&Joins::local_invite_cancel>},
    {.pattern = "GET /local/joins", .name = "localJoins", .guard = Guard::Setup, .handler = on<&Joins::local_joins>},
    {.pattern = "POST /local/joins/{id}/approve", .name = "localJoinDecide", .guard = Guard::Setup, .handler = on<&Joins::local_join_decide>},
    {.pattern = "POST /local/joins/{id}/deny", .name = "localJoinDecide", .guard = Guard::Setup, .handler = on<&Joins::local_join_decide>},
    {.pattern = "GET /companion", .name = "companionPage", .guard = Guard::Page, .handler = on<&Companion::companion_page>},
    {.pattern = "GET /companion/status", .name = "companionStatus", .guard = Guard::Local, .handler = on<&Companion::companion_status>},
    {.pattern = "POST /companion/remote", .name = "companionRemote", .guard = Guard::Local, .handler = on<&Companion::companion_remote>},
    {.pattern = "POST /companion/diagnostics", .name = "companionDiagnostics", .guard = Guard::Local, .handler = on<&Companion::companion_diagnostics>},
    {.pattern = "POST /companion/diagnostics/report", .name = "companionReport", .guard = Guard::Local, .handler = on<&Companion::companion_report>},
    {.pattern = "POST /companion/name", .name = "companionName", .guard = Guard::Local, .handler = on<&Companion::companion_name>},
    {.pattern = "POST /companion/feedback", .name = "companionFeedback", .guard = Guard::Local, .handler = on<&Companion::companion_feedback>},
    {.pattern = "POST /companion/phone", .name = "companionPhone", .guard = Guard::Setup, .handler = on<&Companion::companion_phone>},
    {.pattern = "POST /companion/phone/owner", .name = "companionOwner", .guard = Guard::Setup, .handler = on<&Companion::companion_owner>},
    {.pattern = "POST /companion/phone/role", .name = "companionRole", .guard = Guard::OwnerSetup, .handler = on<&Companion::companion_role>},
    {.pattern = "POST /companion/sidebar", .name = "companionSidebar", .guard = Guard::Local, .handler = on<&Companion::companion_sidebar>},
    {.pattern = "POST /companion/screen", .name = "companionScreen", .guard = Guard::Local, .handler = on<&Screens::companion_screen>},
    {.pattern = "POST /companion/screen/stop", .name = "companionScreenStop", .guard = Guard::Local, .handler = on<&Screens::companion_screen_stop>},
    {.pattern = "GET /companion/folders", .name = "companionFolders", .guard = Guard::Local, .handler = on<&Companion::companion_folders>},
    {.pattern = "GET /companion/sandbox", .name = "companionSandboxes", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandboxes>},
    {.pattern = "POST /companion/sandbox/tool", .name = "companionSandboxTool", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_tool>},
    {.pattern = "POST /companion/sandbox/touch", .name = "companionSandboxTouch", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_touch>},
    {.pattern = "POST /companion/sandbox/stop", .name = "companionSandboxStop", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_stop>},
    {.pattern = "POST /companion/sandbox/agents", .name = "companionSandboxAgents", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_agents>},
    {.pattern = "POST /companion/sandbox/image", .name = "companionSandboxImage", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_image>},
    {.pattern = "POST /companion/sandbox/runtime", .name = "companionSandboxRuntime", .guard = Guard::Local, .handler = on<&Sandboxes::companion_sandbox_runtime>},
    {.pattern = "GET /companion/remotes", .name = "companionRemotes", .guard = Guard::Local, .handler = on<&Screens::companion_remotes>},
    {.pattern = "POST /companion/remotes/test", .name = "companionRemoteTest", .guard = Guard::Local, .handler = on<&Screens::companion_remote_test>},
    {.pattern = "POST /companion/remotes/add", .name = "companionRemoteAdd", .guard = Guard::Local, .handler = on<&Screens::companion_remote_add>},
    {.pattern = "POST /companion/remotes/remove", .name = "companionRemoteRemove", .guard = Guard::Local, .handler = on<&Screens::companion_remote_remove>},
    {.pattern = "GET /companion/accounts", .name = "companionAccounts", .guard = Guard::Local, .handler = on<&Accounts::companion_accounts>},
    {.pattern = "POST /companion/accounts", .name = "companionAccountAdd", .guard = Guard::Local, .handler = on<&Accounts::companion_account_add>},
    {.pattern = "POST /companion/accounts/chain", .name = "companionAccountChain", .guard = Guard::Local, .handler = on<&Accounts::companion_account_chain>},
    {.pattern = "GET /companion/accounts/usage", .name = "companionUsage", .group = "usage", .handler = on<&Accounts::companion_usage>},
    {.pattern = "GET /companion/limits", .name = "companionLimits", .handler = on<&Accounts::companion_limits>},
    {.pattern = "POST /companion/limits", .name = "companionLimits", .handler = on<&Accounts::companion_limits>},
    {.pattern = "GET /companion/acp/projects", .name = "companionACPProjects", .group = "threads", .handler = on<&Starts::companion_acp_projects>},
    {.pattern = "POST /companion/acp/projects", .name = "companionACPProjects", .group = "threads", .handler = on<&Starts::companion_acp_projects>},
    {.pattern = "POST /companion/acp/projects/remove", .name = "companionACPProjectsRemove", .group = "threads", .handler = on<&Starts::companion_acp_projects_remove>},
    {.pattern = "POST /companion/accounts/{aid}/key", .name = "companionAccountKey", .guard = Guard::Local, .handler = on<&Accounts::companion_account_key>},
    {.pattern = "POST /companion/accounts/{aid}/login", .name = "companionAccountLogin", .handler = on<&Accounts::companion_account_login>},
    {.pattern = "POST /companion/accounts/{aid}/remove", .name = "companionAccountRemove", .guard = Guard::Local, .handler = on<&Accounts::companion_account_remove>},
    {.pattern = "POST /companion/accounts/{aid}/label", .name = "companionAccountLabel", .guard = Guard::Local, .handler = on<&Accounts::companion_account_label>},
    {.pattern = "POST /companion/accounts/{aid}/portable", .name = "companionPortableStart", .handler = on<&Accounts::companion_portable_start>},
    {.pattern = "GET /companion/accounts/{aid}/portable", .name = "companionPortableGet", .handler = on<&Accounts::companion_portable_get>},
    {.pattern = "POST /companion/accounts/{aid}/bedrock", .name = "companionBedrockSettings", .handler = on<&BedrockRoutes::companion_bedrock_settings>},
    {.pattern = "POST /companion/bedrock/models", .name = "companionBedrockModels", .handler = on<&BedrockRoutes::companion_bedrock_models>},
    {.pattern = "GET /companion/hosts", .name = "companionHosts", .handler = on<&Hosts::companion_hosts>},
    {.pattern = "POST /companion/hosts/test", .name = "companionHostTest", .handler = on<&Hosts::companion_host_test>},
    {.pattern = "POST /companion/hosts/add", .name = "companionHostAdd", .handler = on<&Hosts::companion_host_add>},
    {.pattern = "POST /companion/hosts/remove", .name = "companionHostRemove", .handler = on<&Hosts::companion_host_remove>},
    {.pattern = "POST /companion/hosts/check", .name = "companionHostCheck", .handler = on<&Hosts::companion_host_check>},
    {.pattern = "POST /companion/hosts/update", .name = "companionHostUpdate", .handler = on<&Hosts::companion_host_update>},
    {.pattern = "POST /companion/hosts/docker", .name = "companionHostDocker", .handler = on<&Hosts::companion_host_docker>},
    {.pattern = "POST /companion/hosts/sandbox", .name = "companionHostSandbox", .handler = on<&Hosts::companion_host_sandbox>},
    {.pattern = "POST /companion/hosts/agents/look", .name = "companionHostAgentsLook", .handler = on<&Hosts::companion_host_agents_look>},
    {.pattern = "POST /companion/hosts/agents", .name = "companionHostAgents", .handler = on<&Hosts::companion_host_agents>},
    {.pattern = "POST /companion/hosts/accounts", .name = "companionHostAccounts", .handler = on<&Hosts::companion_host_accounts>},
    {.pattern = "POST /companion/hosts/signin", .name = "companionHostSignIn", .handler = on<&Hosts::companion_host_sign_in>},
    {.pattern = "POST /companion/hosts/signin/tools", .name = "companionHostSignInTools", .handler = on<&Hosts::companion_host_sign_in_tools>},
    {.pattern = "POST /companion/hosts/signin/state", .name = "companionHostSignInState", .handler = on<&Hosts::companion_host_sign_in_state>},
    {.pattern = "POST /companion/hosts/signin/code", .name = "companionHostSignInCode", .handler = on<&Hosts::companion_host_sign_in_code>},
    {.pattern = "POST /companion/hosts/signin/cancel", .name = "companionHostSignInCancel", .handler = on<&Hosts::companion_host_sign_in_cancel>},
    {.pattern = "POST /api/pair-browser", .wrap = W::Auth, .name = "pairBrowser", .handler = on<&Phones::pair_browser>},
    {.pattern = "GET /api/hosts", .wrap = W::Auth, .name = "apiHosts", .handler = on<&Hosts::api_hosts>},
    {.pattern = "GET /api/me", .wrap = W::Auth, .name = "me", .handler = on<&Phones::me>},
    {.pattern = "GET /api/devices", .wrap = W::Auth, .name = "devices", .handler = on<&Phones::devices>},
    {.pattern = "POST /api/devices/invite", .wrap = W::Auth, .name = "deviceInvite", .handler = on<&Joins::device_invite>},
    {.pattern = "GET /api/invites", .wrap = W::Auth, .name = "invitesGet", .handler = on<&Joins::invites_get>},
    {.pattern = "POST /api/invites/{id}/cancel", .wrap = W::Auth, .name = "inviteCancel", .handler = on<&Joins::invite_cancel>},
    {.pattern = "GET /api/joins", .wrap = W::Auth, .name = "joinsGet", .handler = on<&Joins::joins_get>},
    {.pattern = "POST /api/joins/{id}/approve", .wrap = W::Auth, .name = "joinDecide", .handler = on<&Joins::join_decide>},
    {.pattern = "POST /api/joins/{id}/deny", .wrap = W::Auth, .name = "joinDecide", .handler = on<&Joins::join_decide>},
    {.pattern = "POST /api/devices/revoke", .wrap = W::Auth, .name = "deviceRevoke", .handler = on<&Phones::device_revoke>},
    {.pattern = "POST /api/devices/extend", .wrap = W::Auth, .name = "deviceExtend", .handler = on<&Guests::device_extend>},
    {.pattern = "GET /api/meta", .wrap = W::Auth, .name = "meta", .group = "threads", .handler = on<&Sessions::meta>},
    {.pattern = "GET /api/models", .wrap = W::Auth, .name = "models", .group = "threads", .handler = on<&Sessions::models>},
    {.pattern = "GET /api/agents", .wrap = W::Auth, .name = "agentsGet", .group = "threads", .handler = on<&Sessions::agents_get>},
    {.pattern = "GET /api/capabilities", .wrap = W::Auth, .name = "capabilitiesGet", .handler = on<&Desk::capabilities_get>},
    {.pattern = "GET /api/accounts", .wrap = W::Auth, .name = "accountsGet", .handler = on<&Accounts::accounts_get>},
    {.pattern = "POST /api/accounts", .wrap = W::Auth, .name = "accountsAdd", .handler = on<&Accounts::accounts_add>},
    {.pattern = "GET /api/accounts/found", .wrap = W::Auth, .name = "accountsFound", .handler = on<&Accounts::accounts_found>},
    {.pattern = "GET /api/accounts/usage", .wrap = W::Auth, .name = "accountsUsage", .group = "usage", .handler = on<&Accounts::accounts_usage>},
    {.pattern = "POST /api/accounts/chain", .wrap = W::Auth, .name = "accountsChain", .handler = on<&Accounts::accounts_chain>},
    {.pattern = "POST /api/accounts/receive", .wrap = W::Auth, .name = "accountsReceive", .handler = on<&Accounts::accounts_receive>},
    {.pattern = "POST /api/accounts/{aid}/{action}", .wrap = W::Auth, .name = "accountsAction", .handler = on<&Accounts::accounts_action>},
    {.pattern = "GET /api/accounts/{aid}/portable", .wrap = W::Auth, .name = "accountPortableGet", .handler = on<&Accounts::account_portable_get>},
    {.pattern = "GET /api/accounts/{aid}/login", .wrap = W::Auth, .name = "accountLoginGet", .handler = on<&Accounts::account_login_get>},
    {.pattern = "POST /api/accounts/{aid}/login/code", .wrap = W::Auth, .name = "accountLoginCode", .handler = on<&Accounts::account_login_code>},
    {.pattern = "POST /api/accounts/{aid}/login/cancel", .wrap = W::Auth, .name = "accountLoginCancel", .handler = on<&Accounts::account_login_cancel>},
    {.pattern = "GET /api/signin", .wrap = W::Auth, .name = "toolsGet", .handler = on<&Accounts::tools_get>},
    {.pattern = "GET /api/signin/{tool}", .wrap = W::Auth, .name = "toolSignInGet", .handler = on<&Accounts::tool_sign_in_get>},
    {.pattern = "POST /api/signin/{tool}", .wrap = W::Auth, .name = "toolSignInStart", .handler = on<&Accounts::tool_sign_in_start>},
    {.pattern = "POST /api/signin/{tool}/code", .wrap = W::Auth, .name = "toolSignInCode", .handler = on<&Accounts::tool_sign_in_code>},
    {.pattern = "POST /api/signin/{tool}/cancel", .wrap = W::Auth, .name = "toolSignInCancel", .handler = on<&Accounts::tool_sign_in_cancel>},
    {.pattern = "GET /api/limits", .wrap = W::Auth, .name = "limitsGet", .handler = on<&Accounts::limits_get>},
    {.pattern = "POST /api/limits", .wrap = W::Auth, .name = "limitsPost", .handler = on<&Accounts::limits_post>},
    {.pattern = "GET /api/sessions", .wrap = W::Auth, .name = "sessions", .handler = on<&Sessions::sessions>},
    {.pattern = "GET /api/search", .wrap = W::Auth, .name = "search", .handler = on<&Workspace::search>},
    {.pattern = "POST /api/sessions", .wrap = W::Auth, .name = "create", .group = "threads", .handler = on<&Starts::create>},
    {.pattern = "GET /api/sessions/{id}", .wrap = W::Split, .name = "session", .handler = on<&Sessions::session>, .side = S::Route, .acp = "acpSessionGet", .acp_handler = on_thread<&Threads::acp_session_get>},
    {.pattern = "GET /api/sessions/{id}/git", .wrap = W::Split, .name = "gitStatus", .handler = on<&Workspace::git_status>, .side = S::NoGit},
    {.pattern = "GET /api/sessions/{id}/log", .wrap = W::Split, .name = "gitLog", .handler = on<&Workspace::git_log>, .side = S::NoGitCommits},
    {.pattern = "GET /api/sessions/{id}/pr", .wrap = W::Split, .name = "gitPR", .handler = on<&Workspace::git_pr>, .side = S::NoPR},
    {.pattern = "GET /api/sessions/{id}/urls", .wrap = W::Split, .name = "sessionURLs", .handler = on<&Workspace::session_urls>, .side = S::Urls},
    {.pattern = "GET /api/sessions/{id}/pane", .wrap = W::Split, .name = "pane", .handler = on<&Sessions::pane>, .side = S::Route, .acp = "acpPane", .acp_handler = on_thread<&Threads::acp_pane>},
    {.pattern = "POST /api/sessions/{id}/pane/key", .wrap = W::Split, .name = "paneKey", .handler = on<&Sessions::pane_key>, .side = S::Route, .acp = "acpPaneKey", .acp_handler = on_thread<&Starts::acp_pane_key>},
    {.pattern = "POST /api/sessions/{id}/answer", .wrap = W::Split, .name = "answer", .handler = on<&Sessions::answer>, .side = S::Route, .acp = "acpAnswerRoute", .acp_handler = on_thread<&Threads::acp_answer_route>},
    {.pattern = "POST /api/sessions/{id}/commit", .wrap = W::Split, .name = "commitWrite", .handler = on<&Workspace::commit_write>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/push", .wrap = W::Split, .name = "pushWrite", .handler = on<&Workspace::push_write>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/resume", .wrap = W::Split, .name = "resumeWrite", .handler = on<&Sessions::resume_write>, .side = S::Route, .acp = "acpResume", .acp_handler = on_thread<&Threads::acp_resume>},
    {.pattern = "POST /api/sessions/{id}/update", .wrap = W::Split, .name = "sessionUpdate", .handler = on<&Sessions::session_update>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/child", .wrap = W::Split, .name = "sessionChild", .handler = on<&Sessions::session_child>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/fork", .wrap = W::Split, .name = "forkWrite", .handler = on<&Sessions::fork_write>, .side = S::Refuse},
    {.pattern = "POST /api/projects/{id}/update", .wrap = W::Auth, .name = "projectUpdate", .handler = on<&Sessions::project_update>},
    {.pattern = "GET /api/sessions/{id}/diff", .wrap = W::Split, .name = "fileDiff", .handler = on<&Workspace::file_diff>, .side = S::NoGit},
    {.pattern = "GET /api/sessions/{id}/file", .wrap = W::Split, .name = "readFile", .handler = on<&Workspace::read_file>, .side = S::NoGit},
    {.pattern = "GET /api/sessions/{id}/files", .wrap = W::Auth, .name = "sessionFiles", .handler = on<&Workspace::session_files>},
    {.pattern = "GET /api/sessions/{id}/files/read", .wrap = W::Auth, .name = "sessionFileRead", .handler = on<&Workspace::session_file_read>},
    {.pattern = "POST /api/sessions/{id}/files/pin", .wrap = W::Auth, .name = "sessionFilePin", .handler = on<&Workspace::session_file_pin>},
    {.pattern = "GET /api/sessions/{id}/code/tree", .wrap = W::Auth, .name = "codeTree", .handler = on<&Workspace::code_tree>},
    {.pattern = "GET /api/sessions/{id}/code/read", .wrap = W::Auth, .name = "codeRead", .handler = on<&Workspace::code_read>},
    {.pattern = "POST /api/sessions/{id}/code/write", .wrap = W::Auth, .name = "codeWrite", .handler = on<&Workspace::code_write>},
    {.pattern = "GET /api/sessions/{id}/code/find", .wrap = W::Auth, .name = "codeFind", .handler = on<&Workspace::code_find>},
    {.pattern = "GET /api/sessions/{id}/worktrees", .wrap = W::Split, .name = "worktrees", .handler = on<&Workspace::worktrees>, .side = S::Worktrees},
    {.pattern = "GET /api/sessions/{id}/skills", .wrap = W::Split, .name = "skills", .handler = on<&Workspace::skills>, .side = S::Skills},
    {.pattern = "GET /api/sessions/{id}/skills/detail", .wrap = W::Split, .name = "skillDetail", .handler = on<&Workspace::skill_detail>, .side = S::NoProject},
    {.pattern = "GET /api/sessions/{id}/rules", .wrap = W::Split, .name = "rules", .handler = on<&Workspace::rules>, .side = S::Rules},
    {.pattern = "POST /api/sessions/{id}/message", .wrap = W::Split, .name = "message", .handler = on<&Sessions::message>, .side = S::Route, .acp = "acpMessageRoute", .acp_handler = on_thread<&Threads::acp_message_route>},
    {.pattern = "POST /api/sessions/{id}/queue", .wrap = W::Auth, .name = "queuePost", .handler = on<&Threads::queue_post>},
    {.pattern = "POST /api/sessions/{id}/pause", .wrap = W::Auth, .name = "pausePost", .handler = on<&Threads::pause_post>},
    {.pattern = "POST /api/sessions/{id}/interrupt", .wrap = W::Split, .name = "interrupt", .group = "sessions", .handler = on<&Streams::interrupt>, .side = S::Route, .acp = "acpInterrupt", .acp_handler = on_thread<&Threads::acp_interrupt>},
    {.pattern = "POST /api/sessions/{id}/attach", .wrap = W::Split, .name = "attach", .handler = on<&Sessions::attach>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/stop", .wrap = W::Split, .name = "stop", .handler = on<&Sessions::stop>, .side = S::Route, .acp = "acpStop", .acp_handler = on_thread<&Threads::acp_stop>},
    {.pattern = "POST /api/sessions/{id}/start", .wrap = W::Split, .name = "startNow", .handler = on<&Sessions::start_now>, .side = S::Refuse},
    {.pattern = "POST /api/sessions/{id}/switch", .wrap = W::Split, .name = "switchPelk", .handler = on<&Sessions::switch_pelk>, .side = S::Route, .acp = "acpSwitch", .acp_handler = on_thread<&Accounts::acp_switch>},
    {.pattern = "GET /api/acp/projects", .wrap = W::Auth, .name = "acpProjectsGet", .group = "threads", .handler = on<&Starts::acp_projects_get>},
    {.pattern = "GET /api/acp/models", .wrap = W::Auth, .name = "acpModelsGet", .group = "threads", .handler = on<&Starts::acp_models_get>},
    {.pattern = "POST /api/sessions/{id}/model", .wrap = W::Split, .name = "model refusal", .group = "sessions", .fixed = Fixed::ModelRefusal, .side = S::Route, .acp = "acpModelPost", .acp_handler = on_thread<&Starts::acp_model_post>},
    {.pattern = "POST /api/acp/projects", .wrap = W::Owner, .name = "acpProjectsAdd", .group = "threads", .handler = on<&Starts::acp_projects_add>, .why = "Only this Mac's owner can add a folder for agents. Ask the owner to add it."},
    {.pattern = "POST /api/acp/projects/remove", .wrap = W::Owner, .name = "acpProjectsRemove", .group = "threads", .handler = on<&Starts::acp_projects_remove>, .why = "Only this Mac's owner can remove a folder agents work in."},
    {.pattern = "GET /api/sessions/{id}/changes", .wrap = W::Auth, .name = "reviewChanges", .handler = on<&Workspace::review_changes>},
    {.pattern = "GET /api/sessions/{id}/changes/file", .wrap = W::Auth, .name = "reviewFile", .handler = on<&Workspace::review_file>},
    {.pattern = "POST /api/sessions/{id}/viewed", .wrap = W::Auth, .name = "reviewViewed", .handler = on<&Workspace::review_viewed>},
    {.pattern = "GET /api/sessions/{id}/turns", .wrap = W::Auth, .name = "reviewTurns", .handler = on<&Workspace::review_turns>},
    {.pattern = "POST /api/sessions/{id}/merge", .wrap = W::Auth, .name = "mergeWrite", .handler = on<&Workspace::merge_write>},
    {.pattern = "POST /api/term", .wrap = W::Auth, .name = "termOpen", .handler = on<&Terminals::term_open>},
    {.pattern = "GET /api/term/{tid}/out", .wrap = W::Auth, .name = "termOut", .handler = on<&Terminals::term_out>},
    {.pattern = "POST /api/term/{tid}/in", .wrap = W::Auth, .name = "termIn", .handler = on<&Terminals::term_in>},
    {.pattern = "POST /api/term/{tid}/claim", .wrap = W::Auth, .name = "termClaim", .handler = on<&Terminals::term_claim>},
    {.pattern = "POST /api/term/{tid}/attach-output", .wrap = W::Auth, .name = "termAttach", .handler = on<&Terminals::term_attach>},
    {.pattern = "POST /api/term/{tid}/close", .wrap = W::Auth, .name = "termClose", .handler = on<&Terminals::term_close>},
    {.pattern = "GET /api/hosts/{hid}/shells", .wrap = W::Auth, .name = "sshShells", .handler = on<&Terminals::ssh_shells>},
    {.pattern = "POST /api/hosts/{hid}/shells", .wrap = W::Auth, .name = "sshStart", .handler = on<&Terminals::ssh_start>},
    {.pattern = "POST /api/hosts/{hid}/shells/{sid}/open", .wrap = W::Auth, .name = "sshOpen", .handler = on<&Terminals::ssh_open>},
    {.pattern = "POST /api/hosts/{hid}/shells/{sid}/restart", .wrap = W::Auth, .name = "sshRestart", .handler = on<&Terminals::ssh_restart>},
    {.pattern = "POST /api/hosts/{hid}/shells/{sid}/end", .wrap = W::Auth, .name = "sshEnd", .handler = on<&Terminals::ssh_end>},
    {.pattern = "GET /api/ssh/{tid}/out", .wrap = W::Auth, .name = "sshOut", .handler = on<&Terminals::ssh_out>},
    {.pattern = "POST /api/ssh/{tid}/in", .wrap = W::Auth, .name = "sshIn", .handler = on<&Terminals::ssh_in>},
    {.pattern = "POST /api/ssh/{tid}/claim", .wrap = W::Auth, .name = "sshClaim", .handler = on<&Terminals::ssh_claim>},
    {.pattern = "POST /api/ssh/{tid}/close", .wrap = W::Auth, .name = "sshClose", .handler = on<&Terminals::ssh_close>},
    {.pattern = "GET /api/screen", .wrap = W::Auth, .name = "screenGet", .handler = on<&Screens::screen_get>},
    {.pattern = "GET /api/remotes", .wrap = W::Auth, .name = "remotesGet", .handler = on<&Screens::remotes_get>},
    {.pattern = "GET /api/remotes/{id}/stream", .wrap = W::Auth, .name = "remoteStream", .handler = on<&Screens::remote_stream>},
    {.pattern = "POST /api/remotes/{id}/input", .wrap = W::Auth, .name = "remoteInput", .handler = on<&Screens::remote_input>},
    {.pattern = "POST /api/remotes/{id}/claim", .wrap = W::Auth, .name = "remoteClaim", .handler = on<&Screens::remote_claim>},
    {.pattern = "POST /api/remotes/{id}/input/stream", .wrap = W::Auth, .name = "remoteInputStream", .handler = on<&Screens::remote_input_stream>},
    {.pattern = "POST /api/remotes/{id}/lag", .wrap = W::Auth, .name = "remoteLag", .handler = on<&Screens::remote_lag>},
    {.pattern = "GET /api/screen/stream", .wrap = W::Auth, .name = "screenStream", .handler = on<&Screens::screen_stream>},
    {.pattern = "POST /api/screen/input", .wrap = W::Auth, .name = "screenInput", .handler = on<&Screens::screen_input>},
    {.pattern = "POST /api/screen/input/stream", .wrap = W::Auth, .name = "screenInputStream", .handler = on<&Screens::screen_input_stream>},
    {.pattern = "POST /api/screen/lag", .wrap = W::Auth, .name = "screenLag", .handler = on<&Screens::screen_lag>},
    {.pattern = "POST /api/screen/claim", .wrap = W::Auth, .name = "screenClaim", .handler = on<&Screens::screen_claim>},
    {.pattern = "POST /api/screen/upload", .wrap = W::Auth, .name = "screenUpload", .handler = on<&Screens::screen_upload>},
    {.pattern = "GET /api/screen/files", .wrap = W::Auth, .name = "screenFiles", .handler = on<&Screens::screen_files>},
    {.pattern = "GET /api/screen/file", .wrap = W::Auth, .name = "screenFile", .handler = on<&Screens::screen_file>},
    {.pattern = "POST /api/upload", .wrap = W::Auth, .name = "fileUpload", .handler = on<&Workspace::file_upload>},
    {.pattern = "GET /api/upload/places", .wrap = W::Auth, .name = "uploadPlaces", .handler = on<&Workspace::upload_places>},
    {.pattern = "GET /api/upload/folders", .wrap = W::Auth, .name = "uploadFolders", .handler = on<&Workspace::upload_folders>},
    {.pattern = "GET /api/sessions/{id}/upload/places", .wrap = W::Auth, .name = "uploadPlaces", .handler = on<&Workspace::upload_places>},
    {.pattern = "GET /api/sessions/{id}/sandbox", .wrap = W::Auth, .name = "sandboxGet", .group = "sandboxes", .handler = on<&Screens::sandbox_get>},
    {.pattern = "POST /api/sessions/{id}/sandbox", .wrap = W::Auth, .name = "sandboxPost", .group = "sandboxes", .handler = on<&Screens::sandbox_post>},
    {.pattern = "GET /api/sessions/{id}/sandbox/stream", .wrap = W::Auth, .name = "sandboxStream", .group = "sandboxes", .handler = on<&Screens::sandbox_stream>},
    {.pattern = "POST /api/sessions/{id}/sandbox/input", .wrap = W::Auth, .name = "sandboxInput", .group = "sandboxes", .handler = on<&Screens::sandbox_input>},
    {.pattern = "POST /api/sessions/{id}/sandbox/input/stream", .wrap = W::Auth, .name = "sandboxInputStream", .group = "sandboxes", .handler = on<&Screens::sandbox_input_stream>},
    {.pattern = "POST /api/sessions/{id}/sandbox/lag", .wrap = W::Auth, .name = "sandboxLag", .group = "sandboxes", .handler = on<&Screens::sandbox_lag>},
    {.pattern = "POST /api/sessions/{id}/sandbox/claim", .wrap = W::Auth, .name = "sandboxClaim", .group = "sandboxes", .handler = on<&Screens::sandbox_claim>},
    {.pattern = "POST /api/sessions/{id}/sandbox/upload", .wrap = W::Auth, .name = "sandboxUpload", .group = "sandboxes", .handler = on<&Screens::sandbox_upload>},
    {.pattern = "GET /api/sessions/{id}/sandbox/files", .wrap = W::Auth, .name = "sandboxFileList", .group = "sandboxes", .handler = on<&Screens::sandbox_file_list>},
    {.pattern = "GET /api/sessions/{id}/sandbox/file", .wrap = W::Auth, .name = "sandboxFile", .group = "sandboxes", .handler = on<&Screens::sandbox_file>},
    {.pattern = "GET /api/desk", .wrap = W::Auth, .name = "deskList", .handler = on<&Desk::desk_list>},
    {.pattern = "POST /api/desk", .wrap = W::Auth, .name = "deskCall", .handler = on<&Desk::desk_call>},
    {.pattern = "GET /api/events", .wrap = W::Auth, .name = "events", .handler = on<&Streams::events>},
    {.pattern = "GET /api/stream", .wrap = W::Auth, .name = "stream", .handler = on<&Streams::stream>},
    {.pattern = "GET /api/inbox", .wrap = W::Auth, .name = "inboxGet", .handler = on<&Streams::inbox_get>},
    {.pattern = "POST /api/inbox", .wrap = W::Auth, .name = "inboxPost", .handler = on<&Streams::inbox_post>},
    {.pattern = "GET /api/machine", .wrap = W::Auth, .name = "machineGet", .handler = on<&Desk::machine_get>},
    {.pattern = "POST /api/machine/open", .wrap = W::Auth, .name = "machineOpen", .handler = on<&Desk::machine_open>},
    {.pattern = "GET /api/reach", .wrap = W::Auth, .name = "reach", .handler = on<&Paths::reach>},
    {.pattern = "GET /api/paths", .wrap = W::Auth, .name = "apiPaths", .handler = on<&Paths::api_paths>},
    {.pattern = "GET /api/diagnostics", .wrap = W::Auth, .name = "diagnostics", .handler = on<&Desk::diagnostics>},
};

void not_built(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 501, "not_built", "This is not built yet.");
}

const char* wrap_text(W w) {
  switch (w) {
    case W::None: return "";
    case W::Auth: return "auth";
    case W::Split: return "auth, forACP";
    case W::Owner: return "auth, ownerOnlyFolders";
  }
  return "";
}

// Labels in the order of the enums above.
constexpr const char* kGuardText[] = {"",
                                      "absent",
                                      "localGuard",
                                      "setupGuard",
                                      "ownerSetupGuard",
                                      "fromThisMac",
                                      "fromThisMac, origin",
                                      "pageGuard, fromThisMac",
                                      "pageGuard"};
static_assert(std::size(kGuardText) == static_cast<size_t>(Guard::Page) + 1);

const char* guard_text(Guard g) { return kGuardText[static_cast<size_t>(g)]; }

const char* fixed_text(S s) {
  switch (s) {
    case S::NoGit: return "no-git answer";
    case S::NoGitCommits: return "no-git answer with commits";
    case S::NoPR: return "pull-request answer";
    case S::Urls: return "empty urls";
    case S::Worktrees: return "empty worktrees";
    case S::Skills: return "empty skills";
    case S::Rules: return "empty rules";
    case S::Refuse: return "ACP refusal";
    case S::NoProject: return "no-project refusal";
    default: return "";
  }
}

constexpr const char* kNoGit = "Git status is not shown for an ACP agent's session.";

// Whether a stand-in's guard lets the call through; a refused call has its plain 404.
bool passes(const Server* s, Guard guard, net::ResponseWriter& w, const net::Request& r) {
  switch (guard) {
    case Guard::None: return true;
    case Guard::Absent: break;
    case Guard::Local: return s->local_guard(w, r);
    case Guard::Setup: return s->setup_guard(w, r);
    case Guard::OwnerSetup: return s->owner_setup_guard(w, r);
    case Guard::FromThisMac:
      if (from_this_mac(r)) return true;
      break;
    case Guard::Redeem:
      if (from_this_mac(r) && own_origin(r)) return true;
      break;
    case Guard::Page: return s->page_guard(w, r);
    case Guard::PageFromThisMac:
      if (!s->page_guard(w, r)) return false;
      if (from_this_mac(r)) return true;
      break;
  }
  not_found(w);
  return false;
}

// The stand-in of a row whose handler is not built: 501 behind the guard its handler will
// start with.
net::Handler stand_in(const Server* s, Guard guard) {
  if (guard == Guard::None) return not_built;
  return [s, guard](net::ResponseWriter& w, net::Request& r) {
    if (passes(s, guard, w, r)) not_built(w, r);
  };
}

}  // namespace

std::vector<RouteInfo> route_table() {
  std::vector<RouteInfo> out;
  for (const Row& row : kRows) {
    RouteInfo info;
    info.pattern = row.pattern;
    info.wrappers = wrap_text(row.wrap);
    info.handler = row.name;
    info.built = row.handler != nullptr || row.fixed != Fixed::None;
    if (row.side == S::Route) {
      info.acp_side = row.acp;
      info.acp_built = row.acp_handler != nullptr;
    } else if (row.side != S::None) {
      info.acp_side = fixed_text(row.side);
    }
    info.group = *row.group != '\0' ? std::string(row.group) : std::string(row.handler.group);
    if (!info.built) info.guard = guard_text(row.guard);
    out.push_back(std::move(info));
  }
  // The doors' own file server: the embedded browser client, 404 for other names.
  RouteInfo files;
  files.pattern = "/";
  files.wrappers = "static";
  files.handler = "file server";
  files.built = true;
  out.push_back(std::move(files));
  return out;
}

net::Handler health_handler(const Groups& groups) {
  net::Handler h = on<&Health::health>(groups);
  return h ? h : net::Handler(not_built);
}

net::Handler Server::handler() {
  install_acp_hooks();

  // The fixed answers that several routes share, built once.
  auto no_git = acp_route(acp_answer(200, nlohmann::json{{"unavailable", kNoGit}}));
  auto no_git_commits =
      acp_route(acp_answer(200, nlohmann::json{{"commits", nlohmann::json::array()}, {"unavailable", kNoGit}}));
  auto no_pr = acp_route(acp_answer(200, nlohmann::json{{"pr", nullptr}}));
  auto empty_list = [this](const char* key) {
    return acp_route(acp_answer(200, nlohmann::json{{key, nlohmann::json::array()}}));
  };
  auto refusal = acp_route(acp_refuse(409, "not_for_acp", "This is not available for an ACP agent's session."));
  auto no_project = acp_route(acp_refuse(404, "not_found", "This session has no project."));

  auto mux = std::make_shared<net::Router>();
  for (const Row& row : kRows) {
    net::Handler h;
    if (row.fixed == Fixed::ModelRefusal) {
      h = [](net::ResponseWriter& w, net::Request& r) {
        write_err(w, r, 409, "not_acp", "A Pelk session changes its model in its thread settings.");
      };
    } else if (row.handler != nullptr) {
      h = row.handler(groups);
    }
    if (!h) h = stand_in(this, row.guard);
    if (row.wrap == W::Split) {
      net::Handler side;
      switch (row.side) {
        case S::Route: {
          ThreadHandler fn = row.acp_handler != nullptr ? row.acp_handler(groups) : nullptr;
          if (!fn) {
            fn = [](net::ResponseWriter& w, net::Request& r, const std::shared_ptr<acp::Session>&,
                    const std::string&) { not_built(w, r); };
          }
          side = acp_route(std::move(fn));
          break;
        }
        case S::NoGit: side = no_git; break;
        case S::NoGitCommits: side = no_git_commits; break;
        case S::NoPR: side = no_pr; break;
        case S::Urls: side = empty_list("urls"); break;
        case S::Worktrees: side = empty_list("worktrees"); break;
        case S::Skills: side = empty_list("skills"); break;
        case S::Rules: side = empty_list("rules"); break;
        case S::Refuse: side = refusal; break;
        case S::NoProject: side = no_project; break;
        case S::None: break;
      }
      h = for_acp(std::move(h), std::move(side));
    } else if (row.wrap == W::Owner) {
      h = owner_only_folders(std::move(h), row.why);
    }
    if (row.wrap != W::None) h = auth(std::move(h));
    if (auto st = mux->handle(row.pattern, std::move(h)); !st) {
      logger()->error("http", {{"route", row.pattern}, {"err", st.error()}});
    }
  }
  if (auto st = mux->handle("/", static_files(file_server())); !st) {
    logger()->error("http", {{"route", "/"}, {"err", st.error()}});
  }
  return log([mux](net::ResponseWriter& w, net::Request& r) { mux->serve(w, r); });
}

}  // namespace tolvo::httpapi
