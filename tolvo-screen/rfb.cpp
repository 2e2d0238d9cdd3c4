#include "tolvo-screen/rfb.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/strings.hpp"

namespace tolvo::helper {

namespace {
constexpr size_t kBuffer = 262144;
constexpr uint32_t kStringMost = 1048576;
const char* const kClosed = "The remote desktop closed the connection.";

std::string valid_text(std::string_view b) {
  std::string out;
  for (size_t i = 0; i < b.size();) str::append_utf8(out, str::next_char(b, i));
  return out;
}
}  // namespace

Error rfb_error(RfbCode code, std::string message) { return Error::with_detail(std::move(message), code); }

std::string_view rfb_code_word(const Error& e) {
  const RfbCode* c = e.detail<RfbCode>();
  if (c == nullptr) return "remote_protocol";
  switch (*c) {
    case RfbCode::Unreachable: return "remote_unreachable";
    case RfbCode::Auth: return "remote_auth";
    case RfbCode::Unsupported: return "remote_unsupported";
    case RfbCode::Broken: break;
  }
  return "remote_protocol";
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

Result<std::unique_ptr<RfbSocket>> RfbSocket::connect(const std::string& host, int port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    return fail(rfb_error(RfbCode::Unreachable, host + " could not be found."));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::fcntl(fd, F_SETFL, flags);
    if (!ok) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<RfbSocket>(fd);
  }
  return fail(rfb_error(RfbCode::Unreachable, fmt::format("{} did not answer on port {}.", host, port)));
}

RfbSocket::RfbSocket(int fd) : fd_(fd), buf_(kBuffer, '\0') {}

RfbSocket::~RfbSocket() {
  close();
  ::close(fd_);
}

void RfbSocket::close() {
  std::lock_guard l(close_mu_);
  if (closed_) return;
  closed_ = true;
  // The descriptor stays open until the socket goes, so a blocked read never meets a reused one.
  ::shutdown(fd_, SHUT_RDWR);
}

Status RfbSocket::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + end_, kBuffer - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(broken(kClosed));
    end_ += static_cast<size_t>(n);
    return {};
  }
}

Status RfbSocket::read_into(uint8_t* out, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      // A large read skips the buffer once it is empty.
      if (n >= kBuffer / 2) {
        ssize_t got = ::recv(fd_, out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail(broken(kClosed));
        out += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      TRY_STATUS(fill());
    }
    const size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_.data() + start_, take);
    start_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<std::string> RfbSocket::bytes(size_t n) {
  std::string out(n, '\0');
  TRY_STATUS(read_into(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

Status RfbSocket::skip(size_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    const size_t take = std::min(n, sizeof scratch);
    TRY_STATUS(read_into(scratch, take));
    n -= take;
  }
  return {};
}

Result<uint8_t> RfbSocket::u8() {
  uint8_t b;
  TRY_STATUS(read_into(&b, 1));
  return b;
}

Result<uint16_t> RfbSocket::u16() {
  uint8_t b[2];
  TRY_STATUS(read_into(b, 2));
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

Result<uint32_t> RfbSocket::u32() {
  uint8_t b[4];
  TRY_STATUS(read_into(b, 4));
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

Result<int32_t> RfbSocket::i32() { return static_cast<int32_t>(TRY(u32())); }

Result<std::string> RfbSocket::string() {
  const uint32_t n = TRY(u32());
  if (n > kStringMost) return fail(broken("The remote desktop sent a string too long."));
  return valid_text(TRY(bytes(n)));
}

Status RfbSocket::write(std::string_view msg) {
  std::lock_guard l(write_mu_);
  while (!msg.empty()) {
    ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(broken(kClosed));
    msg.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

std::optional<int> number3(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string type_list(const std::string& types) {
  std::string out;
  for (char t : types) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<uint8_t>(t));
  return out;
}

Status security_result(RfbSocket& sock, int minor) {
  const uint32_t result = TRY(sock.u32());
  if (result == 0) return {};
  std::string reason;
  if (minor >= 8) {
    auto r = sock.string();
    if (r) reason = *r;
  }
  if (reason.empty()) return fail(rfb_error(RfbCode::Auth, "The VNC password was not accepted."));
  return fail(rfb_error(RfbCode::Auth, "The VNC server refused the sign-in: " + reason));
}

}  // namespace

Result<RfbServer> rfb_handshake(RfbSocket& sock, const std::optional<std::string>& password) {
  const std::string hello = valid_text(TRY(sock.bytes(12)));
  // "RFB xxx.yyy\n"; the numbers are read from their fixed places.
  auto major = hello.size() >= 7 ? number3(std::string_view(hello).substr(4, 3)) : std::nullopt;
  auto minor = hello.size() >= 11 ? number3(std::string_view(hello).substr(8, 3)) : std::nullopt;
  if (!hello.starts_with("RFB ") || !major || !minor) return fail(broken("That is not a VNC server."));
  const int maj = major.value_or(0), min = minor.value_or(0);
  const int version = (maj >= 4 || min >= 8) ? 8 : min >= 7 ? 7 : 3;
  TRY_STATUS(sock.write(fmt::format("RFB 003.00{}\n", version)));

  const bool has_password = password && !password->empty();
  int chosen = 0;
  if (version >= 7) {
    const uint8_t count = TRY(sock.u8());
    if (count == 0) return fail(broken(TRY(sock.string())));
    const std::string types = TRY(sock.bytes(count));
    auto offered = [&](char t) { return types.find(t) != std::string::npos; };
    if (offered(1) && !has_password) {
      chosen = 1;
    } else if (offered(2)) {
      chosen = 2;
    } else if (offered(1)) {
      chosen = 1;
    } else if (offered(30)) {
      return fail(rfb_error(RfbCode::Unsupported,
                            "This Mac's Screen Sharing asks for its own sign-in. Turn on \"VNC viewers may control the "
                            "screen with password\" in its Screen Sharing settings."));
    } else {
      return fail(rfb_error(RfbCode::Unsupported, "The VNC server asks for a sign-in this companion does not speak (" +
                                                      type_list(types) + ")."));
    }
    TRY_STATUS(sock.write(std::string(1, static_cast<char>(chosen))));
  } else {
    const uint32_t type = TRY(sock.u32());
    if (type == 0) return fail(broken(TRY(sock.string())));
    chosen = static_cast<int>(std::min<uint32_t>(type, 1u << 30));
    if (chosen != 1 && chosen != 2) {
      return fail(rfb_error(RfbCode::Unsupported,
                            fmt::format("The VNC server asks for a sign-in this companion does not speak ({}).", type)));
    }
  }
  RfbServer server;
  if (chosen == 1) {
    server.security = "none";
    if (version == 8) TRY_STATUS(security_result(sock, version));
  } else {
    if (!has_password) return fail(rfb_error(RfbCode::Auth, "The VNC server asks for a password."));
    const std::string challenge = TRY(sock.bytes(16));
    TRY_STATUS(sock.write(vnc_response(challenge, *password)));
    server.security = "vnc";
    TRY_STATUS(security_result(sock, version));
  }
  TRY_STATUS(sock.write(std::string(1, '\1')));  // shared: other viewers stay
  server.width = TRY(sock.u16());
  server.height = TRY(sock.u16());
  TRY_STATUS(sock.skip(16));
  server.name = TRY(sock.string());
  if (server.width < 1 || server.width > 8192 || server.height < 1 || server.height > 8192) {
    return fail(broken("The remote desktop has no screen, or one too large."));
  }
  return server;
}

Status rfb_setup(RfbSocket& sock) {
  using namespace std::string_literals;
  TRY_STATUS(sock.write("\0\0\0\0\x20\x18\0\1\0\xff\0\xff\0\xff\x10\x08\0\0\0\0"s));
  TRY_STATUS(sock.write("\2\0\0\4\0\0\0\x10\0\0\0\1\0\0\0\0\xff\xff\xff\x21"s));
  return {};
}

}  // namespace tolvo::helper
