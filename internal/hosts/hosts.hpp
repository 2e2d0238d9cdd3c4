#pragma once
// Other computers reached over ssh: the saved list (hosts.json), the OpenSSH runners, the test of
// a computer and the trust of its host key.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::accounts {
struct ToolInfo;
}

namespace tolvo::hosts {

class SignInRun;  // signin.hpp

// Compared by identity.
inline const Error ErrUnconfirmed = Error::sentinel("hosts: host key not confirmed");
inline const Error ErrWindows = Error::sentinel(
    "This is a Windows computer. The bridge doesn't run there yet; Linux, macOS and FreeBSD are. Add it as "
    "Terminal only to open a shell on it from your phone.");
inline const Error ErrNotTarget = Error::sentinel("hosts: not an ssh destination");
inline const Error ErrNoBridge =
    Error::sentinel("That computer was added for the terminal only: no bridge runs there to update.");

inline const Error ErrNotAddedHere = Error::sentinel("This Mac did not add that computer.");
inline const Error ErrTerminalOnlyAgents = Error::sentinel(
    "That computer was added for the terminal only: no bridge runs there, so it runs no agents. Add it again "
    "without Terminal only to run agents on it.");

// One saved computer, as hosts.json keeps it.
struct Host {
  std::string target = {};  // the record's key: [user@]address[:port], or an ssh-config host
  std::string address = {};  // empty: reached through target alone (the user's ssh config)
  long long port = 0;
  std::string user = {};
  std::string identity = {};  // private key file on this computer
  std::string os = {};        // linux, darwin, freebsd, windows, other
  std::string service = {};   // systemd, launchd, cron; empty for terminal only
  std::string host_key = {};  // the confirmed fingerprint; set: the bridge's own known_hosts
  bool enrolled = false;      // this computer's key was added there by us
  std::string docker = {};
  bool terminal_only = false;
  std::string name = {};
  std::string computer_id = {};
  std::string e2e = {};
  std::string arch = {};
  std::string added = {};  // RFC 3339, UTC, seconds
  std::string version = {};
  bool operator==(const Host&) const = default;
};

// A test or add request.
struct Spec {
  std::string name = {};
  std::string address = {};
  long long port = 0;
  std::string user = {};
  std::string auth = {};  // "", "auto", "key", "password"
  std::string key = {};
  std::string secret = {};  // never saved, never logged
  std::string fingerprint = {};
  bool terminal_only = false;
};

// What a test found.
struct Found {
  std::string os = {};
  std::string arch = {};
  std::string fingerprint = {};
  std::vector<std::string> agents = {};
  bool node = false;
  bool companion = false;
  bool confirm = false;
  std::string docker = {};
  bool sudo_free = false;
  bool operator==(const Found&) const = default;
};

// The progress lines of a long operation, one short sentence per finished stage.
using Steps = std::vector<std::string>;

// What a long operation on a computer ended with: the record (empty when it failed before the
// save), the lines done, and the failure.
struct Done {
  Host host = {};
  Steps steps = {};
  std::optional<Error> err = {};
};

// What a local command gave: its output (standard output and error together) and, when it
// failed, "<program>: <cause>: <trimmed output>".
struct Ran {
  std::string out = {};
  std::optional<Error> err = {};
  bool ok() const { return !err; }
};

// env: "NAME=value" entries over the bridge's own environment (empty: inherited unchanged).
using Runner = std::function<Ran(const Context&, const std::vector<std::string>& env, const std::string& program,
                                 const std::vector<std::string>& args)>;
using InputRunner = std::function<Ran(const Context&, std::string_view input, const std::string& program,
                                      const std::vector<std::string>& args)>;

// The built-in runners. exe ends the command after 120 s or with ctx; exe_input with ctx only.
// Both run the child in its own process group and end the whole group.
Ran exe(const Context& ctx, const std::vector<std::string>& env, const std::string& program,
        const std::vector<std::string>& args);
Ran exe_input(const Context& ctx, std::string_view input, const std::string& program,
              const std::vector<std::string>& args);

// The settings of one ssh connection.
struct Conn {
  std::string dest = {};
  long long port = 0;  // 0 or 22: no port option
  std::string user = {};
  std::string identity = {};
  std::string secret = {};  // password or passphrase; empty: ssh may not ask
  bool password = false;    // password sign-in only
  std::string known_hosts = {};  // empty: the user's own

  std::vector<std::string> options() const;
  std::vector<std::string> ssh_args(const std::string& script) const;
  std::vector<std::string> scp_args(const std::string& local, const std::string& remote) const;
  // What a host-key scan can use, or "" for a bare ssh-config host.
  std::string address() const;
};

// Where the other computer fetches the agents' install scripts and Node.js from: settings of
// the owner, never of a request. sums: a tool's name to the SHA-256 (lowercase hex) its
// fetched script must have; an empty or missing one is not checked.
struct AgentSources {
  std::string claude = "https://claude.ai/install.sh";
  std::string codex = "https://chatgpt.com/codex/install.sh";
  std::string grok = "https://x.ai/cli/install.sh";
  std::string cursor = "https://cursor.com/install";
  std::string node_dist = "https://nodejs.org/dist";
  std::map<std::string, std::string> sums = {};
};

struct Config {
  std::string dir = {};   // the data folder
  std::string bin = {};   // the folder of the running program: builds for other systems
  std::string self = {};  // the running program: the askpass program, the Mac build
  std::string home = {};  // this user's home folder, for "~/" in key paths
  Runner run = {};        // unset: exe
  InputRunner input = {};  // unset: exe_input
  std::chrono::milliseconds settle{0};  // pause after a host-key scan; <= 0: 1.5 s
  std::shared_ptr<log::Logger> log = {};  // unset: the default logger
  AgentSources agents = {};
};

// The agents' tools found on a computer, as the companion is answered.
struct AgentsThere {
  std::string os = {};
  std::vector<std::string> agents = {};
  bool node = false;
  bool sudo_free = false;  // packages can go on without asking for a password
  bool operator==(const AgentsThere&) const = default;
};
struct AgentsDone {
  Steps steps = {};
  AgentsThere there = {};
  std::optional<Error> err = {};
};
struct AgentPlan {
  std::vector<std::string> packages = {};
  std::vector<std::string> installs = {};  // tool names, in table order
  bool operator==(const AgentPlan&) const = default;
};

inline const Error ErrSudoPassword = Error::sentinel("sudo there asks for the password");
// Carried by the failure that asks the companion for the sudo password (asks_sudo_password).
struct SudoNeeded {
  std::vector<std::string> packages;
};

// What a host-key scan learned.
struct Scanned {
  std::vector<std::string> lines = {};  // known_hosts lines, as ssh-keyscan printed them
  std::vector<std::string> fps = {};    // one fingerprint per line ("" where none was read)
  std::string best = {};                // ED25519's, else the first
  bool read = false;                    // ssh-keyscan was started
};

inline const Error ErrReplacesLogin = Error::sentinel("hosts: that replaces the sign-in there");
// An account as the other computer kept it (it may give it a new id and label).
struct Taken {
  std::string id = {};
  std::string provider = {};
  std::string label = {};
  std::string kind = {};
  bool operator==(const Taken&) const = default;
};

// The sandbox desktop of the bridge on a computer, as that bridge reports it.
struct SandboxSetup {
  std::string runtime = {};
  std::string image = {};
  double progress = 0;
  long long download = 0;
  std::string note = {};
  std::map<std::string, bool> agents = {};
};

// One installer per bridge; every operation on other computers runs through it. hosts.json is
// read and written under its one lock, never held across an ssh command.
class Installer {
 public:
  explicit Installer(Config c);

  // The saved computers in file order; never fails.
  std::vector<Host> list() const;
  std::optional<Host> find(const std::string& target) const;
  // Saves h, replacing any record of the same target or (when set) the same computer id.
  Status remember(const Host& h) const;
  // Applies change to every record of target and writes the list back.
  void note(const std::string& target, const std::function<void(Host&)>& change) const;
  // Drops the records of target.
  Status forget(const std::string& target) const;

  // The test of a computer the companion asks for; ctx bounds it whole.
  Result<Found> test(const Context& ctx, const Spec& spec) const;

  // Runners over a connection.
  Ran ssh(const Context& ctx, const Conn& c, const std::string& script) const;
  Status scp(const Context& ctx, const Conn& c, const std::string& local, const std::string& remote) const;
  Conn conn_of(const Host& h) const;
  std::string known_hosts_file() const;

  // Host keys.
  Scanned scan(const Context& ctx, const Conn& c) const;
  Result<Conn> trust(const Context& ctx, Conn c, const std::string& confirmed, const Scanned& s) const;
  bool known(const Context& ctx, const Conn& c) const;
  void settle(const Context& ctx) const;

  struct Probed {
    std::string os, arch;
  };
  // System and architecture by "uname -sm"; a failure keeps os "windows" or "other" when
  // terminal_anyway() allows it.
  std::pair<Probed, std::optional<Error>> probe(const Context& ctx, const Conn& c) const;

  // This computer's own key pair in the data folder's ssh folder: made when missing; the
  // public line is read only.
  std::string key_file() const;
  Result<std::pair<std::string, std::string>> companion_key(const Context& ctx) const;
  Result<std::string> companion_pub() const;
  struct Enrolled {
    Conn next;   // the same computer, signing in with this computer's key
    bool added;  // the key line was new there
  };
  Result<Enrolled> enroll(const Context& ctx, const Conn& c) const;
  // The program to copy for a system and architecture.
  Result<std::string> build(std::string_view os, std::string_view arch) const;

  // The install's last phase: program, identity, hand-over, service, Docker, saved record.
  Done finish(const Context& ctx, const Conn& c, Host h, const std::string& program, const std::string& name,
              Steps steps) const;
  // Hands this computer's relay account and trusted phones over.
  Status sync(const Context& ctx, const Conn& c) const;
  // One file into the bridge's data folder there, replacing the old one whole.
  Status put(const Context& ctx, const Conn& c, const std::string& local, const std::string& name) const;
  struct Started {
    std::string service;
    Steps steps;
  };
  Result<Started> start(const Context& ctx, const Conn& c, std::string_view sys) const;

  Done install(const Context& ctx, const Spec& spec) const;
  Done install_target(const Context& ctx, const std::string& target) const;
  Done keep_terminal(Host h, const std::string& name, Steps steps) const;
  // The names of the computers whose hand-over failed, in saved order. At most four at once,
  // each under its own two minutes, so a hanging computer holds up no other.
  std::vector<std::string> sync_all(const Context& ctx) const;
  // Undoes the install there as far as it reaches, then drops the record in any case.
  Status remove(const Context& ctx, const std::string& target) const;
  // The version there ("0" when none could be read), also saved in the record.
  Result<std::string> bridge_version(const Context& ctx, const std::string& target) const;
  Done update(const Context& ctx, const std::string& target) const;

  // For the phones' ssh terminals: the saved computers (list above), the one of a shell id,
  // and the command line of a login shell there.
  std::optional<Host> by_shell(const std::string& id) const;
  std::vector<std::string> shell_argv(const Host& h) const;
  static std::string shell_id(const Host& h);

  // The agents' tools: a look, and an install of the chosen ones (password: for sudo, wiped
  // after use).
  Result<AgentsThere> look_agents(const Context& ctx, const std::string& target) const;
  AgentsDone install_agents(const Context& ctx, const std::string& target, const std::vector<std::string>& chosen,
                            std::string password) const;

  // Docker there (Linux), kept in the record; and the bridge there's sandbox desktop.
  Result<std::string> check_docker(const Context& ctx, const std::string& target) const;
  std::pair<Steps, std::optional<Error>> install_docker(const Context& ctx, const std::string& target,
                                                        std::string password) const;
  Result<SandboxSetup> sandbox(const Context& ctx, const std::string& target, const std::string& action) const;

  // Pipes an account bundle (its plain JSON) into the bridge there, which keeps it.
  Result<Taken> take_account(const Context& ctx, const std::string& target, std::string_view bundle,
                             bool replace) const;

  // Sign-ins there (signin.hpp): what the bridge there says of each tool, and a start, whose
  // run lives under ctx for at most 720 s.
  Result<std::vector<accounts::ToolInfo>> sign_in_tools(const Context& ctx, const std::string& target) const;
  Result<std::shared_ptr<SignInRun>> start_sign_in(const Context& ctx, const std::string& target,
                                                   const std::string& tool, const std::string& label) const;

  const Config& config() const { return c_; }

 private:
  Ran run(const Context& ctx, const std::vector<std::string>& env, const std::string& program,
          const std::vector<std::string>& args) const;
  Ran input_run(const Context& ctx, const Conn& c, std::string_view input, const std::string& script) const;
  struct Askpass;
  Result<Askpass> askpass(const Conn& c) const;
  // The askpass entries and the removal of its file, for a connection that outlives one call.
  struct HeldAskpass {
    std::vector<std::string> env;
    std::function<void()> remove;  // at most once; also when dropped unused
  };
  Result<HeldAskpass> held_askpass(const Conn& c) const;
  std::vector<Host> read_locked(bool* readable = nullptr) const;
  Status write_locked(const std::vector<Host>& list) const;
  std::string file() const;

  Config c_;
  mutable std::mutex mu_;
};

// The connection and the target a request names, or the sentence that refuses it.
Result<std::pair<Conn, std::string>> check(const Spec& spec, const std::string& home);

// An ssh failure as one sentence for the user.
Error reach_err(const Error& e);
// A probe failure that still lets the computer be added for the terminal only.
bool terminal_anyway(const std::optional<Error>& e);
// "uname -sm"'s answer line as a system and an architecture word.
Result<std::pair<std::string, std::string>> system_of(std::string_view line);
// "Linux", "macOS", "FreeBSD", "Windows", "an unlisted system".
std::string system_name(std::string_view os);

// The Docker state word and whether sudo is free, from the probe's output.
std::pair<std::string, bool> read_docker(std::string_view out, std::string_view os);
extern const std::string_view kDockerCommand;

// What the look at a computer's agent tools found.
struct Looked {
  std::vector<std::string> agents = {};
  bool node = false;
  std::vector<std::string> need = {};
  bool musl = false;
  bool root = false;
  bool sudo_free = false;
  bool operator==(const Looked&) const = default;
};
Looked read_look(std::string_view out);
extern const std::string_view kLookCommand;

// The PATH that puts the agents' tool folders under home first, then path, then the system's.
std::string agent_path(std::string_view home, std::string_view path);

// Host names of an ssh configuration file (no patterns, no Match or Include).
std::vector<std::string> config_hosts(const std::string& path);
bool valid_target(std::string_view s);
bool valid_address(std::string_view s);
// The record's user for sentences, "This user" when none is known.
std::string user_of(const Host& h);
std::string last_line(std::string_view out);
std::optional<std::string> last_json(std::string_view out);

// The agents' tools table's names, in table order.
std::vector<std::string> agent_names();
// The agents' install: plan, script texts and the readers of what the scripts said.
Result<AgentPlan> plan_agents(std::string_view os, const Looked& l, const std::vector<std::string>& chosen);
Result<std::string> agent_script(std::string_view name, const AgentSources& src);
// The owner's settings over the defaults: TOLVO_<TOOL>_SCRIPT_URL and TOLVO_<TOOL>_SCRIPT_SHA256
// for claude, codex, grok and cursor, and TOLVO_NODE_DIST_URL. An unset or empty one keeps the
// default; an address that is not plain http(s) or a sum that is not 64 hex digits fails,
// naming the setting.
Result<AgentSources> agent_sources(const std::function<std::string(const char*)>& getenv);
std::pair<std::string, bool> installed_version(std::string_view out);
std::string last_words(std::string_view out, const std::optional<Error>& err);
// A sentence when a failure is about sudo; ErrSudoPassword when it wants a password.
std::optional<Error> sudo_err(const Error& e, std::string_view out, std::string_view password, const Host& h);
// The failure that asks the companion for the sudo password, carrying the packages.
Error sudo_needed(const std::vector<std::string>& packages);
// ErrSudoPassword, or a sudo_needed failure.
bool asks_sudo_password(const Error& e);
// script run as root: directly when root already, else through sudo (-S reads the password on
// standard input, -n fails at once without one).
std::string as_root(std::string_view script, std::string_view env, bool password);

// 16 lowercase hex digits from the target alone: stable while the computer is saved again.
std::string shell_id(const Host& h);

// Versions of the bridge.
bool valid_version(std::string_view v);
std::vector<long long> version_numbers(std::string_view v);
// there is older than here.
bool older(std::string_view there, std::string_view here);

// The shell texts run on the other computer.
std::string migrate_script();  // moves an install under the former name aside
std::string remote_command(std::string_view words);  // the bridge's own command there
std::string systemd_script();
std::string cron_script();
std::string launch_plist(std::string_view home);
std::string stop_command(std::string_view service);
std::string docker_install_command(std::string_view service, bool password);
std::string remove_script(const Host& h, const std::optional<std::string>& pub);

// hosts.json's form.
std::string encode(const std::vector<Host>& list);
std::vector<Host> decode(std::string_view text, bool* ok = nullptr);
std::string found_json(const Found& f);

}  // namespace tolvo::hosts
