#pragma once
// A stand-in for the relay service, for tests: serves the Mac's WebSocket on /mac (ws, or wss
// with a test CA made at start), records the Mac's frames, injects frames and closes on
// command, and routes phone WebSockets on /phone into channels of the Mac's connection.
// Written on its own, not on the bridge's WebSocket code, so that a mistake both share
// cannot pass.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::fakerelay {

using namespace std::chrono_literals;

struct Frame {
  bool text = true;
  std::string data;
};

struct Options {
  bool tls = false;
  // Names the test certificate is made for; other names make the dialler's host check fail.
  std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};
};

class FakeRelay {
 public:
  // Listens on a free loopback port at once; throws std::runtime_error when it cannot (a
  // test cannot go on without it).
  explicit FakeRelay(Options opt = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const;
  std::string origin() const;   // "http://127.0.0.1:<port>" or "https://..."
  std::string mac_url() const;  // "ws://127.0.0.1:<port>/mac" or "wss://..."
  // The test CA's certificate (PEM), for SSL_CERT_FILE; empty without TLS.
  std::filesystem::path ca_file() const;

  // ---- the Mac's side

  int mac_connections() const;  // upgrades on /mac so far
  bool mac_connected() const;
  bool wait_mac(std::chrono::milliseconds timeout = 5s) const;
  // Every frame the Mac sent, over all its connections, in order of arrival.
  std::vector<Frame> frames() const;
  // The next frame not taken yet (in order), waiting up to timeout.
  std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 5s);
  // The next text frame whose "t" is t, skipping (and taking) the others.
  std::optional<std::string> next_text(std::string_view t, std::chrono::milliseconds timeout = 5s);
  // Upgrades that offered a subprotocol or an extension, or sent a header beyond the
  // handshake's own: one line each.
  std::vector<std::string> violations() const;

  // To the Mac's current connection; false when there is none.
  bool send_text(std::string_view data);
  bool send_binary(std::string_view data);
  // Closes the Mac's connection with a close frame: 1008 "bad hello", 1008 "group full", 1013.
  bool close_mac(uint16_t code, std::string_view reason);
  // Ends the Mac's connection without a close frame.
  bool drop_mac();
  // Turns the next Mac upgrade away with this close right after the handshake.
  void refuse_next(uint16_t code, std::string_view reason);

  // ---- phones

  // A phone WebSocket on "/phone?keyHash=<hash>" (or "?join=<hash>") becomes a channel: the
  // Mac gets {"t":"open","ch":<16 hex>,"keyHash"|"join":<hash>}; each binary message passes
  // on as 0x01, the 8 id bytes and the message, and the Mac's binary frames for the id come
  // back bare. The Mac's "close" for the id closes the phone (1000); a phone that leaves
  // makes the relay send "close" for it.
  std::string phone_url(std::string_view key_hash, bool join = false) const;
  // The channel ids made so far, in order.
  std::vector<std::string> channels() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::fakerelay
