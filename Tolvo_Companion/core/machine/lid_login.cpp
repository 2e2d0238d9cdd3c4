#include "Tolvo_Companion/core/machine/lid_login.hpp"

#include <nlohmann/json.hpp>

#include "internal/confdir/confdir.hpp"
#include "lib/files/files.hpp"

namespace tolvo::companion {

using nlohmann::json;

bool lid_read(const std::string& file) {
  auto bytes = files::read(file);
  if (!bytes) return false;
  auto j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return false;
  auto on = j.find("on");
  return on != j.end() && on->is_boolean() && on->get<bool>();
}

void lid_write(const std::string& file, bool on) {
  if (!files::make_dirs(confdir::parent(file))) return;
  std::ignore = files::write_atomic(file, json{{"on", on}}.dump());
}

LidLogin::LidLogin(Bridge& bridge) : host_(bridge.host()), polls_(bridge.follow_polls([this] { polled(); })) {}

std::string LidLogin::lid_file() const { return confdir::join({host_.support_dir, "lid.json"}); }

void LidLogin::polled() {
  if (started_) {
    refresh_lid();
    return;
  }
  // The link's start: the login item's state, then the lid switch as last kept.
  started_ = true;
  publish(&LidLoginState::login_on, host_.login.enabled());
  if (!lid_loaded_) {
    lid_loaded_ = true;
    publish(&LidLoginState::lid_on, lid_read(lid_file()));
    if (!state_.lid_on) host_.lid.release();
    refresh_lid();
  }
}

void LidLogin::refresh_lid() {
  auto release = [&] {
    if (lid_held_) {
      host_.lid.release();
      lid_held_ = false;
    }
  };
  if (state_.lid_on && host_.lid.battery_too_low()) {
    release();
    publish(&LidLoginState::lid_note, std::string("Battery is low, so closing the lid can sleep this Mac again."));
  } else if (!state_.lid_on) {
    release();
    publish(&LidLoginState::lid_note, std::string("Closing the lid puts this Mac to sleep."));
  } else if (host_.lid.engage()) {
    lid_held_ = true;
    publish(&LidLoginState::lid_note,
            std::string("This Mac keeps running with the lid closed, as long as Tolvo Companion is open. Leave it out of a bag."));
  } else {
    release();
    publish(&LidLoginState::lid_note, std::string("macOS did not allow the lid to stay awake."));
  }
}

void LidLogin::set_lid(bool on) {
  lid_loaded_ = true;
  publish(&LidLoginState::lid_on, on);
  lid_write(lid_file(), on);
  refresh_lid();
}

void LidLogin::release_lid_hold() {
  if (!lid_held_) return;
  host_.lid.release();
  lid_held_ = false;
}

void LidLogin::set_login(bool on) {
  publish(&LidLoginState::login_note, std::string());
  host_.defaults.set(host_.bundle, "loginSettled", true);
  bool ok = on ? host_.login.enable() : host_.login.disable();
  publish(&LidLoginState::login_on, host_.login.enabled());
  if (!ok) publish(&LidLoginState::login_note, host_.login.refused());
}

}  // namespace tolvo::companion
