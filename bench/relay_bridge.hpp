#pragma once
// A real `tolvo serve` for the relay benchmarks: a data folder holding the given device rows,
// pointed at the relay stand-in, up and synced; and the Mac's public key for the handshakes.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "tests/fakephone/fakephone.hpp"
#include "tests/fakerelay/fakerelay.hpp"
#include "tests/harness.hpp"

namespace tolvo::bench {

struct RelayBridge {
  std::unique_ptr<test::Bridge> bridge;
  std::string mac_pub;
};

inline std::optional<RelayBridge> start_relay_bridge(fakerelay::FakeRelay& relay, const test::TempDir& dir,
                                                     const nlohmann::json& rows) {
  if (!files::write_atomic(dir.path() / "devices.json", rows.dump())) return std::nullopt;
  auto bridge = test::Bridge::start(
      {.env = {"TOLVO_RELAY_ORIGIN=" + relay.origin(), "TOLVO_RELAY_FALLBACK=http://127.0.0.1:1"}, .dir = dir.path()});
  if (!bridge) {
    std::fprintf(stderr, "bridge: %s\n", bridge.error().message().c_str());
    return std::nullopt;
  }
  if (!relay.next_text("sync")) return std::nullopt;
  auto key = nlohmann::json::parse(*files::read(dir.path() / "e2e.json"));
  return RelayBridge{std::move(*bridge),
                     e2e_phone::public_of(*crypto::base64_decode(key.at("private").get<std::string>()))};
}

}  // namespace tolvo::bench
