// Who gets past which phone route of a running bridge: each route tried by every kind of
// caller, each cell the exact status and error code. The relay's channel is stood in for by
// plain loopback calls carrying the channel secret and the device's key hash, exactly what
// the relay agent replays.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpapi/server.hpp"
#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '5');

// The callers, in the order of a line's cells.
enum Who { NoHeader, WrongToken, Outsider, Guest, Member, Owner, OwnerLoopback, Join, LocalKey, kWho };
constexpr const char* kWhoText[kWho] = {"no client header", "wrong token", "outsider", "guest",
                                        "member",           "owner",       "owner over loopback", "join call",
                                        "loopback with the local key"};

// A cell: the status and the error code ("" for a plain-text or successful answer). A status
// of 0 means the cell does not apply to the route.
struct Cell {
  int status = 0;
  const char* code = "";
};

struct Line {
  const char* pattern;
  Cell cells[kWho];
};

// A plain 404 of an unknown path: the door has nothing there for this caller.
constexpr Cell kPlain404{404, ""};
constexpr Cell kWifiOnly{403, "wifi_only"};
constexpr Cell kNoHeader{401, "client_header"};
constexpr Cell kRemoved{401, "phone_removed"};
constexpr Cell kForbidden{403, "forbidden"};
constexpr Cell kChannelKey{401, "channel_key"};
constexpr Cell kNotFound{404, "not_found"};
constexpr Cell kBadRequest{400, "bad_request"};
constexpr Cell kOk{200, ""};
constexpr Cell kNoUpgrade{426, "bad_request"};
constexpr Cell kOwnerOnly{403, "owner_only"};
constexpr Cell kNoPush{409, "no_push"};
constexpr Cell kInviteNotFound{404, "invite_not_found"};
constexpr Cell kNoContent{204, ""};
constexpr Cell kRelayUnreachable{502, "relay_unreachable"};
constexpr Cell kNone{};
constexpr Cell kTicket{403, "ticket"};
constexpr Cell kMismatch{409, "confirm_mismatch"};
constexpr Cell kOwnerExists{409, "owner_exists"};
constexpr Cell kSeeOther{303, ""};

// The bridge has its end-to-end key and its relay agent, but no relay service to reach; no
// phone registers for pushes; calls to /v1/stream are no WebSocket upgrade. POST bodies are {}.
const Line kLines[] = {
    // pattern                          no header    wrong token  outsider    guest        member       owner        owner loopback join         local key
    {"GET /v1/stream", {kNoUpgrade, kNoUpgrade, kNoUpgrade, kNoUpgrade, kNoUpgrade, kNoUpgrade, kNone, kNoUpgrade}},
    {"POST /api/pair", {kBadRequest, kBadRequest, kWifiOnly, kBadRequest, kBadRequest, kBadRequest, kNone, kBadRequest}},
    {"POST /api/connect", {kForbidden, kForbidden, kWifiOnly, kForbidden, kForbidden, kForbidden, kNone, kForbidden}},
    {"GET /api/connect/nonce", {kForbidden, kForbidden, kWifiOnly, kForbidden, kForbidden, kForbidden, kNone, kForbidden}},
    {"GET /api/connect/{id}", {kNotFound, kNotFound, kWifiOnly, kNotFound, kNotFound, kNotFound, kNone, kNotFound}},
    {"POST /api/install", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kBadRequest, kBadRequest, kForbidden, kChannelKey}},
    {"GET /api/prove", {kNoHeader, kForbidden, kWifiOnly, kForbidden, kForbidden, kForbidden, kNone, kForbidden}},
    {"POST /api/e2e", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kForbidden, kNone, kChannelKey}},
    {"GET /api/relay-account", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kOwnerOnly, kOk, kForbidden, kChannelKey}},
    {"POST /api/relay-account", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kOwnerOnly, kBadRequest, kForbidden, kChannelKey}},
    {"GET /api/push", {kNoHeader, kRemoved, kWifiOnly, kOk, kOk, kOk, kNone, kChannelKey}},
    {"POST /api/push", {kNoHeader, kRemoved, kWifiOnly, kOk, kOk, kOk, kForbidden, kChannelKey}},
    {"POST /api/push/test", {kNoHeader, kRemoved, kWifiOnly, kNoPush, kNoPush, kNoPush, kNone, kChannelKey}},
    {"POST /api/pair-browser", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kBadRequest, kBadRequest, kForbidden, kChannelKey}},
    {"GET /api/me", {kNoHeader, kRemoved, kWifiOnly, kOk, kOk, kOk, kNone, kChannelKey}},
    {"GET /api/devices", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kOk, kNone, kChannelKey}},
    {"POST /api/devices/revoke", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kNotFound, kNone, kChannelKey}},
    {"POST /api/devices/extend", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kBadRequest, kNone, kChannelKey}},
    {"POST /api/join", {kForbidden, kForbidden, kWifiOnly, kForbidden, kForbidden, kForbidden, kForbidden, kBadRequest}},
    {"GET /api/join", {kForbidden, kForbidden, kWifiOnly, kForbidden, kForbidden, kForbidden, kForbidden, kInviteNotFound}},
    {"GET /api/joins", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kOk, kForbidden, kChannelKey}},
    {"POST /api/joins/{id}/approve", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kNotFound, kForbidden, kChannelKey}},
    {"POST /api/joins/{id}/deny", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kNotFound, kForbidden, kChannelKey}},
    {"POST /local/devices/extend", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNone, kPlain404}},
    // The companion's routes: this Mac with the local key only (the last cell).
    {"GET /companion", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"GET /companion/status", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /companion/remote", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNoContent}},
    {"POST /companion/diagnostics", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kBadRequest}},
    {"POST /companion/diagnostics/report", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kBadRequest}},
    {"POST /companion/name", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kBadRequest}},
    {"POST /companion/feedback", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kRelayUnreachable}},
    {"POST /companion/phone", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"POST /companion/phone/owner", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"POST /companion/phone/role", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kBadRequest}},
    {"POST /companion/sidebar", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kBadRequest}},
    {"GET /companion/folders", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /api/devices/invite", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kOk, kForbidden, kChannelKey, kNoHeader}},
    {"GET /api/invites", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kOk, kForbidden, kChannelKey, kNoHeader}},
    {"POST /api/invites/{id}/cancel", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kForbidden, kNotFound, kForbidden, kChannelKey, kNoHeader}},
    {"GET /api/reach", {kNoHeader, kRemoved, kWifiOnly, kForbidden, kOk, kOk, kOk, kChannelKey, kNoHeader}},
    {"GET /api/paths", {kNoHeader, kRemoved, kWifiOnly, kOk, kOk, kOk, kOk, kChannelKey, kNoHeader}},
    // The Mac's own door: every caller but this Mac's own, with the key, meets the plain 404;
    // the page and the ticket's redeem need no key.
    {"GET /setup", {kOk, kOk, kPlain404, kPlain404, kPlain404, kPlain404, kOk, kPlain404, kOk}},
    {"GET /local", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kSeeOther}},
    {"POST /local/ticket/redeem", {kTicket, kTicket, kPlain404, kPlain404, kPlain404, kPlain404, kTicket, kPlain404, kTicket}},
    {"GET /local/setup", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/ticket", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/launcher", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/approve", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kMismatch}},
    {"POST /local/reject", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kMismatch}},
    {"POST /local/revoke", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"POST /local/invite", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"GET /local/invite.png", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"GET /local/invites", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"GET /local/scope", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/invites/{id}/cancel", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"GET /local/owner-setup", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/owner-setup", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOwnerExists}},
    {"GET /local/owner-setup.png", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404}},
    {"POST /local/owner-setup/cancel", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNoContent}},
    {"GET /local/joins", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kOk}},
    {"POST /local/joins/{id}/approve", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"POST /local/joins/{id}/deny", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNotFound}},
    {"GET /local/tunnel", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNone}},
    {"POST /local/tunnel", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNone}},
    {"DELETE /local/tunnel", {kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kPlain404, kNone}},
};

// The route groups of the phone access API, whose built rows must each have a line.
bool phone_access(const std::string& group) {
  return group == "phones" || group == "guests" || group == "joins" || group == "setup" || group == "companion" ||
         group == "paths";
}

// The path of a pattern, with its placeholders filled in.
std::string path_of(std::string_view pattern) {
  std::string path(pattern.substr(pattern.find(' ') + 1));
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, std::string(32, 'a'));
  return path;
}

TEST(AuthMatrix, EveryCallerOfEveryPhoneRoute) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret}});
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;

  auto keeper = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto owner = (*keeper)->device_store().add_device("Owner phone", "owner");
  auto member = (*keeper)->device_store().add_device("Member phone", "member");
  pair::Guest limits{.projects = {"p1"}, .sessions = {}, .mode = "watch",
                     .ends = pair::Clock::now() + std::chrono::hours(1)};
  auto guest = (*keeper)->guest_store().add_guest("Guest phone", limits);
  ASSERT_TRUE(owner && member && guest);

  auto headers_for = [&](Who who) {
    net::Headers h;
    if (who != NoHeader) h.add("X-Pelk-Mobile", "1");
    auto over_channel = [&](const std::string& token) { h = channel_headers(kSecret, token); };
    switch (who) {
      case NoHeader: break;
      case WrongToken: h.add("Authorization", "Bearer " + std::string(64, '9')); break;
      case Outsider:
        h.add("Authorization", "Bearer " + owner->token);
        h.add("X-Forwarded-For", "203.0.113.9");
        break;
      case Guest: over_channel(guest->token); break;
      case Member: over_channel(member->token); break;
      case Owner: over_channel(owner->token); break;
      case OwnerLoopback: h.add("Authorization", "Bearer " + owner->token); break;
      case Join:
        h.add("X-Pelk-Channel", kSecret);
        h.add("X-Pelk-Join", std::string(64, 'b'));
        h.add("X-Pelk-Join-Code", "1234");
        h.add("X-Pelk-Join-Key", crypto::base64_encode(std::string(32, 'k')));
        break;
      case LocalKey: h = b.local_headers(); break;
      case kWho: break;
    }
    return h;
  };

  std::map<std::string, bool> built;
  for (const auto& row : httpapi::route_table()) built[row.pattern] = row.built;
  std::set<std::string> lined;
  for (const Line& line : kLines) {
    lined.insert(line.pattern);
    if (!built[line.pattern]) continue;  // still answers not_built
    std::string_view pattern = line.pattern;
    std::string method(pattern.substr(0, pattern.find(' ')));
    for (int who = 0; who < kWho; ++who) {
      const Cell& want = line.cells[who];
      if (want.status == 0) continue;
      // A sign-in by key gets a body it refuses, so that no cell counts a failed key.
      std::string body = method != "POST" ? "" : pattern == "POST /api/pair" ? "[" : "{}";
      auto res = b.call(method, path_of(pattern), body, headers_for(static_cast<Who>(who)));
      ASSERT_TRUE(res) << res.error().message();
      auto j = nlohmann::json::parse(res->body, nullptr, false);
      std::string code = j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
      EXPECT_EQ(res->status, want.status) << line.pattern << ", " << kWhoText[who] << ": " << res->body;
      EXPECT_EQ(code, want.code) << line.pattern << ", " << kWhoText[who] << ": " << res->body;
    }
  }
  for (const auto& row : httpapi::route_table()) {
    if (row.built && phone_access(row.group)) {
      EXPECT_TRUE(lined.count(row.pattern)) << row.pattern << " has no line in the matrix";
    }
  }
}

}  // namespace
}  // namespace tolvo::test
