#pragma once
// The desk: the desktop app's daemon actions listed in rooms and called one at a time with typed
// fields, a confirmation for every write and a scrubbed answer; with the machine, open and
// diagnostics routes and the capabilities report.
//
// The group keeps no lock of its own: the machine's cache, the confirmation store and the
// sessions' lists guard themselves, and nothing here holds a lock across a daemon call.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/daemon/catalogue.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/context.hpp"
#include "lib/base/refusal.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::confirm {
class Store;
}

namespace tolvo::httpapi {

class Machine;
class Sessions;
class Workspace;
class Guests;
struct CapReason;

// ---- scrubbing ----
// Whether a key names a secret the desk never sends nor shows (the lower-cased whole key).
bool secret_key(std::string_view key);
// The value with secret keys dropped, home paths removed from texts and long texts cut; changed,
// when given, is set once a text differs. A value handed over (moved) is scrubbed where it lies.
nlohmann::json scrub_value(nlohmann::json v, std::string_view home, bool* changed = nullptr);
// A text with home paths removed and cut to 200,000 bytes, and whether it changed.
std::pair<std::string, bool> scrub_string(std::string_view s, std::string_view home);
// The text with every home path ("/Users/<name>", or home itself) removed.
std::string strip_homes(std::string_view s, std::string_view home);
// The length of the home path t starts with (t starts at a '/'), or 0.
size_t home_at(std::string_view t, std::string_view home);
// Whether a path may start at byte i of s.
bool path_starts(std::string_view s, size_t i);
// The scrubbed form less every value the scrubbing changed, which are named under "withheld".
nlohmann::json keep_unchanged(nlohmann::json form, const nlohmann::json& raw);
// The folders that hold logins: ~/.config/gh, ~/.config/gcloud, ~/Library/Keychains (with a
// home) and the bridge's data folder (when known).
std::vector<std::string> login_dirs(std::string_view home, std::string_view data_dir);

// ---- preparing a call ----
// The fields made ready for the daemon, the line the confirmation shows, or a refusal (status
// 400 and its sentence).
struct Prepared {
  nlohmann::json fields = nlohmann::json::object();
  std::string detail;
  int status = 0;
  std::string message;
};
Prepared prepare_desk(std::string_view type, const nlohmann::json& raw, std::string_view home);
// An absolute folder strictly inside home, or "" and the sentence of the refusal.
std::pair<std::string, std::string> home_folder(std::string_view text, std::string_view home);
// A clean path relative to a project, or none.
std::optional<std::string> project_path(std::string_view text);
// "key: value · key, 3 items" of the prepared fields, for the confirmation.
std::string describe_params(const nlohmann::json& prepared);

// ---- the call ----
// Why a caller who is not the owner may not call type with these fields; none when it may.
std::optional<Refusal> not_for_members(std::string_view type, const nlohmann::json& params);
std::chrono::milliseconds desk_timeout(std::string_view type);
// The reply judge of one call: sent is the message as it goes to the daemon, whose "requestId"
// and "sessionId" a reply must not contradict.
std::function<daemon::Verdict(const nlohmann::json&)> match_speak(const std::string& type,
                                                                  const std::vector<std::string>& replies,
                                                                  const nlohmann::json& sent);

class Desk {
 public:
  static constexpr std::string_view kName = "desk";
  static constexpr size_t kBodyMax = 491520;
  static constexpr std::chrono::seconds kSessionWait{15};

  struct Deps {
    std::shared_ptr<Machine> machine{};  // unset: one over the daemon below
    std::shared_ptr<daemon::Caller> daemon{};  // unset: the desktop app has quit
    std::shared_ptr<Sessions> sessions{};      // the daemon call it shares, and the cached lists
    std::shared_ptr<Workspace> workspace{};    // the secret-file gate
    std::shared_ptr<Guests> guests{};          // the role guards
    std::shared_ptr<confirm::Store> confirms{};  // unset: one of the group's own
    std::string home{};      // of the user who runs the bridge; "" when unknown
    std::string data_dir{};  // the bridge's data folder; "" when unknown
    bool host_mode = false;
    bool terms = false;  // a terminal manager runs
    bool acp = false;    // a direct agent runtime runs
    // The direct agents, each {"name", "installed", ...}.
    Required<std::function<nlohmann::json()>, "acp_agents"> acp_agents{};
    std::shared_ptr<log::Logger> log{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Desk(Deps deps);

  // ---- routes ----
  void desk_list(net::ResponseWriter& w, net::Request& r);
  void desk_call(net::ResponseWriter& w, net::Request& r);
  void machine_get(net::ResponseWriter& w, net::Request& r);
  void machine_open(net::ResponseWriter& w, net::Request& r);
  void diagnostics(net::ResponseWriter& w, net::Request& r);
  void capabilities_get(net::ResponseWriter& w, net::Request& r);

  // What this caller may do here now, and why not where it may not.
  nlohmann::ordered_json capabilities_for(const Context& ctx, const pair::Identity& who);
  // The listing GET /api/desk answers, as JSON text.
  static std::string desk_listing();

 private:
  std::optional<CapReason> direct_why() const;
  // false after a refusal was written.
  bool desk_secrets(net::ResponseWriter& w, const net::Request& r, std::string_view type, const nlohmann::json& fields);
  std::optional<std::string> lookup_cli(net::ResponseWriter& w, net::Request& r, std::string_view type,
                                        const nlohmann::json& fields);
  std::optional<nlohmann::json> session_raw(net::ResponseWriter& w, net::Request& r, const std::string& id);
  bool fill_desk(net::ResponseWriter& w, net::Request& r, const daemon::Action& action, nlohmann::json& fields);
  Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& msg, const daemon::Opt& opt);

  const Deps deps_;
  std::shared_ptr<Machine> machine_;
  std::shared_ptr<confirm::Store> confirms_;
};

}  // namespace tolvo::httpapi
