#pragma once
// A phone for the relay tests: the channel handshake on the e2e stand-in (OpenSSL alone), the
// relay's channel framing, and the inner call frames, written from docs/wire-protocol.md and
// sharing no code with the bridge.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/e2e/testing/phone.hpp"

namespace tolvo::fakephone {

std::string b64(std::string_view bytes);
std::optional<std::string> unb64(std::string_view text);

// 0x01, the 8 bytes of the 16-hex-digit id, the frame.
std::string wrap(std::string_view id_hex, std::string_view frame);
// The id (lower-case hex) and the frame of a binary channel message.
std::optional<std::pair<std::string, std::string>> unwrap(std::string_view msg);

// The answer to one call, put together from its frames.
struct Answer {
  int status = 0;
  std::string content_type;
  bool has_type = false;
  std::string body;
  int pieces = 0;  // "data" frames
  size_t largest = 0;
  bool ended = false;
  std::string err;
};

// The phone's LAN discovery tag for an epoch: its key from its own private key, the Mac's public
// key and the computer id, as docs/wire-protocol.md tells it; empty when the keys do not agree.
std::string discovery_tag(std::string_view phone_priv, std::string_view mac_pub, std::string_view computer_id,
                          int64_t epoch);

class Phone {
 public:
  explicit Phone(std::string long_term_priv);
  const std::string& pub() const { return phone_.pub; }
  std::string pub_b64() const { return b64(phone_.pub); }

  std::string hello();
  // A join hello, naming the phone's long-term key.
  std::string join_hello();
  // Checks the Mac's reply; false when it is not the one this hello asks for. psk: the
  // invite's pre-shared key for a join.
  bool finish(std::string_view mac_pub, std::string_view reply, std::string_view psk = {});
  const std::string& code() const { return ch_.code; }

  std::string seal(const nlohmann::json& inner) { return ch_.seal(inner.dump()); }
  std::string seal_text(std::string_view plain) { return ch_.seal(plain); }
  std::optional<nlohmann::json> open(std::string_view frame);

  // A "req" frame: method, path, headers (lower-case names), whole body.
  static nlohmann::json request(int64_t id, std::string method, std::string path,
                                std::map<std::string, std::string> headers = {}, std::string body = {});
  // Adds one inner frame for its call to answers; true once the call ended ("end" or "err").
  static bool take(const nlohmann::json& f, std::map<int64_t, Answer>& answers);

 private:
  e2e_phone::Phone phone_;
  e2e_phone::Channel ch_;
};

}  // namespace tolvo::fakephone
