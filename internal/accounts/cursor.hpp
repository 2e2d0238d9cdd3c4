#pragma once
// Cursor's own sign-in place: two Keychain items on macOS, "~/.config/cursor/auth.json" elsewhere.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/accounts/keys.hpp"
#include "lib/base/error.hpp"

namespace tolvo::accounts {

struct CursorTokens {
  std::string access;   // "accessToken"
  std::string refresh;  // "refreshToken"
};

class CursorLogin {
 public:
  virtual ~CursorLogin() = default;
  virtual bool has() = 0;
  // ErrNoKey unless both tokens are there.
  virtual Result<CursorTokens> read() = 0;
  virtual Status write(const CursorTokens& tokens) = 0;
};

class CursorKeychain : public CursorLogin {
 public:
  secrets::SecurityRun run;

  bool has() override;
  Result<CursorTokens> read() override;
  Status write(const CursorTokens& tokens) override;

  secrets::Security item(const std::string& service) const;
};

class CursorFile : public CursorLogin {
 public:
  explicit CursorFile(std::filesystem::path path) : path_(std::move(path)) {}

  bool has() override;
  Result<CursorTokens> read() override;
  // Replaces the two tokens and keeps every other member of the file.
  Status write(const CursorTokens& tokens) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<CursorLogin> cursor_for_os(std::string_view os_name, const std::filesystem::path& user_home);
// A Cursor sign-in carried by an account copy: both tokens cleaned, and whether they are usable.
std::pair<CursorTokens, bool> cursor_tokens(std::string_view bytes);

}  // namespace tolvo::accounts
