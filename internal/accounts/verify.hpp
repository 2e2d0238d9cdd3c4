#pragma once
// Whether a tool is signed in under a home, asked the tool's own way: its login file, or its
// read-only status command.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/checks.hpp"
#include "lib/base/context.hpp"

namespace tolvo::accounts {

inline const Error ErrNotSignedIn = Error::sentinel("accounts: the CLI's status does not say signed in");

struct StatusOutput {
  std::string out{};  // standard output and error together, at most 64 KiB
  Status err{};
};
using StatusRunner =
    std::function<StatusOutput(const Context&, const std::vector<std::string>& argv, const std::vector<std::string>& env)>;

// The words after the command's path of a provider's status command.
std::vector<std::string> status_args(std::string_view provider);

struct Verify {
  std::string provider{};
  std::string home{};  // empty: the tool's default
  std::string cmd{};   // the tool's program, for the providers with a status command
  std::vector<std::string> environ{};
  Checks checks{};
  StatusRunner run{};  // empty: run_status

  // ErrNotSignedIn for every reason it is not.
  Status check(const Context& ctx) const;
};

StatusOutput run_status(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env);
bool status_says(std::string_view provider, std::string_view output, const Status& run_err);

}  // namespace tolvo::accounts
