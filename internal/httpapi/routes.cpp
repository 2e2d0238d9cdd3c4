// The route table: every method and path of the inside door, with its wrappers.
#include <memory>

#include "internal/httpapi/server.hpp"
#include "lib/net/router.hpp"

namespace tolvo::httpapi {

namespace {

using H = void (Server::*)(net::ResponseWriter&, net::Request&);
using AH = void (Server::*)(net::ResponseWriter&, net::Request&, const std::shared_ptr<acp::Session>&,
                            const std::string&);

enum class W { None, Auth, Split, Owner };
// The ACP side of a split row: a direct-thread handler, or one of the fixed answers.
enum class S { None, Route, NoGit, NoGitCommits, NoPR, Urls, Worktrees, Skills, Rules, Refuse, NoProject };

struct Row {
  const char* pattern;
  W wrap;
  const char* name;
  H h = nullptr;  // nullptr: not built yet
  S side = S::None;
  const char* acp = "";
  AH ah = nullptr;
  const char* why = "";
};

// In registration order. A row without a handler answers 501 "not_built" behind the same
// wrappers until its handler lands.
const Row kRows[] = {
    {"GET /healthz", W::None, "health", &Server::health},
    {"GET /v1/stream", W::None, "v1Stream", nullptr},
    {"POST /api/pair", W::None, "pair", nullptr},
    {"POST /api/connect", W::None, "connectBegin", nullptr},
    {"GET /api/connect/nonce", W::None, "connectNonce", nullptr},
    {"GET /api/connect/{id}", W::None, "connectPoll", nullptr},
    {"POST /api/install", W::Auth, "installVerifier", nullptr},
    {"GET /api/prove", W::None, "prove", nullptr},
    {"POST /api/e2e", W::Auth, "enrollE2E", nullptr},
    {"GET /api/relay-account", W::Auth, "relayAccountGet", nullptr},
    {"POST /api/relay-account", W::Auth, "relayAccountPost", nullptr},
    {"GET /api/push", W::Auth, "pushSettings", nullptr},
    {"POST /api/push", W::Auth, "pushRegister", nullptr},
    {"POST /api/push/test", W::Auth, "pushTest", nullptr},
    {"POST /api/join", W::None, "joinAsk", nullptr},
    {"GET /api/join", W::None, "joinLook", nullptr},
    {"GET /local", W::None, "localRedirect", nullptr},
    {"GET /setup", W::None, "setupPage", nullptr},
    {"GET /local/setup", W::None, "setupState", nullptr},
    {"POST /local/ticket", W::None, "setupTicket", nullptr},
    {"POST /local/launcher", W::None, "setupLauncherRoute", nullptr},
    {"POST /local/ticket/redeem", W::None, "setupRedeem", nullptr},
    {"POST /local/approve", W::None, "localDecide", nullptr},
    {"POST /local/reject", W::None, "localDecide", nullptr},
    {"POST /local/revoke", W::None, "localRevoke", nullptr},
    {"POST /local/invite", W::None, "localInvite", nullptr},
    {"GET /local/invite.png", W::None, "localInvitePNG", nullptr},
    {"GET /local/owner-setup", W::None, "localOwnerSetupGet", nullptr},
    {"POST /local/owner-setup", W::None, "localOwnerSetup", nullptr},
    {"GET /local/owner-setup.png", W::None, "localOwnerSetupPNG", nullptr},
    {"POST /local/owner-setup/cancel", W::None, "localOwnerSetupCancel", nullptr},
    {"POST /local/devices/extend", W::None, "localDevicesExtend", nullptr},
    {"GET /local/tunnel", W::None, "localTunnel", nullptr},
    {"POST /local/tunnel", W::None, "localTunnel", nullptr},
    {"DELETE /local/tunnel", W::None, "localTunnel", nullptr},
    {"GET /local/invites", W::None, "localInvites", nullptr},
    {"GET /local/scope", W::None, "localScope", nullptr},
    {"POST /local/invites/{id}/cancel", W::None, "localInviteCancel", nullptr},
    {"GET /local/joins", W::None, "localJoins", nullptr},
    {"POST /local/joins/{id}/approve", W::None, "localJoinDecide", nullptr},
    {"POST /local/joins/{id}/deny", W::None, "localJoinDecide", nullptr},
    {"GET /companion", W::None, "companionPage", nullptr},
    {"GET /companion/status", W::None, "companionStatus", nullptr},
    {"POST /companion/remote", W::None, "companionRemote", nullptr},
    {"POST /companion/diagnostics", W::None, "companionDiagnostics", nullptr},
    {"POST /companion/diagnostics/report", W::None, "companionReport", nullptr},
    {"POST /companion/name", W::None, "companionName", nullptr},
    {"POST /companion/feedback", W::None, "companionFeedback", nullptr},
    {"POST /companion/phone", W::None, "companionPhone", nullptr},
    {"POST /companion/phone/owner", W::None, "companionOwner", nullptr},
    {"POST /companion/phone/role", W::None, "companionRole", nullptr},
    {"POST /companion/sidebar", W::None, "companionSidebar", nullptr},
    {"POST /companion/screen", W::None, "companionScreen", nullptr},
    {"POST /companion/screen/stop", W::None, "companionScreenStop", nullptr},
    {"GET /companion/folders", W::None, "companionFolders", nullptr},
    {"GET /companion/sandbox", W::None, "companionSandboxes", nullptr},
    {"POST /companion/sandbox/tool", W::None, "companionSandboxTool", nullptr},
    {"POST /companion/sandbox/touch", W::None, "companionSandboxTouch", nullptr},
    {"POST /companion/sandbox/stop", W::None, "companionSandboxStop", nullptr},
    {"POST /companion/sandbox/agents", W::None, "companionSandboxAgents", nullptr},
    {"POST /companion/sandbox/image", W::None, "companionSandboxImage", nullptr},
    {"POST /companion/sandbox/runtime", W::None, "companionSandboxRuntime", nullptr},
    {"GET /companion/remotes", W::None, "companionRemotes", nullptr},
    {"POST /companion/remotes/test", W::None, "companionRemoteTest", nullptr},
    {"POST /companion/remotes/add", W::None, "companionRemoteAdd", nullptr},
    {"POST /companion/remotes/remove", W::None, "companionRemoteRemove", nullptr},
    {"GET /companion/accounts", W::None, "companionAccounts", nullptr},
    {"POST /companion/accounts", W::None, "companionAccountAdd", nullptr},
    {"POST /companion/accounts/chain", W::None, "companionAccountChain", nullptr},
    {"GET /companion/accounts/usage", W::None, "companionUsage", nullptr},
    {"GET /companion/limits", W::None, "companionLimits", nullptr},
    {"POST /companion/limits", W::None, "companionLimits", nullptr},
    {"GET /companion/acp/projects", W::None, "companionACPProjects", nullptr},
    {"POST /companion/acp/projects", W::None, "companionACPProjects", nullptr},
    {"POST /companion/acp/projects/remove", W::None, "companionACPProjectsRemove", nullptr},
    {"POST /companion/accounts/{aid}/key", W::None, "companionAccountKey", nullptr},
    {"POST /companion/accounts/{aid}/login", W::None, "companionAccountLogin", nullptr},
    {"POST /companion/accounts/{aid}/remove", W::None, "companionAccountRemove", nullptr},
    {"POST /companion/accounts/{aid}/label", W::None, "companionAccountLabel", nullptr},
    {"POST /companion/accounts/{aid}/portable", W::None, "companionPortableStart", nullptr},
    {"GET /companion/accounts/{aid}/portable", W::None, "companionPortableGet", nullptr},
    {"POST /companion/accounts/{aid}/bedrock", W::None, "companionBedrockSettings", nullptr},
    {"POST /companion/bedrock/models", W::None, "companionBedrockModels", nullptr},
    {"GET /companion/hosts", W::None, "companionHosts", nullptr},
    {"POST /companion/hosts/test", W::None, "companionHostTest", nullptr},
    {"POST /companion/hosts/add", W::None, "companionHostAdd", nullptr},
    {"POST /companion/hosts/remove", W::None, "companionHostRemove", nullptr},
    {"POST /companion/hosts/check", W::None, "companionHostCheck", nullptr},
    {"POST /companion/hosts/update", W::None, "companionHostUpdate", nullptr},
    {"POST /companion/hosts/docker", W::None, "companionHostDocker", nullptr},
    {"POST /companion/hosts/sandbox", W::None, "companionHostSandbox", nullptr},
    {"POST /companion/hosts/agents/look", W::None, "companionHostAgentsLook", nullptr},
    {"POST /companion/hosts/agents", W::None, "companionHostAgents", nullptr},
    {"POST /companion/hosts/accounts", W::None, "companionHostAccounts", nullptr},
    {"POST /companion/hosts/signin", W::None, "companionHostSignIn", nullptr},
    {"POST /companion/hosts/signin/tools", W::None, "companionHostSignInTools", nullptr},
    {"POST /companion/hosts/signin/state", W::None, "companionHostSignInState", nullptr},
    {"POST /companion/hosts/signin/code", W::None, "companionHostSignInCode", nullptr},
    {"POST /companion/hosts/signin/cancel", W::None, "companionHostSignInCancel", nullptr},
    {"POST /api/pair-browser", W::Auth, "pairBrowser", nullptr},
    {"GET /api/hosts", W::Auth, "apiHosts", nullptr},
    {"GET /api/me", W::Auth, "me", nullptr},
    {"GET /api/devices", W::Auth, "devices", nullptr},
    {"POST /api/devices/invite", W::Auth, "deviceInvite", nullptr},
    {"GET /api/invites", W::Auth, "invitesGet", nullptr},
    {"POST /api/invites/{id}/cancel", W::Auth, "inviteCancel", nullptr},
    {"GET /api/joins", W::Auth, "joinsGet", nullptr},
    {"POST /api/joins/{id}/approve", W::Auth, "joinDecide", nullptr},
    {"POST /api/joins/{id}/deny", W::Auth, "joinDecide", nullptr},
    {"POST /api/devices/revoke", W::Auth, "deviceRevoke", nullptr},
    {"POST /api/devices/extend", W::Auth, "deviceExtend", nullptr},
    {"GET /api/meta", W::Auth, "meta", nullptr},
    {"GET /api/models", W::Auth, "models", nullptr},
    {"GET /api/agents", W::Auth, "agentsGet", nullptr},
    {"GET /api/capabilities", W::Auth, "capabilitiesGet", nullptr},
    {"GET /api/accounts", W::Auth, "accountsGet", nullptr},
    {"POST /api/accounts", W::Auth, "accountsAdd", nullptr},
    {"GET /api/accounts/found", W::Auth, "accountsFound", nullptr},
    {"GET /api/accounts/usage", W::Auth, "accountsUsage", nullptr},
    {"POST /api/accounts/chain", W::Auth, "accountsChain", nullptr},
    {"POST /api/accounts/receive", W::Auth, "accountsReceive", nullptr},
    {"POST /api/accounts/{aid}/{action}", W::Auth, "accountsAction", nullptr},
    {"GET /api/accounts/{aid}/portable", W::Auth, "accountPortableGet", nullptr},
    {"GET /api/accounts/{aid}/login", W::Auth, "accountLoginGet", nullptr},
    {"POST /api/accounts/{aid}/login/code", W::Auth, "accountLoginCode", nullptr},
    {"POST /api/accounts/{aid}/login/cancel", W::Auth, "accountLoginCancel", nullptr},
    {"GET /api/signin", W::Auth, "toolsGet", nullptr},
    {"GET /api/signin/{tool}", W::Auth, "toolSignInGet", nullptr},
    {"POST /api/signin/{tool}", W::Auth, "toolSignInStart", nullptr},
    {"POST /api/signin/{tool}/code", W::Auth, "toolSignInCode", nullptr},
    {"POST /api/signin/{tool}/cancel", W::Auth, "toolSignInCancel", nullptr},
    {"GET /api/limits", W::Auth, "limitsGet", nullptr},
    {"POST /api/limits", W::Auth, "limitsPost", nullptr},
    {"GET /api/sessions", W::Auth, "sessions", nullptr},
    {"GET /api/search", W::Auth, "search", nullptr},
    {"POST /api/sessions", W::Auth, "create", nullptr},
    {"GET /api/sessions/{id}", W::Split, "session", nullptr, S::Route, "acpSessionGet"},
    {"GET /api/sessions/{id}/git", W::Split, "gitStatus", nullptr, S::NoGit},
    {"GET /api/sessions/{id}/log", W::Split, "gitLog", nullptr, S::NoGitCommits},
    {"GET /api/sessions/{id}/pr", W::Split, "gitPR", nullptr, S::NoPR},
    {"GET /api/sessions/{id}/urls", W::Split, "sessionURLs", nullptr, S::Urls},
    {"GET /api/sessions/{id}/pane", W::Split, "pane", nullptr, S::Route, "acpPane"},
    {"POST /api/sessions/{id}/pane/key", W::Split, "paneKey", nullptr, S::Route, "acpPaneKey"},
    {"POST /api/sessions/{id}/answer", W::Split, "answer", nullptr, S::Route, "acpAnswerRoute"},
    {"POST /api/sessions/{id}/commit", W::Split, "commitWrite", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/push", W::Split, "pushWrite", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/resume", W::Split, "resumeWrite", nullptr, S::Route, "acpResume"},
    {"POST /api/sessions/{id}/update", W::Split, "sessionUpdate", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/child", W::Split, "sessionChild", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/fork", W::Split, "forkWrite", nullptr, S::Refuse},
    {"POST /api/projects/{id}/update", W::Auth, "projectUpdate", nullptr},
    {"GET /api/sessions/{id}/diff", W::Split, "fileDiff", nullptr, S::NoGit},
    {"GET /api/sessions/{id}/file", W::Split, "readFile", nullptr, S::NoGit},
    {"GET /api/sessions/{id}/files", W::Auth, "sessionFiles", nullptr},
    {"GET /api/sessions/{id}/files/read", W::Auth, "sessionFileRead", nullptr},
    {"POST /api/sessions/{id}/files/pin", W::Auth, "sessionFilePin", nullptr},
    {"GET /api/sessions/{id}/code/tree", W::Auth, "codeTree", nullptr},
    {"GET /api/sessions/{id}/code/read", W::Auth, "codeRead", nullptr},
    {"POST /api/sessions/{id}/code/write", W::Auth, "codeWrite", nullptr},
    {"GET /api/sessions/{id}/code/find", W::Auth, "codeFind", nullptr},
    {"GET /api/sessions/{id}/worktrees", W::Split, "worktrees", nullptr, S::Worktrees},
    {"GET /api/sessions/{id}/skills", W::Split, "skills", nullptr, S::Skills},
    {"GET /api/sessions/{id}/skills/detail", W::Split, "skillDetail", nullptr, S::NoProject},
    {"GET /api/sessions/{id}/rules", W::Split, "rules", nullptr, S::Rules},
    {"POST /api/sessions/{id}/message", W::Split, "message", nullptr, S::Route, "acpMessageRoute"},
    {"POST /api/sessions/{id}/queue", W::Auth, "queuePost", nullptr},
    {"POST /api/sessions/{id}/pause", W::Auth, "pausePost", nullptr},
    {"POST /api/sessions/{id}/interrupt", W::Split, "interrupt", nullptr, S::Route, "acpInterrupt"},
    {"POST /api/sessions/{id}/attach", W::Split, "attach", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/stop", W::Split, "stop", nullptr, S::Route, "acpStop"},
    {"POST /api/sessions/{id}/start", W::Split, "startNow", nullptr, S::Refuse},
    {"POST /api/sessions/{id}/switch", W::Split, "switchPelk", nullptr, S::Route, "acpSwitch"},
    {"GET /api/acp/projects", W::Auth, "acpProjectsGet", nullptr},
    {"GET /api/acp/models", W::Auth, "acpModelsGet", nullptr},
    {"POST /api/sessions/{id}/model", W::Split, "model refusal", nullptr, S::Route, "acpModelPost"},
    {"POST /api/acp/projects", W::Owner, "acpProjectsAdd", nullptr, S::None, "", nullptr, "Only this Mac's owner can add a folder for agents. Ask the owner to add it."},
    {"POST /api/acp/projects/remove", W::Owner, "acpProjectsRemove", nullptr, S::None, "", nullptr, "Only this Mac's owner can remove a folder agents work in."},
    {"GET /api/sessions/{id}/changes", W::Auth, "reviewChanges", nullptr},
    {"GET /api/sessions/{id}/changes/file", W::Auth, "reviewFile", nullptr},
    {"POST /api/sessions/{id}/viewed", W::Auth, "reviewViewed", nullptr},
    {"GET /api/sessions/{id}/turns", W::Auth, "reviewTurns", nullptr},
    {"POST /api/sessions/{id}/merge", W::Auth, "mergeWrite", nullptr},
    {"POST /api/term", W::Auth, "termOpen", nullptr},
    {"GET /api/term/{tid}/out", W::Auth, "termOut", nullptr},
    {"POST /api/term/{tid}/in", W::Auth, "termIn", nullptr},
    {"POST /api/term/{tid}/claim", W::Auth, "termClaim", nullptr},
    {"POST /api/term/{tid}/attach-output", W::Auth, "termAttach", nullptr},
    {"POST /api/term/{tid}/close", W::Auth, "termClose", nullptr},
    {"GET /api/hosts/{hid}/shells", W::Auth, "sshShells", nullptr},
    {"POST /api/hosts/{hid}/shells", W::Auth, "sshStart", nullptr},
    {"POST /api/hosts/{hid}/shells/{sid}/open", W::Auth, "sshOpen", nullptr},
    {"POST /api/hosts/{hid}/shells/{sid}/restart", W::Auth, "sshRestart", nullptr},
    {"POST /api/hosts/{hid}/shells/{sid}/end", W::Auth, "sshEnd", nullptr},
    {"GET /api/ssh/{tid}/out", W::Auth, "sshOut", nullptr},
    {"POST /api/ssh/{tid}/in", W::Auth, "sshIn", nullptr},
    {"POST /api/ssh/{tid}/claim", W::Auth, "sshClaim", nullptr},
    {"POST /api/ssh/{tid}/close", W::Auth, "sshClose", nullptr},
    {"GET /api/screen", W::Auth, "screenGet", nullptr},
    {"GET /api/remotes", W::Auth, "remotesGet", nullptr},
    {"GET /api/remotes/{id}/stream", W::Auth, "remoteStream", nullptr},
    {"POST /api/remotes/{id}/input", W::Auth, "remoteInput", nullptr},
    {"POST /api/remotes/{id}/claim", W::Auth, "remoteClaim", nullptr},
    {"POST /api/remotes/{id}/input/stream", W::Auth, "remoteInputStream", nullptr},
    {"POST /api/remotes/{id}/lag", W::Auth, "remoteLag", nullptr},
    {"GET /api/screen/stream", W::Auth, "screenStream", nullptr},
    {"POST /api/screen/input", W::Auth, "screenInput", nullptr},
    {"POST /api/screen/input/stream", W::Auth, "screenInputStream", nullptr},
    {"POST /api/screen/lag", W::Auth, "screenLag", nullptr},
    {"POST /api/screen/claim", W::Auth, "screenClaim", nullptr},
    {"POST /api/screen/upload", W::Auth, "screenUpload", nullptr},
    {"GET /api/screen/files", W::Auth, "screenFiles", nullptr},
    {"GET /api/screen/file", W::Auth, "screenFile", nullptr},
    {"POST /api/upload", W::Auth, "fileUpload", nullptr},
    {"GET /api/upload/places", W::Auth, "uploadPlaces", nullptr},
    {"GET /api/upload/folders", W::Auth, "uploadFolders", nullptr},
    {"GET /api/sessions/{id}/upload/places", W::Auth, "uploadPlaces", nullptr},
    {"GET /api/sessions/{id}/sandbox", W::Auth, "sandboxGet", nullptr},
    {"POST /api/sessions/{id}/sandbox", W::Auth, "sandboxPost", nullptr},
    {"GET /api/sessions/{id}/sandbox/stream", W::Auth, "sandboxStream", nullptr},
    {"POST /api/sessions/{id}/sandbox/input", W::Auth, "sandboxInput", nullptr},
    {"POST /api/sessions/{id}/sandbox/input/stream", W::Auth, "sandboxInputStream", nullptr},
    {"POST /api/sessions/{id}/sandbox/lag", W::Auth, "sandboxLag", nullptr},
    {"POST /api/sessions/{id}/sandbox/claim", W::Auth, "sandboxClaim", nullptr},
    {"POST /api/sessions/{id}/sandbox/upload", W::Auth, "sandboxUpload", nullptr},
    {"GET /api/sessions/{id}/sandbox/files", W::Auth, "sandboxFileList", nullptr},
    {"GET /api/sessions/{id}/sandbox/file", W::Auth, "sandboxFile", nullptr},
    {"GET /api/desk", W::Auth, "deskList", nullptr},
    {"POST /api/desk", W::Auth, "deskCall", nullptr},
    {"GET /api/events", W::Auth, "events", nullptr},
    {"GET /api/stream", W::Auth, "stream", nullptr},
    {"GET /api/inbox", W::Auth, "inboxGet", nullptr},
    {"POST /api/inbox", W::Auth, "inboxPost", nullptr},
    {"GET /api/machine", W::Auth, "machineGet", nullptr},
    {"POST /api/machine/open", W::Auth, "machineOpen", nullptr},
    {"GET /api/reach", W::Auth, "reach", &Server::reach},
    {"GET /api/paths", W::Auth, "apiPaths", nullptr},
    {"GET /api/diagnostics", W::Auth, "diagnostics", nullptr},
};

void not_built(net::ResponseWriter& w) { write_err(w, 501, "not_built", "This is not built yet."); }

std::string_view path_of(std::string_view pattern) { return pattern.substr(pattern.find(' ') + 1); }

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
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

}  // namespace

std::vector<RouteInfo> route_table() {
  std::vector<RouteInfo> out;
  for (const Row& row : kRows) {
    RouteInfo info;
    info.pattern = row.pattern;
    info.wrappers = wrap_text(row.wrap);
    info.handler = row.name;
    info.built = row.h != nullptr || std::string_view(row.name) == "model refusal";
    if (row.side == S::Route) {
      info.acp_side = row.acp;
      info.acp_built = row.ah != nullptr;
    } else if (row.side != S::None) {
      info.acp_side = fixed_text(row.side);
    }
    out.push_back(std::move(info));
  }
  // The browser client is not embedded yet: its file server answers only 404s (and 501 for "/").
  out.push_back(RouteInfo{"/", "static", "file server", false, "", true});
  return out;
}

// Until a route's handler lands it answers 501, but only to the callers its handler would
// let in: the Mac's own programs' routes keep the guard their handlers start with, so other
// callers still get the plain 404 an unknown path gets.
net::Handler Server::unbuilt(std::string_view pattern) {
  std::string_view path = path_of(pattern);
  if (pattern == "GET /v1/stream") {
    return [this](net::ResponseWriter& w, net::Request& r) { v1_stream(w, r); };
  }
  if (path == "/setup" || path == "/local/ticket/redeem") {
    // Pages a browser on this Mac opens without the key.
    return [this](net::ResponseWriter& w, net::Request& r) {
      if (local_only(w, r)) not_built(w);
    };
  }
  if (under(path, "/local") || under(path, "/companion")) {
    return [this](net::ResponseWriter& w, net::Request& r) {
      if (local_guard(w, r)) not_built(w);
    };
  }
  return [](net::ResponseWriter& w, net::Request&) { not_built(w); };
}

void Server::v1_stream(net::ResponseWriter& w, net::Request&) {
  // Without a direct-link hook there is no direct link: the door is not there at all.
  if (!Direct) {
    not_found(w);
    return;
  }
  not_built(w);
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
    if (std::string_view(row.name) == "model refusal") {
      h = [](net::ResponseWriter& w, net::Request&) {
        write_err(w, 409, "not_acp", "A Pelk session changes its model in its thread settings.");
      };
    } else if (row.h != nullptr) {
      H m = row.h;
      h = [this, m](net::ResponseWriter& w, net::Request& r) { (this->*m)(w, r); };
    } else {
      h = unbuilt(row.pattern);
    }
    if (row.wrap == W::Split) {
      net::Handler side;
      switch (row.side) {
        case S::Route:
          if (row.ah != nullptr) {
            AH m = row.ah;
            side = acp_route([this, m](net::ResponseWriter& w, net::Request& r,
                                       const std::shared_ptr<acp::Session>& s, const std::string& id) {
              (this->*m)(w, r, s, id);
            });
          } else {
            side = acp_route([](net::ResponseWriter& w, net::Request&, const std::shared_ptr<acp::Session>&,
                                const std::string&) { not_built(w); });
          }
          break;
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
