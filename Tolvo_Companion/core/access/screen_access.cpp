#include "Tolvo_Companion/core/access/screen_access.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "Tolvo_Companion/core/link/local.hpp"
#include "internal/confdir/confdir.hpp"

namespace tolvo::companion {

using nlohmann::json;

ScreenAccess::ScreenAccess(Bridge& bridge)
    : bridge_(bridge), scope_(bridge.executor()), polls_(bridge.follow_polls([this] { load_access(); })) {
  bridge_.set_screen_step([this](const CompanionScreen& screen) { show_screen(screen); });
}

ScreenAccess::~ScreenAccess() { bridge_.set_screen_step(nullptr); }

void ScreenAccess::show_screen(const CompanionScreen& screen) {
  publish(&ScreenAccessState::screen, screen);
  judge_access();
  sharing_bar(SharingWords::bar(state_.screen), SharingWords::first(state_.screen));
}

Task<void> ScreenAccess::post(std::string path, std::optional<json> body) {
  net::ClientRequest req = LocalRequest::make(path, body, 8);
  req.method = "POST";
  auto t = bridge_.requests().send(std::move(req));
  Answer a = co_await t;
  (void)a;
}

Task<void> ScreenAccess::set_screen(bool on) {
  auto p = post("/companion/screen", json{{"on", on}});
  co_await p;
  auto r = bridge_.refresh();
  co_await r;
  if (on) {
    auto it = state_.access.find(AccessKind::screen);
    if (it == state_.access.end() || it->second == AccessState::ask) ask(AccessKind::screen);
  }
}

Task<void> ScreenAccess::stop_screen() {
  auto p = post("/companion/screen/stop", std::nullopt);
  co_await p;
  auto r = bridge_.refresh();
  co_await r;
}

void ScreenAccess::open_screen_log() {
  std::string log = confdir::join({data_folder(), "screen.log"});
  std::error_code ec;
  if (std::filesystem::is_regular_file(log, ec)) bridge_.host().opener.open("file://" + log);
}

std::string ScreenAccess::access_file() const { return AccessStore::file(bridge_.host().support_dir); }

void ScreenAccess::load_access() {
  if (access_loaded_) return;
  access_loaded_ = true;
  kept_ = AccessStore::read(access_file());
  trail_ = AccessTrail(trail_.launch, AccessTrail::marks(kept_.sent));
  CompanionMark current = mark();
  std::vector<std::string> earlier;
  for (auto e : MarkCheck::earlier_bundles) {
    std::string id(e);
    auto keys = bridge_.host().defaults.domain(id);
    if (id != current.bundle && keys.is_object() && !keys.empty()) earlier.push_back(id);
  }
  if (auto change = MarkCheck::change(kept_.mark, current, earlier)) {
    // The file keeps the old mark until the note is dismissed: a restart shows it again.
    mark_pending_ = current;
    publish(&ScreenAccessState::access_note, mark_note(*change, current.bundle));
  } else if (kept_.mark != current) {
    kept_.mark = current;
    AccessStore::write(access_file(), kept_);
  }
  judge_access();
}

void ScreenAccess::judge_access() {
  // The helper's report counts only while sharing is on.
  std::optional<HelperPermissions> helper;
  if (state_.screen.on == true) helper = state_.screen.permissions;
  AccessMap next;
  bool settled = false;
  for (AccessKind k : kAccessKinds) {
    auto said = helper ? allows(*helper, k) : std::nullopt;
    AccessState st = trail_.state(k, screen_allows(k), said, bridge_.started_by_us());
    if (st == AccessState::allowed && trail_.settle(k)) settled = true;
    next[k] = st;
  }
  if (settled) {
    kept_.sent = trail_.saved();
    AccessStore::write(access_file(), kept_);
  }
  publish(&ScreenAccessState::access, std::move(next));
  bool all = std::all_of(state_.access.begin(), state_.access.end(),
                         [](const auto& e) { return e.second == AccessState::allowed; });
  if (!state_.access_note.empty() && all) dismiss_access_note();
}

void ScreenAccess::ask(AccessKind k) {
  trail_.asked(k);
  kept_.sent = trail_.saved();
  AccessStore::write(access_file(), kept_);
  // The system has no question to put for either grant, and no settings pane to open.
  judge_access();
}

void ScreenAccess::dismiss_access_note() {
  if (mark_pending_) {
    kept_.mark = *mark_pending_;
    AccessStore::write(access_file(), kept_);
  }
  mark_pending_.reset();
  publish(&ScreenAccessState::access_note, std::string());
}

void ScreenAccess::app_resigned() { trail_.resigned(); }

void ScreenAccess::app_activated() {
  trail_.activated();
  judge_access();
}

}  // namespace tolvo::companion
