#pragma once
// The bridge's HTTP API object: the two doors, the middleware every call passes (request log,
// authentication, local guards, the direct-thread split, refusals) and the route table. The
// handlers live in route groups (groups.hpp), each with its own dependencies and state.
//
// It has no constructor: the serve wiring fills its fields before either door serves and
// changes none afterwards. An empty field means its feature is absent; an empty hook is
// never called.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/groups.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pair/pair.hpp"
#include "internal/reqlog/reqlog.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"
#include "lib/net/websocket.hpp"

namespace tolvo::acp {
class Session;  // a direct thread; the split wrappers only pass it on
}

namespace tolvo::httpapi {

// A thread route's handler for a direct thread: writer, request, thread, id with "acp-".
using ThreadHandler = std::function<void(net::ResponseWriter&, net::Request&,
                                         const std::shared_ptr<::tolvo::acp::Session>&, const std::string&)>;

// Every revoked watch of one server, rechecked by one thread that runs while any is open, so
// an open stream costs no thread of its own for it.
class RevokedWatches;

// The guards and the caller checks are its base, so the groups can hold them without it.
class Server : public Guards {
 public:
  std::shared_ptr<::tolvo::log::Logger> process_log;  // empty: the default logger
  std::string public_origin;                          // the --public-url origin, "" when none
  std::string app_origin;                             // the relay's origin for the browser client
  std::shared_ptr<::tolvo::reqlog::Log> requests;
  // Records an exception that escaped a handler (what, method, templated path); the
  // diagnostics recorder fills it. The call still gets its 500 answer and the bridge goes on.
  std::function<void(std::exception_ptr, const std::string& method, const std::string& path)> on_panic;
  Duration recheck{0};          // the revoked watch's period; zero means 2 s
  // Finds a direct thread by its bare id; set by the agent runtime's wiring (and tests).
  std::function<std::shared_ptr<::tolvo::acp::Session>(const std::string&)> acp_lookup;
  // The route groups whose handlers are built.
  Groups groups;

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

  void wifi_only(net::ResponseWriter& w, const net::Request& r) const;

  // ---- middleware ----
  net::Handler log(net::Handler next);
  net::Handler static_files(net::Handler files) const;
  // The file server over the embedded browser client.
  net::Handler file_server() const;
  std::shared_ptr<::tolvo::log::Logger> logger() const;
  void note_request(const net::Request& r, const Capture& c, const CallNote& note, Time start);
  std::string via(const net::Request& r) const;

  // ---- authentication ----
  net::Handler auth(net::Handler next);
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

 private:
  // Made with the first revoked watch; its thread is joined before the rest of the server goes.
  std::once_flag revoked_once_;
  std::shared_ptr<RevokedWatches> revoked_watches_;
};

// One row of the route table, for the wiring and the tests.
struct RouteInfo {
  std::string pattern;
  std::string wrappers;   // "", "auth", "auth, forACP", "auth, ownerOnlyFolders", "static"
  std::string handler;    // the handler's name
  bool built = false;     // false: answers 501 "not_built" (behind the guard its handler will have)
  std::string acp_side;   // the ACP side of a split row, empty otherwise
  bool acp_built = true;
  std::string group;      // the route group that owns (or will own) the handler
  std::string guard;      // the stand-in's guard of a local row that is not built, else ""
};
std::vector<RouteInfo> route_table();
// GET /healthz on both doors: the health group's handler, or the not-built answer without it.
net::Handler health_handler(const Groups& groups);

}  // namespace tolvo::httpapi
