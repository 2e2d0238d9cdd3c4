#pragma once
// The client side of the Remote Framebuffer protocol (RFB 3.3, 3.7, 3.8): a TCP connection with
// buffered big-endian reads, VNC authentication, the handshake, and the one pixel format and
// list of encodings this client asks for.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::helper {

// What kind of failure an RFB error is; its message is a sentence for the user.
enum class RfbCode { Unreachable, Auth, Unsupported, Broken };
Error rfb_error(RfbCode code, std::string message);
// "remote_unreachable", "remote_auth", "remote_unsupported" or "remote_protocol".
std::string_view rfb_code_word(const Error& e);
// Any other failure of the conversation.
inline Error broken(std::string message) { return rfb_error(RfbCode::Broken, std::move(message)); }

class RfbSocket {
 public:
  static Result<std::unique_ptr<RfbSocket>> connect(const std::string& host, int port, double timeout_s = 8.0);
  // Over a descriptor that is already connected (tests).
  explicit RfbSocket(int fd);
  ~RfbSocket();
  RfbSocket(const RfbSocket&) = delete;
  RfbSocket& operator=(const RfbSocket&) = delete;

  Result<std::string> bytes(size_t n);
  // Reads n bytes into out (which must hold them).
  Status read_into(uint8_t* out, size_t n);
  Status skip(size_t n);
  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<int32_t> i32();
  Result<std::string> string();
  // One whole message, never mixed with another writer's.
  Status write(std::string_view msg);
  // Shuts the connection down both ways; a read blocked in another thread then fails.
  void close();

 private:
  Status fill();
  int fd_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  std::mutex write_mu_;
  std::mutex close_mu_;
  bool closed_ = false;
};

void put16(std::string& out, uint16_t v);
void put32(std::string& out, uint32_t v);

// The 16-byte answer to a VNC authentication challenge.
std::string vnc_response(std::string_view challenge, std::string_view password);

struct RfbServer {
  int width = 0, height = 0;
  std::string name;
  std::string security;  // "none" or "vnc"
};
Result<RfbServer> rfb_handshake(RfbSocket& sock, const std::optional<std::string>& password);
Status rfb_setup(RfbSocket& sock);

}  // namespace tolvo::helper
