#include "Tolvo_Companion/core/update/updater.hpp"

#include "Tolvo_Companion/core/menu/menu.hpp"
#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/feed.hpp"
#include "Tolvo_Companion/core/update/installer.hpp"
#include "Tolvo_Companion/core/update/swap.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;
using Feed = std::variant<UpdateManifest, UpdateNotice>;
using Staging = std::variant<UpdateInstaller::Prepared, UpdateNotice>;

std::string UpdateWords::ready(std::string_view version) { return "Version " + std::string(version) + " is ready."; }

std::string UpdateWords::unsupported(std::string_view version, std::string_view minimum) {
  return "Version " + std::string(version) + " needs macOS " + std::string(minimum) +
         " or later. This Mac stays on this version.";
}

Updater::Updater(Bridge& bridge, UpdateArea& area, UpdaterHost host)
    : bridge_(bridge), area_(area), host_(std::move(host)), scope_(area.executor()) {
  area_.set_side(this);
}

Updater::~Updater() {
  area_.set_side(nullptr);
  ctx_.cancel();
  group_.join();
}

std::string Updater::current() const {
  return tolvo::json::string_or_empty(CompanionVersion::read_info(host_.install_dir.string()),
                                      "CFBundleShortVersionString");
}

Task<void> Updater::check_task(bool manual) {
  if (area_.state().update_busy) co_return;
  set(&UpdateState::update_busy, true);
  const std::string before = area_.state().update_note;
  set(&UpdateState::update_note, std::string(manual ? UpdateWords::checking : UpdateWords::checking_alone));
  const std::string now = current();
  auto url = UpdateFeed::manifest_url(CompanionVersion::read_info(host_.install_dir.string()));
  Off<Feed> off{bridge_.executor(), group_, [ctx = ctx_, url] { return UpdateFeed::latest(ctx, url); }};
  Feed got = co_await off;
  set(&UpdateState::update_busy, false);
  if (auto* n = std::get_if<UpdateNotice>(&got)) {
    // An automatic check that fails keeps the sentence of a ready release (the one before
    // "Checking on its own…", which would otherwise stay).
    bool keep = !manual && !area_.state().update_ready.empty();
    set(&UpdateState::update_note, keep ? before : n->text);
    co_return;
  }
  const auto& m = std::get<UpdateManifest>(got);
  auto plan = UpdatePlan::decide(now, m, UpdateFeed::system(), UpdateStore::dismissed(host_.support_dir), manual);
  switch (plan.kind) {
    case UpdatePlan::Kind::prompt:
    case UpdatePlan::Kind::quiet:
      ready_ = m;
      set(&UpdateState::update_ready, plan.version);
      set(&UpdateState::update_note, UpdateWords::ready(plan.version));
      if (plan.kind == UpdatePlan::Kind::prompt) set(&UpdateState::update_prompt, true);
      break;
    case UpdatePlan::Kind::unsupported:
      ready_.reset();
      set(&UpdateState::update_ready, std::string());
      set(&UpdateState::update_note, UpdateWords::unsupported(plan.version, plan.minimum));
      break;
    case UpdatePlan::Kind::current:
      ready_.reset();
      set(&UpdateState::update_ready, std::string());
      set(&UpdateState::update_note, std::string(manual ? UpdateWords::latest : UpdateWords::latest_alone));
      break;
  }
}

void Updater::dismiss() {
  if (ready_) UpdateStore::dismiss(host_.support_dir, ready_->version);
  set(&UpdateState::update_prompt, false);
}

Task<void> Updater::install_task() {
  if (area_.state().update_busy || !ready_) co_return;
  auto target = UpdateInstaller::target(host_.install_dir, host_.home);
  if (!target) {
    set(&UpdateState::update_prompt, false);
    set(&UpdateState::update_note, std::string(UpdateWords::no_target));
    co_return;
  }
  std::error_code ec;
  fs::path running = fs::weakly_canonical(host_.install_dir, ec);
  if (ec) running = host_.install_dir;
  const bool in_place = target->folder == running;
  set(&UpdateState::update_prompt, false);
  set(&UpdateState::update_busy, true);
  set(&UpdateState::update_note, std::string(in_place ? UpdateWords::downloading : UpdateWords::downloading_elsewhere));
  Off<Staging> off{bridge_.executor(), group_, [ctx = ctx_, release = *ready_, now = current(), dir = host_.install_dir] {
                     return UpdateInstaller::prepare(ctx, release, now, UpdateSignature::running_team(dir), dir);
                   }};
  Staging staged = co_await off;
  if (auto* n = std::get_if<UpdateNotice>(&staged)) {
    set(&UpdateState::update_busy, false);
    set(&UpdateState::update_note, n->text);
    co_return;
  }
  const auto p = std::get<UpdateInstaller::Prepared>(staged);
  UpdateSwap::Swap swap{p.staged, p.work, target->folder, p.listing_sha256, host_.pid, false};
  if (in_place) {
    set(&UpdateState::update_note, std::string(UpdateWords::installing));
    if (!UpdateSwap::begin(swap)) {
      set(&UpdateState::update_busy, false);
      set(&UpdateState::update_note, std::string(UpdateWords::not_installed));
      co_return;
    }
  } else {
    set(&UpdateState::update_note, std::string(UpdateWords::installing_elsewhere));
    Off<bool> replace{bridge_.executor(), group_, [swap] { return UpdateSwap::replace_now(swap); }};
    bool ok = co_await replace;
    // The other copy opens once this one has ended.
    if (ok) ok = Relaunch::begin(target->folder, host_.pid, std::nullopt);
    fs::remove_all(p.work, ec);
    if (!ok) {
      set(&UpdateState::update_busy, false);
      set(&UpdateState::update_note, std::string(UpdateWords::not_installed));
      co_return;
    }
  }
  bridge_.stop_if_owned();
  host_.quit();
}

void Updater::relaunch() {
  set(&UpdateState::relaunch_note, std::string());
  if (!Relaunch::begin(host_.install_dir, host_.pid, bridge_.own_child())) {
    set(&UpdateState::relaunch_note, std::string(UpdateWords::no_reopen));
    return;
  }
  bridge_.stop_if_owned();
  host_.quit();
}

}  // namespace tolvo::companion
