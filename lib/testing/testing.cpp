#include "lib/testing/testing.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tolvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("testing: mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A folder the test made unreadable or unwritable stops the removal: give the rights back, then
  // try again.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

std::string read_file(const fs::path& p) {
  // Plain reads: a /proc file of a process that ends mid-read fails with ESRCH, which a file
  // stream would throw. What was read so far is the answer.
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void write_file(const fs::path& p, std::string_view data, std::optional<fs::perms> mode) {
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::runtime_error("testing: write " + p.string() + " failed");
  }
  if (mode) {
    fs::permissions(p, *mode, ec);
    if (ec) throw std::runtime_error("testing: chmod " + p.string() + ": " + ec.message());
  }
}

void write_script(const fs::path& p, std::string_view body) {
  write_file(p, "#!/bin/sh\n" + std::string(body), fs::perms(0755));
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

FakePrograms::FakePrograms(std::string_view prefix) : dir_(prefix) {}

fs::path FakePrograms::add(const std::string& name, std::string_view body) {
  fs::path p = dir() / name;
  write_script(p, body);
  return p;
}

std::string FakePrograms::path() const { return dir().string() + ":" + outer_; }

void FakePrograms::put_first() { env_.set("PATH", path()); }

void FakePrograms::put_alone() { env_.set("PATH", dir().string()); }

LogFile::LogFile(log::Level level) : path_(dir_.path() / "log") {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("testing: open " + path_.string() + " failed");
  // The file is closed with the logger, not with this object: whatever still holds the logger
  // (a task that outlived the test's object) must not write into a reused descriptor.
  logger_ = std::shared_ptr<log::Logger>(new log::Logger(fd_, level), [fd = fd_](log::Logger* l) {
    delete l;
    ::close(fd);
  });
}

LogFile::~LogFile() = default;

bool process_alive(int pid) {
  if (pid <= 0) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int bind_loopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

int listen_loopback(int port, int* bound) {
  int fd = bind_loopback(port, bound);
  if (fd >= 0 && ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

fs::path tolvo_binary(std::string_view program) { return build_dir() / "cmd" / "tolvo" / std::string(program); }

fs::path fakeacp_binary() { return build_dir() / "tests" / "fakeacp" / "fakeacp"; }

}  // namespace tolvo::testing
