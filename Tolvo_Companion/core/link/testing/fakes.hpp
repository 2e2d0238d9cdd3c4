#pragma once
// Stand-ins for the system layers of the link, and a host made of them, for tests that need a
// Bridge without launching programs or touching the computer's power settings.
#include <memory>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion::testing {

class FakeProcess : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<bool> alive, int pid) : alive_(std::move(alive)), pid_(pid) {}
  bool running() override { return *alive_; }
  void terminate() override { *alive_ = false; }
  int pid() const override { return pid_; }

 private:
  std::shared_ptr<bool> alive_;
  int pid_;
};

// Records each launch; the processes it gives live until die() (or at once with die_at_once).
class FakeLauncher : public Launcher {
 public:
  explicit FakeLauncher(Executor& ex) : ex_(ex) {}
  std::unique_ptr<Process> launch(const Launch& l) override {
    launches.push_back(l);
    at.push_back(ex_.now());
    if (fail) return nullptr;
    last = std::make_shared<bool>(!die_at_once);
    return std::make_unique<FakeProcess>(last, 1000 + int(launches.size()));
  }
  void die() {
    if (last) *last = false;
  }
  std::vector<Launch> launches;
  std::vector<Executor::Clock::time_point> at;
  std::shared_ptr<bool> last;
  bool fail = false;
  bool die_at_once = false;

 private:
  Executor& ex_;
};

class FakeLid : public LidWake {
 public:
  bool engage() override {
    ++engages;
    held = can_engage;
    return can_engage;
  }
  void release() override {
    ++releases;
    held = false;
  }
  bool battery_too_low() override { return low; }
  bool can_engage = true;
  bool low = false;
  bool held = false;
  int engages = 0;
  int releases = 0;
};

class FakeLogin : public LoginItem {
 public:
  bool enabled() const override { return on; }
  bool enable() override {
    if (can) on = true;
    return can;
  }
  bool disable() override {
    if (can) on = false;
    return can;
  }
  bool on = false;
  bool can = true;
};

// Everything a Bridge needs, owned in one place; support_dir and self_dir are the test's.
struct FakeHost {
  explicit FakeHost(Executor& ex, std::string support_dir = {}, std::string self_dir = {})
      : launcher(ex), support(std::move(support_dir)), self(std::move(self_dir)) {}
  Host host() { return Host{launcher, lid, login, defaults, opener, "com.plennivox.tolvo.companion", support, self}; }
  FakeLauncher launcher;
  FakeLid lid;
  FakeLogin login;
  MemoryDefaults defaults;
  RecordingOpener opener;
  std::string support;
  std::string self;
};

}  // namespace tolvo::companion::testing
