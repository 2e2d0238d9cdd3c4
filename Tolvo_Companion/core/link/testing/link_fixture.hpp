#pragma once
// The link on a manual executor against the stand-in bridge and stand-in system layers: the
// data folder with its local key, the request function, the host and the Bridge, and ways to
// run the executor until the link has settled.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

class LinkFixture : public ::testing::Test, protected LinkStage {
 protected:
  LinkFixture() {
    env_.unset("PELK_COMPANION_BIN");
    tolvo::testing::write_script(dir_.path() / "app" / "tolvo", "exit 0\n");
    env_.unset("TOLVO_COMPANION_BIN");
  }

  // Runs the executor until nothing is posted and no call is on its way.
  void settle() {
    ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  // Settles, then moves the fake clock from timer to timer until pred holds or limit passes.
  bool drive(const std::function<bool()>& pred, Executor::Clock::duration limit) {
    auto end = ex_.now() + limit;
    for (;;) {
      settle();
      if (pred()) return true;
      if (ex_.now() >= end || !ex_.advance_to_next()) return pred();
    }
  }
  size_t count(const std::string& method_path) const { return fake_.requests(method_path).size(); }

  Requests requests_{ex_};
  FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  Bridge bridge_{requests_, host_.host()};
};

}  // namespace tolvo::companion::testing
