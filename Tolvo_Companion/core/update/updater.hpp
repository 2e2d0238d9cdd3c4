#pragma once
// The link's side of updates: checks on its own and on request, the owner's "Not now", the
// install that swaps this copy's folder and quits, and the reopen button's relaunch. Runs on
// the link's executor; the network and the checks run on threads of its own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/update/manifest.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::companion {

namespace UpdateWords {
inline constexpr std::string_view checking = "Checking for updates…";
inline constexpr std::string_view checking_alone = "Checking on its own…";
inline constexpr std::string_view latest = "This is the latest version.";
inline constexpr std::string_view latest_alone = "Checked on its own. This is the latest version.";
inline constexpr std::string_view no_target =
    "This window is open from a disk image. Drag Tolvo Companion into Applications, quit this window, and open the "
    "copy in Applications. Then choose Update.";
inline constexpr std::string_view downloading = "Downloading the update…";
inline constexpr std::string_view downloading_elsewhere = "Downloading the update into Applications…";
inline constexpr std::string_view installing = "Installing the update. Tolvo Companion will reopen.";
inline constexpr std::string_view installing_elsewhere =
    "Installing the update into Applications. Tolvo Companion will reopen from there.";
inline constexpr std::string_view not_installed = "The update was not installed.";
inline constexpr std::string_view no_reopen =
    "Tolvo Companion could not reopen itself. Quit it from the menu bar, then open it again.";
std::string ready(std::string_view version);
std::string unsupported(std::string_view version, std::string_view minimum);
}  // namespace UpdateWords

struct UpdaterHost {
  std::filesystem::path install_dir;  // the running copy's folder
  std::filesystem::path support_dir;  // where update.json lives
  std::filesystem::path home;
  // The app's quit path (the lid hold and the own bridge are let go first here too).
  std::function<void()> quit = [] {};
  int pid = 0;  // this process
};

class Updater : public UpdateArea::Side {
 public:
  Updater(Bridge& bridge, UpdateArea& area, UpdaterHost host);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void check(bool manual) override { scope_.spawn(check_task(manual)); }
  void dismiss() override;
  void install() override { scope_.spawn(install_task()); }
  void relaunch() override;

  Task<void> check_task(bool manual);
  Task<void> install_task();
  const std::optional<UpdateManifest>& ready_release() const { return ready_; }
  // Off-thread work still running.
  size_t working() const { return group_.running(); }

 private:
  std::string current() const;
  template <class T>
  void set(T UpdateState::*field, T value) {
    area_.set(field, std::move(value));
  }

  Bridge& bridge_;
  UpdateArea& area_;
  UpdaterHost host_;
  std::optional<UpdateManifest> ready_;
  Context ctx_ = Context::background().child();
  TaskGroup group_;
  Scope scope_;  // last: its tasks end before the fields they use
};

}  // namespace tolvo::companion
