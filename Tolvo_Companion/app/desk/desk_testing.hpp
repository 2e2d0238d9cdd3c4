#pragma once
// For the desk's GUI tests: a bridge link on Qt's loop aimed at the stand-in bridge, and a
// wait that keeps the loop turning.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

inline bool wait(const std::function<bool()>& pred, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class DeskFixture : public ::testing::Test {
 protected:
  DeskFixture() {
    gui::app();
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    tolvo::testing::write_file(dir_.path() / "data" / "local.key", "key-1\n");
    // The owner answered the first-run consent question long ago; the tests of that question
    // take the answer out again.
    host_.defaults.set(bridge_.bundle(), Consent::kOnKey, false);
    host_.defaults.set(bridge_.bundle(), Consent::kAnsweredKey, Consent::kRevision);
  }
  // Waits until n more requests of method_path came and every call is answered.
  void await(const std::string& method_path, size_t before) {
    ASSERT_TRUE(wait([&] { return fake_.requests(method_path).size() > before && requests_.in_flight() == 0; }));
    QApplication::processEvents();
  }

  tolvo::testing::TempDir dir_;
  tolvo::testing::ScopedEnv env_;
  FakeBridge fake_;
  QtExecutor ex_;
  Requests requests_{ex_};
  FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  Bridge bridge_{requests_, host_.host()};
  People people_{bridge_, host_.defaults};
  LidLogin lid_login_{bridge_};
  ScreenAccess access_{bridge_};
  UpdateArea updates_{bridge_};
  ShellContext ctx_{bridge_, people_, lid_login_, access_, updates_, requests_, QGuiApplication::clipboard(),
                    host_.defaults, host_.opener};
  // A test's own follows of the bridge and the people model; a fixture ends them before its
  // views go.
  Changes::Follow follow_, people_follow_;
};

}  // namespace tolvo::companion::testing
