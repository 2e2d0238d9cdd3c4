#pragma once
// For tests: the built bridge with the companion's requests aimed at it (TOLVO_TEST_PORT and
// TOLVO_DIR set in env), its diagnostics switch on when asked.
#include <memory>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion::testing {

inline std::unique_ptr<test::Bridge> aimed_bridge(tolvo::testing::ScopedEnv& env, bool diagnostics) {
  auto started = test::Bridge::start();
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return nullptr;
  auto bridge = std::move(*started);
  env.set("TOLVO_TEST_PORT", std::to_string(bridge->port()));
  env.set("TOLVO_DIR", bridge->dir().string());
  if (diagnostics) {
    auto on = bridge->call("POST", "/companion/diagnostics", R"({"allowed":true})", bridge->local_headers());
    EXPECT_TRUE(on && on->status == 204);
  }
  return bridge;
}

}  // namespace tolvo::companion::testing
