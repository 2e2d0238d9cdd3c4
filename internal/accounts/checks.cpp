#include "internal/accounts/checks.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::accounts {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kOwnReadMax = 8u << 20;
constexpr size_t kMentionChunk = 32768;
constexpr size_t kProfilesReadMax = 1u << 20;

std::string join(const std::string& base, std::initializer_list<std::string_view> parts) {
  fs::path p(base);
  for (auto part : parts) p /= part;
  return p.string();
}

// The account's home when given, else the folder under ~; empty when neither is known.
std::string home_or(const std::string& home, const std::string& user_home, std::string_view folder) {
  if (!home.empty()) return home;
  if (user_home.empty()) return {};
  return join(user_home, {folder});
}

}  // namespace

std::string Checks::os() const { return os_name.empty() ? std::string(kBuildOs) : os_name; }

std::string Checks::home() const {
  if (!user_home.empty()) return user_home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

bool Checks::has_item(const std::string& service) const {
  if (keychain) return keychain(service);
  if (os() != "darwin") return false;
  proc::Spec spec;
  spec.argv = {"/usr/bin/security", "find-generic-password", "-s", service};
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  auto out = proc::run(Context::background().with_timeout(5s), spec);
  return out && out->exit.ok();
}

bool Checks::has_file(const std::string& path) const {
  if (exists) return exists(path);
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Checks::has_tool(const std::string& provider) const {
  if (installed) return installed(provider);
  if (!runtime.find) return false;
  auto command = runtime.find(provider);
  if (!command || command->empty()) return false;
  return proc::look_path(command->front()).has_value();
}

std::string Checks::env(const std::string& name) const { return getenv ? getenv(name) : std::string(); }

bool Checks::signed_in(std::string_view provider, const std::string& home_dir) const {
  const std::string h = home();
  auto file_in = [&](std::string_view folder, std::string_view file) {
    std::string d = home_or(home_dir, h, folder);
    return !d.empty() && has_file(join(d, {file}));
  };
  if (provider == "grok") return file_in(".grok", "auth.json");
  if (provider == "codex") return file_in(".codex", "auth.json");
  if (provider == "claude") {
    if (os() == "darwin") return has_item(claude_service(home_dir));
    return file_in(".claude", ".credentials.json");
  }
  if (provider == "cursor") {
    if (os() == "darwin") return has_item("cursor-access-token");
    return !h.empty() && has_file(join(h, {".config", "cursor", "auth.json"}));
  }
  if (provider == "gemini") {
    std::string base = home_dir.empty() ? h : home_dir;
    return !base.empty() && has_file(join(base, {".gemini", "oauth_creds.json"}));
  }
  return false;
}

std::vector<std::string> Checks::login_files(std::string_view provider, const std::string& home_dir) const {
  const std::string h = home();
  auto one = [&](std::string_view folder, std::string_view file) -> std::vector<std::string> {
    std::string d = home_or(home_dir, h, folder);
    if (d.empty()) return {};
    return {join(d, {file})};
  };
  const bool mac = os() == "darwin";
  if (provider == "grok") return one(".grok", "auth.json");
  if (provider == "codex") return one(".codex", "auth.json");
  if (provider == "gemini") {
    std::string base = home_dir.empty() ? h : home_dir;
    if (base.empty()) return {};
    return {join(base, {".gemini", "oauth_creds.json"})};
  }
  if (provider == "claude") return mac ? std::vector<std::string>{} : one(".claude", ".credentials.json");
  if (provider == "cursor") {
    if (mac || h.empty()) return {};
    return {join(h, {".config", "cursor", "auth.json"})};
  }
  return {};
}

std::string default_home(std::string_view provider, const std::string& user_home) {
  if (provider == "grok") return join(user_home, {".grok"});
  if (provider == "codex") return join(user_home, {".codex"});
  if (provider == "claude") return join(user_home, {".claude"});
  if (provider == "gemini") return join(user_home, {".gemini"});
  return {};
}

std::string claude_service(const std::string& home) {
  if (home.empty()) return "Claude Code-credentials";
  return "Claude Code-credentials-" + crypto::sha256_hex(home).substr(0, 8);
}

// --- AWS profiles ---------------------------------------------------------------------------

std::vector<std::string> profiles_in(const std::string& path, bool config) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Non-blocking, so a file swapped for a pipe cannot stall the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[65536];
  while (data.size() < kProfilesReadMax) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kProfilesReadMax - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> names;
  for (const auto& raw : str::split(data, '\n')) {
    std::string_view line = text::trim_space(raw);
    if (line.size() < 3 || line.front() != '[' || line.back() != ']') continue;
    std::string_view name = text::trim_space(line.substr(1, line.size() - 2));
    if (config && name != "default") {
      if (!name.starts_with("profile ")) continue;
      name = text::trim_space(name.substr(8));
    }
    if (valid_profile(name)) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> Checks::aws_profiles() const {
  if (profiles) return profiles();
  const std::string h = home();
  if (h.empty()) return {};
  auto names = profiles_in(join(h, {".aws", "config"}), true);
  auto more = profiles_in(join(h, {".aws", "credentials"}), false);
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// --- A tool's own credentials ---------------------------------------------------------------

Result<bool> look_through(const std::string& path, const std::vector<std::string>& words) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail_wrap("accounts: look through", files::ErrNotExist);
    return fail(errno_error("accounts: look through", "", errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kOwnReadMax) return fail(ErrNotPlain);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("accounts: look through", "", errno));
  size_t overlap = 0;
  for (const auto& w : words) overlap = std::max(overlap, w.empty() ? 0 : w.size() - 1);
  std::string buf(overlap + kMentionChunk, '\0');
  size_t kept = 0, total = 0;
  Result<bool> answer = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + kept, buf.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      answer = fail(errno_error("accounts: look through", "", errno));
      break;
    }
    total += static_cast<size_t>(n);
    if (total > kOwnReadMax) {
      answer = fail(ErrNotPlain);
      break;
    }
    size_t filled = kept + static_cast<size_t>(n);
    std::string_view part(buf.data(), filled);
    if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return part.find(w) != part.npos; })) {
      answer = true;
      break;
    }
    if (n == 0) break;
    size_t keep = std::min(overlap, filled);
    std::memmove(buf.data(), buf.data() + filled - keep, keep);
    kept = keep;
  }
  text::wipe(buf);
  ::close(fd);
  return answer;
}

bool Checks::mentions(const std::string& path, const std::vector<std::string>& words) const {
  if (read_file) {
    auto bytes = read_file(path);
    if (!bytes) return !bytes.error().is(files::ErrNotExist);
    bool found = std::any_of(words.begin(), words.end(),
                             [&](const std::string& w) { return bytes->find(w) != std::string::npos; });
    text::wipe(*bytes);
    return found;
  }
  auto found = look_through(path, words);
  if (!found) return !found.error().is(files::ErrNotExist);
  return *found;
}

bool Checks::other_way_in(std::string_view provider, const std::string& home_dir) const {
  const std::string h = home();
  const bool mac = os() == "darwin";
  auto folder = [&](std::string_view f) { return home_or(home_dir, h, f); };
  auto in = [](const std::string& d, std::initializer_list<std::string_view> parts) {
    return d.empty() ? std::string() : join(d, parts);
  };
  auto says = [&](const std::string& path, const std::vector<std::string>& words) {
    return !path.empty() && mentions(path, words);
  };
  if (provider == "grok") {
    std::string d = folder(".grok");
    return says(in(d, {"user-settings.json"}), {"apiKey", "api_key"}) ||
           says(in(d, {"settings.json"}), {"apiKey", "api_key"});
  }
  if (provider == "codex") {
    return says(in(folder(".codex"), {"config.toml"}), {"cli_auth_credentials_store", "model_provider"});
  }
  if (provider == "claude") {
    std::string d = folder(".claude");
    std::vector<std::string> words = {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport"};
    for (const auto& v : own_vars("claude")) words.push_back(v);
    if (says(in(d, {"settings.json"}), words)) return true;
    std::string base = home_dir.empty() ? h : home_dir;
    if (says(in(base, {".claude.json"}), {"primaryApiKey"})) return true;
    if (has_file(mac ? "/Library/Application Support/ClaudeCode/managed-settings.json"
                     : "/etc/claude-code/managed-settings.json"))
      return true;
    if (mac) {
      if (!d.empty() && has_file(join(d, {".credentials.json"}))) return true;
      if (home_dir.empty() && has_item("Claude Code")) return true;
    }
    return false;
  }
  if (provider == "cursor") return mac && !h.empty() && has_file(join(h, {".config", "cursor", "auth.json"}));
  if (provider == "gemini") {
    std::string base = home_dir.empty() ? h : home_dir;
    if (base.empty()) return false;
    return says(join(base, {".gemini", "settings.json"}),
                {"gemini-api-key", "vertex-ai", "compute-default-credentials", "cloud-shell", "useExternal"}) ||
           has_file(join(base, {".gemini", ".env"})) || has_file(join(base, {".env"}));
  }
  return false;
}

Own Checks::own(std::string_view provider) const {
  const auto& vars = own_vars(provider);
  if (vars.empty()) return Own::Unknown;
  for (const auto& v : vars)
    if (!text::trim_space(env(v)).empty()) return Own::SignedIn;
  std::string home_dir;
  if (auto hv = home_var(provider); !hv.empty()) home_dir = std::string(text::trim_space(env(hv)));
  if (!home_dir.empty() && home_dir.front() != '/') return Own::Unknown;
  if (signed_in(provider, home_dir)) return Own::SignedIn;
  for (const auto& v : own_elsewhere(provider))
    if (!env(v).empty()) return Own::Unknown;
  if (other_way_in(provider, home_dir)) return Own::Unknown;
  return Own::SignedOut;
}

}  // namespace tolvo::accounts
