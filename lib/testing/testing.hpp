#pragma once
// Fixtures the tests share: temporary folders, environment changes undone afterwards, whole-file
// reads and writes, stand-in programs on PATH, a logger into a file, the built programs, and
// polling for a condition.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/log/log.hpp"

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

// Writes body as an executable shell script ("#!/bin/sh" first), making the folders above it.
void write_script(const std::filesystem::path& p, std::string_view body);

// This process's PATH, or "/usr/bin:/bin" when it has none.
std::string search_path();

// Stand-in programs: shell scripts in a temporary folder of their own, found first on the PATH of a
// child (path()) or of this process (put_first, put_alone) until the programs go.
class FakePrograms {
 public:
  explicit FakePrograms(std::string_view prefix = "tolvo-bin");
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;
  // Writes the program name running body; returns its path.
  std::filesystem::path add(const std::string& name, std::string_view body);
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The folder, then the PATH this process had when the programs were made.
  std::string path() const;
  // This process's PATH becomes path(), or the folder alone, so nothing else is found.
  void put_first();
  void put_alone();

 private:
  TempDir dir_;
  std::string outer_ = search_path();
  ScopedEnv env_;
};

// A logger writing into a temporary file, for a test to read back what was logged.
class LogFile {
 public:
  explicit LogFile(log::Level level = log::Level::Info);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  const std::shared_ptr<log::Logger>& logger() const { return logger_; }
  const std::filesystem::path& path() const { return path_; }
  // Everything logged so far.
  std::string text() const { return read_file(path_); }

 private:
  TempDir dir_{"tolvo-log"};
  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<log::Logger> logger_;
};

// True while the process exists and is not a zombie waiting to be reaped.
bool process_alive(int pid);

// A TCP socket bound to 127.0.0.1:port (0: any free port), with SO_REUSEADDR; -1 when the port
// is taken. bound, when given, receives the port it got.
int bind_loopback(int port = 0, int* bound = nullptr);
// As bind_loopback, and listening.
int listen_loopback(int port = 0, int* bound = nullptr);
// A TCP socket connected to 127.0.0.1:port; -1 when nothing answers there.
int connect_loopback(int port);

// The source tree and the build tree the tests were built from. Read at run time from one small
// file, so that no other file's compiled form holds a folder's name and a clone elsewhere reuses
// what the compiler cache holds.
const std::filesystem::path& source_dir();
const std::filesystem::path& build_dir();

// A program of the build's cmd/tolvo folder: the `tolvo` binary, or another one built beside it.
std::filesystem::path tolvo_binary(std::string_view program = "tolvo");
// The stand-in ACP agent (tests/fakeacp).
std::filesystem::path fakeacp_binary();

// How many times slower than a plain build this one runs: sanitizer builds under a full ctest
// are several times slower, so upper bounds on elapsed time are stretched by it.
#ifndef TOLVO_TEST_SLOWNESS
#define TOLVO_TEST_SLOWNESS 1
#endif
inline constexpr int kSlowness = TOLVO_TEST_SLOWNESS;
template <class Rep, class Period>
constexpr auto slack(std::chrono::duration<Rep, Period> bound) {
  return bound * kSlowness;
}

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
