#pragma once
// For tests on the build tree's private Docker engine (tolvo_test ... DOCKER or SANDBOX_IMAGE):
// whether the engine and the stand-in sandbox image are there, and the PATH that finds the
// engine's own `docker` client first.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvo::testing::docker {

inline std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

inline bool in_ci() { return env_or("CI") == "true"; }

// The engine's socket from DOCKER_HOST ("unix://PATH"), or "" when the entry has none.
inline std::string socket_path() {
  const std::string host = env_or("DOCKER_HOST");
  return host.starts_with("unix://") ? host.substr(7) : "";
}

// The folder the engine fixture keeps its socket, client and notes in.
inline std::filesystem::path run_dir() { return std::filesystem::path(socket_path()).parent_path(); }

inline std::string first_line_of(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string line;
  if (f) std::getline(f, line);
  return line;
}

// Whether the engine answers its ping on the socket.
inline bool answers(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.") && reply.find(" 200 ") != std::string::npos;
}

// "" when the engine answers, else why not.
inline std::string unavailable() {
  const std::string sock = socket_path();
  if (sock.empty()) return "DOCKER_HOST names no engine socket: the test needs its DOCKER entry";
  if (auto why = first_line_of(run_dir() / "unavailable"); !why.empty()) return why;
  if (!answers(sock)) return "the tests' Docker engine does not answer on " + sock;
  return "";
}

// The stand-in sandbox image's reference, or "" when the image fixture made none.
inline std::string sandbox_image() { return first_line_of(run_dir() / "sandbox-image"); }

// "" when the engine answers and the stand-in image is there, else why not.
inline std::string image_unavailable() {
  if (auto why = unavailable(); !why.empty()) return why;
  if (auto why = first_line_of(run_dir() / "sandbox-image-unavailable"); !why.empty()) return why;
  if (sandbox_image().empty()) return "the stand-in sandbox image was not made (the sandbox_image fixture)";
  return "";
}

// PATH for children: the engine's client folder first, then this process's PATH.
inline std::string path_with_client() {
  return env_or("TOLVO_TEST_DOCKER_BIN") + ":" + env_or("PATH", "/usr/bin:/bin");
}

}  // namespace tolvo::testing::docker

#define TOLVO_DOCKER_SKIP_OR_FAIL_(why_expr)              \
  do {                                                    \
    const std::string why_ = (why_expr);                  \
    if (!why_.empty()) {                                  \
      if (::tolvo::testing::docker::in_ci()) FAIL() << why_; \
      GTEST_SKIP() << why_;                               \
    }                                                     \
  } while (0)

// In a test body: skips saying why the engine (and for the second, the stand-in image) is
// not there, or fails under CI=true.
#define TOLVO_NEED_DOCKER() TOLVO_DOCKER_SKIP_OR_FAIL_(::tolvo::testing::docker::unavailable())
#define TOLVO_NEED_SANDBOX_IMAGE() TOLVO_DOCKER_SKIP_OR_FAIL_(::tolvo::testing::docker::image_unavailable())
