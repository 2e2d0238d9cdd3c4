#pragma once
// A long-lived Claude token read from the output of the tool's `setup-token` command.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/runtime_seam.hpp"
#include "lib/base/context.hpp"

namespace tolvo::accounts {

inline const Error ErrTokenTimeout = Error::sentinel("accounts: no token came before the wait ended");
inline const Error ErrNoToken = Error::sentinel("accounts: setup-token ended without a token");

// Runs argv with env as its whole environment, handing all output to out (which answers false
// once it wants no more), until the command ends or ctx does.
using TokenOutput = std::function<bool(std::string_view chunk)>;
using TokenRunner = std::function<Status(const Context& ctx, const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env, const TokenOutput& out)>;

const RE2& token_pattern();
std::vector<std::string> token_argv(const std::string& claude_path);
std::vector<std::string> token_env(const Account& a, const std::vector<std::string>& environ, const Runtime& rt);

// The first token in the output; stops the command as soon as it is whole. run empty: the
// command runs in a pseudo-terminal. pattern null: token_pattern().
Result<std::string> make_token(const Context& ctx, const TokenRunner& run, const RE2* pattern,
                               const std::vector<std::string>& argv, const std::vector<std::string>& env);
Status run_in_terminal(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const TokenOutput& out);

}  // namespace tolvo::accounts
