#pragma once
// This Mac's two switches of the companion: open at login, and stay awake with the lid closed
// (kept in lid.json in the support folder). Read once when the link starts; the lid hold is
// judged again after every status poll. Lives on the executor's thread; every change of its
// state is told to each follower.
#include <functional>
#include <string>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/changes.hpp"

namespace tolvo::companion {

struct LidLoginState {
  bool login_on = false;
  std::string login_note;
  bool lid_on = false;
  std::string lid_note = "Closing the lid puts this Mac to sleep.";
  bool operator==(const LidLoginState&) const = default;
};

class LidLogin {
 public:
  // Follows the link's polls for as long as it lives; the system layers are the link's host's.
  explicit LidLogin(Bridge& bridge);
  LidLogin(const LidLogin&) = delete;
  LidLogin& operator=(const LidLogin&) = delete;

  const LidLoginState& state() const { return state_; }
  [[nodiscard]] Changes::Follow follow(std::function<void()> f) { return changes_.follow(std::move(f)); }

  void refresh_lid();
  void set_lid(bool on);
  void release_lid_hold();
  void set_login(bool on);
  bool lid_held() const { return lid_held_; }

 private:
  template <class T>
  void publish(T LidLoginState::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    changes_.tell();
  }
  void polled();
  std::string lid_file() const;

  const Host& host_;
  LidLoginState state_;
  Changes changes_;
  bool started_ = false;
  bool lid_loaded_ = false;
  bool lid_held_ = false;
  Changes::Follow polls_;  // last: ends before the rest goes
};

// lid.json: {"on": true|false}; off when missing or not that form.
bool lid_read(const std::string& file);
void lid_write(const std::string& file, bool on);

}  // namespace tolvo::companion
