#pragma once
// For the tests of the companion's models on the manual executor.
//   LinkStage: the stand-in bridge on a free port, a data folder holding the local key, the
//     environment aimed at both, and the executor.
//   ModelFixture<Model>: a stage with the request function and the model made on it, and a
//     wait until the model has settled (not busy, every call answered, nothing left to run).
//     Model has a state() with busy and a spawn(Task<void>).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

struct LinkStage {
  // The key is written to <temp>/<data>/local.key; an empty data puts TOLVO_DIR at the temp
  // folder itself.
  explicit LinkStage(const std::string& key = "key-1", const std::string& data = "data")
      : data_(data.empty() ? dir_.path() : dir_.path() / data) {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", data_.string());
    write_key(key);
  }
  void write_key(const std::string& key) { tolvo::testing::write_file(data_ / "local.key", key + "\n"); }

  tolvo::testing::TempDir dir_;
  std::filesystem::path data_;
  tolvo::testing::ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
};

template <class Model>
class ModelFixture : public ::testing::Test, protected LinkStage {
 protected:
  void settle() {
    ASSERT_TRUE(ex_.run_until([&] { return !model_.state().busy && requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  void run(Task<void> t) {
    model_.spawn(std::move(t));
    settle();
  }
  // The JSON body of the i-th request of route ("POST /path").
  nlohmann::json sent(const std::string& route, size_t i) { return nlohmann::json::parse(fake_.requests(route).at(i).body); }

  Requests requests_{ex_};
  Model model_{requests_};
};

}  // namespace tolvo::companion::testing
