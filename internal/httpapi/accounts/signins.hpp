#pragma once
// What the sign-in files of the accounts group share: the two kinds of jobs and their answers.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/toolsignin.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "lib/files/files.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// One account's sign-in.
struct Accounts::SignInJob {
  std::shared_ptr<accounts::SignIn> run;  // unset until the tool has shown its link
  accounts::Account account;              // as it was when claimed
  bool pending = false;                   // the account exists only for this sign-in

  // A "done" that still failed here (the account could not be kept); read and set on
  // different threads.
  std::optional<std::string> fault() const {
    std::lock_guard g(mu);
    return why;
  }
  void fault(std::string text) {
    std::lock_guard g(mu);
    why = std::move(text);
  }

 private:
  mutable std::mutex mu;
  std::optional<std::string> why;
};

// One tool's own sign-in on this computer.
struct Accounts::ToolJob {
  std::shared_ptr<accounts::ToolSignIn> run;  // unset while it starts
  bool stopped = false;                       // a cancel came while it started
};

// A tool's sign-in lock, released by whichever of the start and the end comes last to it.
class HeldLock {
 public:
  void keep(files::Lock l) {
    std::lock_guard g(mu_);
    lock_.emplace(std::move(l));
  }
  void release() {
    std::lock_guard g(mu_);
    lock_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<files::Lock> lock_;
};

std::string busy_text(std::string_view tool);
// The cleaned code of a code body, or the refusal is written; the text sent is wiped.
std::optional<std::string> read_code(net::ResponseWriter& w, net::Request& r);
void wipe(std::string& s);
// A JSON answer that no cache may keep: it carries a sign-in link or a one-time code.
void write_no_store(net::ResponseWriter& w, int status, const nlohmann::ordered_json& body);

}  // namespace tolvo::httpapi
