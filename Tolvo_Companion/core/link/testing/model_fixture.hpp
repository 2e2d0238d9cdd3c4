#pragma once
// For the tests of a card's model on the manual executor: the stand-in bridge with the local
// key, the request function, the model made on it, and a wait until the model has settled
// (not busy, every call answered, nothing left to run). Model has a state() with busy and a
// spawn(Task<void>).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

template <class Model>
class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    tolvo::testing::write_file(dir_.path() / "data" / "local.key", "key-1\n");
  }
  void settle() {
    ASSERT_TRUE(ex_.run_until([&] { return !model_.state().busy && requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  void run(Task<void> t) {
    model_.spawn(std::move(t));
    settle();
  }
  // The JSON body of the i-th request of route ("POST /path").
  nlohmann::json sent(const std::string& route, size_t i) { return nlohmann::json::parse(fake_.requests(route).at(i).body); }

  tolvo::testing::TempDir dir_;
  tolvo::testing::ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  Model model_{requests_};
};

}  // namespace tolvo::companion::testing
