#pragma once
// Probes of this computer, each replaceable by the caller: a zero Checks asks the computer.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/runtime_seam.hpp"
#include "lib/base/error.hpp"

namespace tolvo::accounts {

enum class Own { Unknown = 0, SignedIn = 1, SignedOut = 2 };

struct Checks {
  std::string os_name{};       // empty: the system the bridge was built for
  std::string user_home{};  // empty: the home folder the system reports for this user
  std::function<bool(const std::string& service)> keychain{};
  std::function<bool(const std::string& path)> exists{};
  std::function<bool(const std::string& provider)> installed{};
  std::function<std::vector<std::string>()> profiles{};
  // The bridge's environment; unset, every variable reads as not set (only the caller reads
  // the environment, and passes it here).
  std::function<std::string(const std::string& name)> getenv{};
  std::function<Result<std::string>(const std::string& path)> read_file{};
  Runtime runtime{};  // for the default tool probe

  std::string os() const;
  std::string home() const;
  // The probes: the field when given, else the computer.
  bool has_item(const std::string& service) const;
  bool has_file(const std::string& path) const;
  bool has_tool(const std::string& provider) const;
  std::string env(const std::string& name) const;

  // The tool is signed in under home (empty: its default).
  bool signed_in(std::string_view provider, const std::string& home) const;
  std::vector<std::string> login_files(std::string_view provider, const std::string& home) const;
  // Sorted AWS profile names without repeats.
  std::vector<std::string> aws_profiles() const;
  // Whether the tool has credentials of its own, outside any account.
  Own own(std::string_view provider) const;
  bool other_way_in(std::string_view provider, const std::string& home) const;
  bool mentions(const std::string& path, const std::vector<std::string>& words) const;
};

// The tool's default login folder under the user's home; empty for cursor and unknown names.
std::string default_home(std::string_view provider, const std::string& user_home);
// The Keychain service of Claude Code's own login for a configuration folder.
std::string claude_service(const std::string& home);
// Profile names of one AWS settings file.
std::vector<std::string> profiles_in(const std::string& path, bool config);
// Streams the file looking for any of words: (found, failure). ErrNotPlain for a file that is
// not regular or larger than 8 MiB.
Result<bool> look_through(const std::string& path, const std::vector<std::string>& words);

}  // namespace tolvo::accounts
