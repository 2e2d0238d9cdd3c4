#pragma once
// Signing a tool in on this computer: where the sign-in lands (the tool's own default login or a
// new account), one sign-in per tool across processes, and keeping or rolling back its result.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/store.hpp"
#include "internal/accounts/verify.hpp"

namespace tolvo::accounts {

struct ToolInfo {
  std::string tool{};
  bool installed = false;
  bool headless = false;
  bool signed_in = false;
  std::string lands{};  // "own" or "account"
  std::string note{};
};
nlohmann::ordered_json to_json(const ToolInfo& t);

struct ToolState {
  std::string tool{};
  std::string state{};  // "show-link", "waiting-for-code", "verifying", "done", "canceled", "failed"
  std::string url{};
  std::string code{};
  bool paste = false;
  std::string until{};
  std::string lands{};
  std::string label{};
  std::string account_id{};
  std::string message{};
  std::string fail{};  // a ToolFail code, set by callers that report a refused start
  bool over() const { return state == "done" || state == "failed" || state == "canceled"; }
};
nlohmann::ordered_json to_json(const ToolState& s);

// A refused tool sign-in; the error text is msg.
struct ToolFail {
  std::string code{};
  std::string msg{};
};
inline const ToolFail* as_tool_fail(const Error& err) { return err.detail<ToolFail>(); }

using FindFn = std::function<Result<std::string>(const std::string& name)>;

// The product name people know a tool's command by.
std::string tool_title(std::string_view tool);
// A tool's command: on the search path (look, or the bridge's own PATH), else in kCliDirs.
Result<std::string> find_cli(const std::string& name, const FindFn& look, const std::string& user_home);
// "own" or "account", or the "signed_in" refusal.
Result<std::string> tool_landing(const std::string& tool, const Checks& checks);
std::vector<ToolInfo> tools(const Checks& checks, const FindFn& find, bool host);

struct ToolSignInConfig {
  std::shared_ptr<Store> store{};
  Checks checks{};
  SignInStarter start{};  // empty: start_in_terminal
  FindFn find{};
  std::function<Status(const Context&, const Verify&)> verify{};  // empty: Verify::check
  std::vector<std::string> environ{};
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds link_wait{0};
  std::function<timefmt::Time()> clock{};
  bool host = false;
};

class ToolSignIn {
 public:
  ToolState state();
  Status paste(std::string_view code);
  // Returns once the end has been handled, roll-back included.
  void cancel();
  const Event& ended() const { return ended_; }
  const std::string& lands() const { return lands_; }

  struct Private;
  ToolSignIn(const Private&, ToolSignInConfig cfg, std::string tool, std::string lands, files::Lock lock,
             std::function<void(const ToolState&)> on_ended);

 private:
  friend Result<std::shared_ptr<ToolSignIn>> start_tool_sign_in(const Context&, const ToolSignInConfig&,
                                                                 const std::string&, const std::string&,
                                                                 std::function<void(const ToolState&)>);
  struct Noted {
    std::string path;
    bool existed = false;
  };
  void on_end(const SignInState& s);
  ToolState finish(const SignInState& s);
  ToolState base() const;
  Status check(const Context& ctx) const;
  void drop_account();

  const ToolSignInConfig cfg_;
  const std::string tool_, lands_;
  std::string cmd_;
  std::optional<Account> account_;
  std::vector<Noted> before_;
  std::function<void(const ToolState&)> on_ended_;
  std::mutex lock_mu_;
  std::optional<files::Lock> lock_;
  std::mutex mu_;
  bool finishing_ = false;
  std::optional<ToolState> final_;
  Event ended_;
  std::shared_ptr<SignIn> run_;  // last: destroyed first, so its watcher never outlives the rest
};

// Returns once the tool has shown its link; every refusal is a ToolFail.
Result<std::shared_ptr<ToolSignIn>> start_tool_sign_in(const Context& ctx, const ToolSignInConfig& cfg,
                                                       const std::string& tool, const std::string& label,
                                                       std::function<void(const ToolState&)> ended);

// Writes Gemini's sign-in choice into folder/settings.json unless one is set; failures are silent.
void keep_gemini_choice(const std::filesystem::path& folder);

}  // namespace tolvo::accounts
