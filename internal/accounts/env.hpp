#pragma once
// The environment and command line an agent tool runs under for one account.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/runtime_seam.hpp"

namespace tolvo::accounts {

// The environment without every credential variable of the tools (kAuthVars) and without the
// bridge's own secrets (rt.bridge_secrets), order kept.
std::vector<std::string> strip_auth(const std::vector<std::string>& environ, const Runtime& rt);
// The entries that bind the tool to the account; key is its stored secret, or empty.
std::vector<std::string> env(const Account& a, std::string_view key);
// A login account's home entry (what env gives it); nothing for other kinds.
std::vector<std::string> home_env(const Account& a);

struct LoginCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};
// The command that signs the account's tool in under its home; an Invalid for accounts that
// do not sign in.
Result<LoginCommand> login(const Account& a);

}  // namespace tolvo::accounts
