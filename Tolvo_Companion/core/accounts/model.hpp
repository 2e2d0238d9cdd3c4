#pragma once
// The accounts card's model: the bridge's accounts, the fallback order, the plan usage and the
// notes that say why something failed. Lives on the executor's thread; every request goes
// through the shell's request function, and answers that come for a gone model are dropped
// with its scope.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/form.hpp"
#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/accounts/refresh.hpp"
#include "Tolvo_Companion/core/accounts/usage.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::companion {

// What the views show.
struct AccountsState {
  std::vector<CompanionAccount> list{};
  std::vector<std::string> chain{};
  bool auto_switch = false;
  std::vector<FoundLogin> found{};
  std::vector<std::string> aws_profiles{};
  bool loaded = false;
  bool busy = false;
  std::string note{};
  std::string order_note{};
  std::map<std::string, std::string> row_note{};
  std::set<std::string> waiting{};
  std::set<std::string> making{};
  std::optional<UsageList> usage{};
  bool usage_busy = false;
  std::string usage_note{};
};

struct BedrockListing {
  std::vector<BedrockModel> models{};
  std::optional<std::string> note{};
};

// Opens a checked sign-in line in a terminal window; an error text, or none once it opened.
// Called off the executor's thread: it may block while the window starts.
using TerminalRunner = std::function<std::optional<std::string>(const std::string& line)>;

class Accounts {
 public:
  // Token jobs are watched every 2 s for up to 320 s.
  static constexpr auto kTokenPoll = std::chrono::seconds(2);
  static constexpr auto kTokenLimit = std::chrono::seconds(320);

  Accounts(Requests& requests, TerminalRunner terminal, std::string user_home);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  ~Accounts();

  const AccountsState& state() const { return s_; }
  // Called on the executor after every change of the state.
  void on_change(std::function<void()> hook) { hook_ = std::move(hook); }
  // Runs an operation as a task of the model's own: it ends with the model.
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }
  Executor& executor() const { return requests_.executor(); }

  // The card clears the note of adding and removing before a sheet opens.
  void clear_note() {
    s_.note.clear();
    changed();
  }

  // The detail sheet clears an account's row note before the Bedrock sheet opens.
  void clear_row_note(const std::string& id) {
    s_.row_note.erase(id);
    changed();
  }

  const std::string& user_home() const { return user_home_; }
  // The bridge's data folder followed by "/accounts".
  std::string accounts_folder() const;

  // Reads.
  Task<void> refresh_all(bool fresh);
  Task<void> refresh(std::optional<std::int64_t> generation = std::nullopt);
  void read_usage(bool fresh);
  void cancel_reads();

  // Changes.
  Task<void> save_order(std::vector<std::string> chain, bool auto_switch);
  Task<std::optional<CompanionAccount>> add(nlohmann::json fields, std::string key, nlohmann::json secret);
  Task<void> replace_key(CompanionAccount account, nlohmann::json fields);
  Task<BedrockListing> bedrock_models(nlohmann::json fields);
  Task<std::optional<std::string>> save_bedrock(CompanionAccount account, nlohmann::json fields);
  Task<bool> rename(CompanionAccount account, std::string label);
  Task<void> remove(CompanionAccount account);
  Task<void> sign_in(CompanionAccount account);
  Task<void> make_token(CompanionAccount account);

  // "/companion/accounts/<id>/<action>", the id percent-encoded as every id in a path is.
  static std::string route(std::string_view id, std::string_view action);

 private:
  Task<std::pair<bool, std::optional<std::string>>> send_key(std::string id, nlohmann::json fields);
  Task<std::optional<PortableToken::Answer>> portable(std::string id, bool start);
  Task<void> perform_usage_read(bool fresh, std::int64_t run, std::int64_t generation, std::shared_ptr<bool> cancelled);
  Task<std::optional<std::string>> run_terminal(std::string line);
  void launch_usage(const UsageReadStep& step);
  void show(const AccountsList& l);
  void set_row_note(const std::string& id, std::optional<std::string> note);
  void changed() {
    if (hook_) hook_();
  }

  Requests& requests_;
  TerminalRunner terminal_;
  std::string user_home_;
  AccountsState s_;
  std::int64_t order_saves_ = 0;
  AccountsRefresh plan_;
  std::shared_ptr<bool> usage_task_cancelled_;
  std::function<void()> hook_;
  TaskGroup terminal_group_;
  Scope scope_{requests_.executor()};  // last: its tasks end before the rest goes
};

}  // namespace tolvo::companion
