#pragma once
// Fixtures the tests share: temporary folders, environment changes undone afterwards, whole-file
// reads and writes, the built programs, and polling for a condition.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvo::testing {

// A fresh folder under the system's temp folder ("<prefix>-XXXXXX"), removed with everything in
// it on destruction, even where a test took away its own rights to a folder inside.
// Throws std::runtime_error when the folder cannot be made: a test cannot go on without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets and unsets environment variables; on destruction every name it touched has its value
// from before the first change again (or is unset, if it was).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole file as bytes; empty when it cannot be read (a missing file is a normal case in tests).
std::string read_file(const std::filesystem::path& p);

// Writes data as the whole file, making the folders above it; with mode, sets the file's rights
// to it afterwards. Throws std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& p, std::string_view data,
                std::optional<std::filesystem::perms> mode = std::nullopt);

// True while the process exists and is not a zombie waiting to be reaped.
bool process_alive(int pid);

// A TCP socket bound to 127.0.0.1:port (0: any free port), with SO_REUSEADDR; -1 when the port
// is taken. bound, when given, receives the port it got.
int bind_loopback(int port = 0, int* bound = nullptr);
// As bind_loopback, and listening.
int listen_loopback(int port = 0, int* bound = nullptr);

// A program of the build's cmd/tolvo folder: the `tolvo` binary, or another one built beside it.
std::filesystem::path tolvo_binary(std::string_view program = "tolvo");

// Calls pred every step until it holds or timeout has passed; then once more, so that a condition
// that came true during the last sleep still counts. True when it held.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(pred());
}

}  // namespace tolvo::testing
