#pragma once
// A pairing box on its way to a browser: checked, then handed to the relay under its pairing id.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace tolvo::relay {

inline constexpr size_t kMaxPairbox = 8192;  // characters of base64: a 6144-byte box

inline const Error ErrNotUp = Error::sentinel("relay: not connected");

// The "pairbox" frame, after the checks the relay relies on: a pairing id of 32 lowercase hex
// digits, and a box of 4 to kMaxPairbox characters of strict, padded standard base64 (whose
// bytes are not looked at further).
Result<nlohmann::json> pairbox_frame(std::string_view pairing, std::string_view sealed);

// How the box goes out on the live connection, all under the lock that keeps the relay's
// flushes apart: up is false without a live connection; flush writes the pending link
// announcements and the phone list first, so the browser is known before its box arrives.
struct PairboxWay {
  std::function<bool()> up;
  std::function<Status()> flush;
  std::function<Status(const nlohmann::json& frame)> send;
};
// Checks, then ErrNotUp without a live connection, then flush and the frame; the first
// failure is returned and the later writes are not made.
Status send_pairbox(std::string_view pairing, std::string_view sealed, const PairboxWay& way);

}  // namespace tolvo::relay
