#pragma once
// Reading a call's JSON body: one reader, with each route's rules spelled out where it reads.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// The body limit of the phone, pairing and setup routes' small JSON bodies.
inline constexpr size_t kSmallBody = 1024;
// The direct-thread routes' small bodies.
inline constexpr size_t kAcpBody = 8192;

// At most max bytes of the body; a longer body fails with net::ErrBodyTooLarge once one byte
// more came (the rest left unread). The server's own limit is not applied, so a route answers
// any long body in its own words rather than with the server's plain 413.
Result<std::string> read_capped(net::Request& r, size_t max);

// What a route's body may be. The routes differ on the wire, so each names its own.
struct BodyRules {
  enum class Values { Any, TextOrNull, NotNull };
  size_t max = 0;       // the most bytes; a longer body is refused (with first: left unread)
  bool first = false;   // the first JSON value within max bytes counts and what follows is not read
  bool empty = false;   // an empty or blank body reads as {} (else it is refused)
  bool null = false;    // a null body reads as {} (else it is refused)
  std::initializer_list<const char*> keys = {};  // empty: any key; else every key is one of these
  Values values = Values::Any;
};

// The body as one JSON object under the rules; nullopt when it breaks any of them or the read
// fails.
std::optional<nlohmann::json> read_object(net::Request& r, const BodyRules& rules);

}  // namespace tolvo::httpapi
