#pragma once
// Remote desktops: the owner's list of VNC and RDP computers with their passwords, and the live
// shared desktops made of them (VNC through the screen helper, RDP through a gateway container).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/screen/screen.hpp"
#include "internal/secrets/secrets.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/event.hpp"
#include "lib/log/log.hpp"

namespace tolvo::remote {

inline const Error ErrNotFound = Error::sentinel("remote: no such desktop");
// Every refusal of a record wraps it: "remote: not a desktop: <rule>".
inline const Error ErrBadDesktop = Error::sentinel("remote: not a desktop");
// remotes.json is there but does not parse: nothing is written over it.
inline const Error ErrUnreadable = Error::sentinel("remote: the saved remote desktops could not be read");

// One remote desktop as remotes.json keeps it.
struct Desktop {
  std::string id;        // 16 lowercase hexadecimal digits
  std::string name;      // at most 60 characters
  std::string protocol;  // "vnc" or "rdp"
  std::string host;      // host name or IP address, IPv6 possibly in brackets
  int port = 0;
  std::string user;    // required for RDP
  std::string domain;  // RDP sign-in domain
  bool secret = false;  // a password is kept for it
  std::string fingerprint;  // the trusted RDP certificate's SHA-256, "ab:cd:..."
  std::string added;        // RFC 3339, UTC, whole seconds
  bool operator==(const Desktop&) const = default;

  // Why the record may not be kept (wrapping ErrBadDesktop), or success.
  Status check() const;
};

// 3389 for "rdp", 5900 for anything else.
int default_port(std::string_view protocol);
// "ab:cd:..." of 32 lowercase hexadecimal pairs.
bool fingerprint_form(std::string_view f);
// At most n characters, with no control or format character.
bool plain(std::string_view s, size_t n);
// The passwords' store here: a 0600 file of its own in the data folder.
std::shared_ptr<secrets::Keys> password_file(const std::filesystem::path& dir);

// The passwords as macOS keeps them: generic-password items through the `security` tool, under
// the service "tolvo.remote-desktop" (items of the older "pelk.remote-desktop" move on reading).
// Unset, run starts the command as a child.
std::shared_ptr<secrets::Keys> password_keychain(secrets::SecurityRun run = {});

// remotes.json in a data folder and the passwords beside it.
class Store {
 public:
  Store(std::filesystem::path dir, std::shared_ptr<secrets::Keys> keys) : dir_(std::move(dir)), keys_(std::move(keys)) {}

  // Sorted by lower-cased name, stably; empty when the file is missing, unreadable or damaged
  // (a damaged file is set aside, files::open_stored, so the next add does not write over it).
  std::vector<Desktop> list();
  std::optional<Desktop> get(const std::string& id);
  // Completes, checks and appends d; keeps the password when one is given. Answers the record
  // as stored.
  Result<Desktop> add(Desktop d, const std::string& password);
  // ErrNotFound when no record has id. The password goes only once the file was written.
  Status remove(const std::string& id);
  // "" when the record keeps none.
  Result<std::string> password(const Desktop& d);

  std::filesystem::path path() const { return dir_ / "remotes.json"; }

 private:
  // The records in file order; ErrUnreadable when the file is there but cannot be read. A
  // damaged one is set aside and reads as no records.
  Result<std::vector<Desktop>> read();
  Status write(const std::vector<Desktop>& ds);

  std::filesystem::path dir_;
  std::shared_ptr<secrets::Keys> keys_;
  std::mutex mu_;
};

// The file's bytes for a list of records: two-space indentation, keys in field order, empty
// optional members left out, no final newline.
std::string encode(const std::vector<Desktop>& ds);

// A sink keeping only the last max bytes written to it.
class Limited {
 public:
  explicit Limited(size_t max) : max_(max) {}
  void write(std::string_view b);
  std::string text() const;

 private:
  size_t max_;
  mutable std::mutex mu_;
  std::string buf_;
};

// The answer of a connection test.
struct TestResult {
  bool ok = false;
  std::string error, message, name;
  int w = 0, h = 0;
  std::string security, fingerprint;
  bool confirm = false;
  bool operator==(const TestResult&) const = default;
  // {"ok":...,"error":...} in field order, empty members left out.
  std::string json() const;
  // The helper's own answer; nullopt when text is not one JSON object of that shape.
  static std::optional<TestResult> parse(std::string_view text);
};

// The container runtime and image that RDP gateways borrow from the sandboxes.
struct Runtime {
  std::string name;  // "docker" or "container"
  std::string bin;   // its program
};
class Sandboxes {
 public:
  virtual ~Sandboxes() = default;
  // The runtime (set up when needed) and the sandbox image's tag, made when missing.
  virtual Result<std::pair<Runtime, std::string>> prepare(const Context& ctx) = 0;
  // The CPUs and memory that fit the runtime for one container, from the asked ones.
  virtual std::pair<int, std::string> fitted(const Context& ctx, const Runtime& rt, int cpus, const std::string& mem) = 0;
  // The runtime in use; with setup false no runtime service is started.
  virtual Result<Runtime> runtime(const Context& ctx, bool setup) = 0;
  // Whether an owner label value is this bridge's.
  virtual bool owns(const std::string& label) = 0;
  // This bridge's folder mark, for the owner label of new containers.
  virtual std::string mark() = 0;
  // Whether err says the container engine is not running, and a sentence for people on it.
  virtual bool engine_down(const Error& err) = 0;
  virtual std::string why(const Error& err) = 0;
};

// A long-running command started by the gateway (FreeRDP inside the container).
class Process {
 public:
  virtual ~Process() = default;
  virtual void kill() = 0;
  // Until it has exited and been reaped.
  virtual void wait() = 0;
};

// What the manager runs the world through; unset members use the system.
struct Hooks {
  // All addresses of a host name.
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> lookup;
  // A short command's standard output (proc::run_with_stdin with no input).
  std::function<Result<std::string>(const Context&, const std::vector<std::string>&)> run;
  // A long command with stdin as its input and out taking both its outputs, tied to no context.
  std::function<Result<std::unique_ptr<Process>>(const std::vector<std::string>& argv, const std::string& stdin_text,
                                                 std::shared_ptr<Limited> out)>
      starter;
};

class Gateway;

class Manager {
 public:
  struct Config {
    Store* store = nullptr;
    std::filesystem::path helper;           // the screen helper; empty: VNC is unsupported
    std::shared_ptr<Sandboxes> sandboxes;  // unset: RDP is unsupported
    std::shared_ptr<log::Logger> log;
    std::function<void()> on_change;
    Hooks hooks;
  };
  explicit Manager(Config c);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The live desktop of a stored record, made on first use, with the record.
  Result<std::pair<std::shared_ptr<screen::Desktop>, Desktop>> desktop(const std::string& id);
  // Closes and forgets the live desktop of id, if one was made.
  void forget(const std::string& id);
  // Closes every live desktop.
  void close();
  // Tests a record that need not be stored yet, with the password the person typed.
  TestResult test(const Context& ctx, Desktop d, const std::string& password);
  // Removes gateway containers an earlier run of this bridge left behind.
  void clean(const Context& ctx);

  // Internal, shared with the gateway.
  log::Logger& log();
  const Hooks& hooks() const { return c_.hooks; }

 private:
  friend class Gateway;
  screen::Start vnc(const Desktop& d);
  screen::Start rdp(const Desktop& d);
  TestResult test_rdp(const Context& ctx, const Desktop& d, const std::string& password);
  std::unique_ptr<Gateway> gateway_for(const Context& ctx, const Runtime& rt, const std::string& name);
  // Waits until the last gateway of name is removed; the event the new one fires when it is.
  Result<std::shared_ptr<Event>> claim_name(const Context& ctx, const std::string& name);

  Config c_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<screen::Desktop>> desks_;   // [mu_]
  std::map<std::string, std::shared_ptr<Event>> gateways_;          // [mu_] fired once each is removed
};

// The helper's arguments: helper, mode ("vnc" or "vnc-test"), "--host", address, "--port", port.
std::vector<std::string> vnc_argv(const std::filesystem::path& helper, const std::string& mode, const Desktop& d,
                                  const std::string& address);
// {"password":...,"t":"auth"}
std::string auth_line(const std::string& password);
// The first address of host when every address is on a near network (this computer, a
// private or link-local network, the shared space VPNs use); the refusal otherwise.
Result<std::string> nearby(const Context& ctx, const Hooks& hooks, const std::string& host);
// The certificate fingerprint FreeRDP reported, lower case, or "".
std::string read_fingerprint(std::string_view output);
// The code and sentence for FreeRDP's output.
std::pair<std::string, std::string> rdp_problem(const Desktop& d, std::string_view output);
// "tolvo-rdp-" and the desktop's id.
std::string gateway_name(const std::string& id);

}  // namespace tolvo::remote
