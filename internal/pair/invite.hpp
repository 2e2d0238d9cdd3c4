#pragma once
// Invites: the records of invites.json, their links, and the apps' views of invites and joins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pair/guest.hpp"

namespace tolvo::pair {

// One row of invites.json.
struct Invite {
  std::string id;
  std::string hash;
  std::string psk;  // standard base64 of the 32-byte key; empty once ended
  std::string kind;  // "qr" or "link"
  std::string name;
  std::string role;  // "member", "guest" or "owner"
  std::optional<Guest> guest;
  Clock::time_point created{};
  Clock::time_point expires{};
  int64_t fails = 0;
  int64_t shakes = 0;
  int64_t changes = 0;
  std::string state;  // "", "waiting", "approved", "used", "denied", "expired", "owner_exists"
  Clock::time_point ended{};
  std::string device;  // the joining device's public key, standard base64
  std::string platform;
  std::string code;
  Clock::time_point asked{};
  std::string device_id;

  bool live() const { return state.empty() || state == "waiting" || state == "approved"; }
  // Whether the invite still shows what the owner saw.
  bool shows(std::string_view code, std::string_view fp) const;
};

// The secrets of an invite's link, kept only in the memory of the process that minted it.
struct InviteLink {
  std::string id;       // 16 bytes
  std::string secret;   // 32 bytes
  std::string mac_key;  // 32 bytes

  std::string fragment() const;
  // SHA-256 of the id bytes: the invite's name at the relay.
  std::string hash() const;
};

struct InviteOptions {
  std::string name;
  std::string role;
  std::string kind;
  std::optional<Guest> guest;
};

// An invite as the apps see it.
struct InviteInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::string role;
  std::optional<Guest> guest;
  Clock::time_point created{};
  Clock::time_point expires{};
  bool waiting = false;
};

// A join waiting for an owner's decision.
struct JoinInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::string role;
  std::optional<Guest> guest;
  std::string code;
  std::string fp;
  Clock::time_point created{};
};

// origin without its trailing "/", "/join#", and the fragment.
std::string format_link(std::string_view origin, const InviteLink& link);
// The first 8 bytes of SHA-256 of the decoded key, in hexadecimal; empty when it does not decode.
std::string key_print(std::string_view key);
bool join_code_shape(std::string_view code);
bool key_print_shape(std::string_view s);

}  // namespace tolvo::pair
