#pragma once
// Plan meters: how much of each provider's usage windows a sign-in has used, as the provider
// reports it. One Meters object reads them all: it keeps recent readings, runs at most two
// provider reads at a time and one per key, and never fails (every problem is the reading's
// note, a sentence for people).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/ledger.hpp"
#include "internal/accounts/runtime_seam.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/net/client.hpp"

namespace tolvo::accounts {

struct Meter {
  std::string name{};
  double used_percent = 0;  // not clamped: the provider's own figure
  std::optional<Time> resets_at{};
};

// Token counts of one span and model (Amazon Bedrock).
struct Tally {
  std::string span{};
  std::string model{};
  std::string name{};
  int64_t input = 0, output = 0, invocations = 0;
};

struct Reading {
  std::string plan{};
  std::vector<Meter> meters{};
  std::vector<Tally> tallies{};
  std::string scope{};
  std::string note{};
  std::optional<Time> checked{};
  bool missing_command = false;  // the tool's program is not on this computer
};

// The target of one read.
struct Signin {
  std::string provider{};
  std::string kind{};
  std::string home{};  // empty: the tool's own default home
  std::string region{};
  std::string account{};  // the stored account (Bedrock: whose AWS credentials are read)
  std::function<Result<std::string>()> secret{};  // a copied token
};

// The sentence for a sign-in without a plan meter this computer can read; empty when it has one.
std::string no_meter(const Signin& s);
// The sentence shown beside a provider's ledger tallies; bare is the turns without figures.
std::string ledger_note(std::string_view provider, int64_t bare);
// A window's name from its minutes ("5-hour", "Day", "Week", "Month", ...); empty for none.
std::string window_name(std::optional<int64_t> minutes);
// A billing period's name from its kind, else from its length.
std::string period_name(std::string_view kind, std::optional<Time> start, std::optional<Time> end);
// Milliseconds since 1970; none unless finite, above 0 and at most 1e15.
std::optional<Time> ms_time(double ms);
// A number sent as a JSON number or inside a JSON text; empty text and null leave v as it was.
Status flex_num(const nlohmann::json& j, double& v);

// An origin setting of a provider's API: https, or http to a loopback address only, so a bearer
// token never goes out in the clear; empty keeps the built-in origin.
Result<std::string> api_origin(std::string_view setting, std::string_view value);

inline constexpr const char* kClaudeApi = "https://api.anthropic.com";
inline constexpr const char* kCursorApi = "https://api2.cursor.sh";
inline constexpr const char* kGeminiApi = "https://cloudcode-pa.googleapis.com";

// A meter tool's running process: its standard input and output, and the stop that ends its
// whole process group.
struct MeterProcess {
  int in = -1;
  int out = -1;
  std::function<void()> stop;
};

class Meters {
 public:
  using RunFn = std::function<Result<MeterProcess>(const Context&, const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env)>;

  std::string os_name{};       // empty: the system the bridge runs on
  std::string user_home{};  // empty: the current user's
  std::function<Result<std::string>(const Context&, const std::string& service)> keychain{};
  std::function<Result<std::string>(const std::string& path)> read_file{};  // unset: read_login_file
  // The providers' HTTP client; unset: one that follows no redirect.
  std::function<Result<net::ClientResponse>(const Context&, const net::ClientRequest&)> client{};
  std::string claude_base{}, cursor_base{}, gemini_base{};  // empty: the built-in origins
  // The Amazon Bedrock reader (CloudWatch); unset: Bedrock accounts are not read here.
  std::function<Reading(const Context&, const Signin&)> monitoring{};
  RunFn run{};                                                        // unset: run_process
  std::function<Result<std::string>(const std::string&)> look_path{};  // unset: PATH
  std::function<Time()> clock{};                                      // unset: the wall clock
  std::vector<std::string> environ{};  // the bridge's environment: the tools' base
  Runtime runtime{};                                                   // the bridge's secrets
  std::string client_version{};                                       // reported to the tools
  std::chrono::milliseconds slot_wait{30'000};

  // The reading of one key (an account id or "default:" and a provider), kept or new.
  Reading read(const Context& ctx, const std::string& key, const Signin& s, bool fresh);
  // The kept reading, without reading: up to an hour old, a missing command's for a minute.
  std::optional<Reading> kept(const std::string& key) const;
  // Drops the kept readings of keys not in keep (accounts removed since).
  void forget_except(const std::set<std::string>& keep);

  // The readers, one per provider; each answers a reading in every case.
  Reading read_claude(const Context& ctx, const std::string& home);
  Reading read_claude_token(const Context& ctx, const Signin& s);
  Reading read_codex(const Context& ctx, const std::string& home);
  Reading read_grok(const Context& ctx, const std::string& home);
  Reading read_cursor(const Context& ctx);
  Reading read_gemini(const Context& ctx, const std::string& home);

  // The body (at most 64 KiB) and status of one provider call; status 0 when no answer came.
  struct Answer {
    int status = 0;
    std::string body{};
    std::optional<Error> err{};
  };
  Answer ask(const Context& ctx, net::ClientRequest req);

 private:
  struct Kept {
    Reading r;
    Time at;
  };
  Time now() const;
  std::string home_dir() const;
  bool on_mac() const;
  Result<std::string> read_login(const std::string& path) const;
  std::vector<std::string> tool_env(const std::string& var, const std::string& home) const;
  std::optional<Reading> kept_for(const std::string& key, bool fresh) const;
  void keep(const std::string& key, const Reading& r);
  // ok false: no slot; again: another read of the key just ended.
  struct Claim {
    bool ok = false, again = false, held = false;
  };
  Claim claim(const Context& ctx, const std::string& key);
  void release(const std::string& key);
  Reading dispatch(const Context& ctx, const Signin& s);
  Reading ask_claude(const Context& ctx, const std::string& token, Reading r, bool copied);
  Reading run_rpc_meter(const Context& ctx, bool codex, const std::string& home);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Kept> kept_;
  std::set<std::string> asking_;
  int busy_ = 0;  // read slots taken, at most two
};

// Starts argv with exactly env in its own process group, in dir, standard error discarded.
Result<MeterProcess> run_process(const Context& ctx, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const std::string& dir);

// The Keychain's generic-password secret of a service, through /usr/bin/security.
Result<std::string> keychain_secret(const Context& ctx, const std::string& service);
// The plan's name from Claude's subscription type and rate-limit tier.
std::string claude_plan(std::string_view subscription, std::string_view tier);
// A Code Assist model id as people read it ("Gemini 2.5 Pro").
std::string gemini_model(std::string_view id);
// A JSON Web Token's "exp"; none when it has none.
std::optional<Time> jwt_expiry(std::string_view token);

}  // namespace tolvo::accounts
