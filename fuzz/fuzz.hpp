#pragma once
// What the fuzz targets and their seed maker share: the fixed keys the targets run with, how one
// input holds several messages, and a random source that gives the same bytes every run.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/e2e/e2e.hpp"

namespace tolvo::fuzz {

// Messages of one input are separated by this line; it is rare enough in random bytes that a
// frame of a seed never holds it (the seed maker checks).
inline constexpr std::string_view kSep = "\n--\n";

// A broken promise of the code under test: the fuzzer keeps the input that shows it.
[[noreturn]] inline void broken(std::string_view what) {
  fmt::print(stderr, "fuzz: {}\n", what);
  std::abort();
}

// An input whose first byte picks what the rest is; nullopt for an empty one.
struct Picked {
  char kind;
  std::string_view rest;
};
inline std::optional<Picked> pick(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  return Picked{static_cast<char>(data[0]), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

inline std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = in.find(kSep);
    out.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + kSep.size());
  }
}

// The parts as one input; a part that held the separator would split where it was not meant to.
inline std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find(kSep) != std::string::npos) broken("a part holds the separator");
    if (i) out += kSep;
    out += parts[i];
  }
  return out;
}

inline std::string fill(char c) { return std::string(32, c); }

inline e2e::Bytes32 bytes(std::string_view s) {
  e2e::Bytes32 b{};
  for (size_t i = 0; i < b.size() && i < s.size(); ++i) b[i] = static_cast<uint8_t>(s[i]);
  return b;
}

// The long-term keys: the bridge's, the enrolled phone's, an account box's recipient.
inline const std::string kMacPriv = fill('\x11');
inline const std::string kPhonePriv = fill('\x22');
inline const std::string kBoxPriv = fill('\x55');
// The phone's ephemeral key and nonce in the seeds' hellos.
inline const std::string kPhoneEph = fill('\x66');
inline const std::string kPhoneNonce = fill('\x77');
// A session's two keys, for frames opened without a handshake.
inline const std::string kM2P = fill('\x33');
inline const std::string kP2M = fill('\x44');
// The invite of the join hellos, and the account box's code.
inline const std::string kInviteSecret = fill('\x88');
inline const std::string kInviteId = std::string(16, '\x99');
inline constexpr std::string_view kBoxCode = "314159";
// The enrolled phone's name on the relay link, and the live invite's.
inline const std::string kKeyHash = std::string(64, 'a');
inline const std::string kJoinHash = std::string(64, 'b');

inline std::string text(const e2e::Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline e2e::PrivateKey priv(const std::string& raw) { return e2e::PrivateKey{bytes(raw)}; }

// Bytes that depend only on how many were asked for before: a handshake seeded with them gives
// the same reply every run, so a seed's later frames still open.
inline e2e::Random fixed_random() {
  return [n = uint64_t{0}](std::span<uint8_t> out) mutable -> Status {
    for (auto& b : out) b = static_cast<uint8_t>((n++ * 73 + 5) & 0xff);
    return {};
  };
}

}  // namespace tolvo::fuzz
