// The keep list and every way a sandbox ends: on request, when idle, at shutdown, and the
// clean-up of what an earlier run left at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/screen/screen.hpp"
#include "lib/base/errno.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::sandbox {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kEndWait = 60s;
constexpr std::string_view kKeepFile = "sandboxes.json";
constexpr std::string_view kNotStopped = "The sandbox did not stop.";

std::vector<std::string> stop_argv(const Runtime& rt, const std::string& name) {
  return {rt.bin, "stop", "-t", "3", name};
}

// Writes data to path through ".sandboxes-<random>.json" beside it and one rename.
::tolvo::Status write_keep_file(const std::string& folder, const std::string& data) {
  std::string tmp = folder + "/.sandboxes-" + crypto::hex_encode(crypto::random_bytes(8)) + ".json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error("sandbox:", tmp, errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t at = 0;
  while (ok && at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  std::string target = folder + "/" + std::string(kKeepFile);
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(errno_error("sandbox:", target, err));
  }
  return {};
}

}  // namespace

std::map<std::string, bool>& Manager::kept_locked() {
  if (kept_) return *kept_;
  kept_.emplace();
  if (dir.empty()) return *kept_;
  // A file that does not parse is set aside, so the next write does not silently drop what a
  // person may still want back from it.
  files::open_stored(std::filesystem::path(dir) / kKeepFile, *logger(), "sandbox", [&](const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    auto saved = j.find("saved");
    if (saved == j.end()) return true;
    if (!saved->is_object()) return false;
    for (const auto& [id, v] : saved->items()) {
      if (v.is_boolean()) (*kept_)[id] = v.get<bool>();
    }
    return true;
  });
  return *kept_;
}

::tolvo::Status Manager::write_kept_locked() {
  if (dir.empty()) return {};
  json saved = json::object();
  for (const auto& [id, k] : kept_locked()) saved[id] = k;
  return write_keep_file(dir, json{{"saved", saved}}.dump(2) + "\n");
}

::tolvo::Status Manager::set_keep(const std::string& session, bool keep) {
  if (!valid_session(session)) return fail(ErrBadId);
  ::tolvo::Status written;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(session);
    if (it == boxes_.end()) return fail(ErrNotFound);
    it->second->keep = keep;
    kept_locked()[session] = keep;
    written = write_kept_locked();
  }
  logger()->info("sandbox", {{"session", session}, {"keep", keep}});
  changed();
  return written;
}

::tolvo::Status Manager::stop_as(const Context& ctx, const std::string& session, bool save) {
  TRY_STATUS(set_keep(session, save));
  return end(ctx, session, !save);
}

::tolvo::Status Manager::rm(const Context& ctx, const Runtime& rt, const std::string& name) {
  std::vector<std::string> argv = rt.name == "container" ? std::vector<std::string>{rt.bin, "delete", "--force", name}
                                                         : std::vector<std::string>{rt.bin, "rm", "-f", name};
  auto r = runner()(ctx, argv);
  if (!r) return fail(r.error());
  return {};
}

::tolvo::Status Manager::end(const Context& ctx, const std::string& session, bool remove) {
  std::shared_ptr<Box> box;
  std::shared_ptr<screen::Desktop> desk;
  std::optional<Runtime> rt;
  bool only_stop = false, theirs = false;
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = boxes_.find(session);
    if (it == boxes_.end()) return fail(ErrNotFound);
    box = it->second;
    if (box->state == "preparing" || box->state == "starting") return fail("sandbox: still starting");
    desk = std::move(box->desktop);
    box->desktop.reset();
    // The runtime that holds the container, which the one chosen now may not be.
    rt = box->rt ? box->rt : rt_;
    only_stop = box->keep && !remove;
    theirs = box->theirs;
    name = box->name;
  }
  if (desk) desk->close();
  auto forget = [&] {
    std::lock_guard lock(mu_);
    if (auto it = boxes_.find(session); it != boxes_.end() && it->second == box) boxes_.erase(it);
  };
  if (theirs) {
    forget();
    changed();
    return {};
  }
  if (!rt) {
    auto found = runtime(ctx, false);
    if (!found) {
      // Forgetting the box here would leave its container running unseen.
      {
        std::lock_guard lock(mu_);
        box->state = "failed";
        box->message = kNotStopped;
        box->reason = why(found.error());
      }
      logger()->warn("sandbox", {{"session", session}, {"state", "not ended"}, {"err", found.error()}});
      changed();
      return fail(found.error());
    }
    rt = *found;
  }
  auto c = ctx.with_timeout(kEndWait);
  ::tolvo::Status done;
  if (only_stop) {
    auto r = runner()(c, stop_argv(*rt, name));
    if (!r) done = fail(r.error());
  } else {
    done = rm(c, *rt, name);
  }
  {
    std::lock_guard lock(mu_);
    if (!done) {
      box->state = "failed";
      box->message = kNotStopped;
      box->reason = explain(rt->name, done.error());
    } else if (only_stop) {
      box->state = "stopped";
      box->message.clear();
      box->reason.clear();
      box->rt = rt;
    } else {
      if (auto it = boxes_.find(session); it != boxes_.end() && it->second == box) boxes_.erase(it);
      kept_locked().erase(session);
      if (auto w = write_kept_locked(); !w) {
        logger()->warn("sandbox", {{"session", session}, {"saved", "not written"}, {"err", w.error()}});
      }
    }
  }
  logger()->info("sandbox", {{"session", session},
                             {"state", "ended"},
                             {"removed", !only_stop},
                             {"err", done ? std::string() : done.error().message()}});
  changed();
  return done;
}

void Manager::clean(const Context& ctx) {
  auto rt = runtime(ctx, true);
  if (!rt) return;
  auto out = runner()(ctx, list_argv(*rt));
  if (!out) return;
  for (const auto& row : parse_list(*rt, *out)) {
    if (!owns(row.bridge)) continue;
    bool keep = row.keep;
    {
      std::lock_guard lock(mu_);
      auto& k = kept_locked();
      if (auto it = k.find(row.session); it != k.end()) keep = it->second;
    }
    if (keep) {
      if (row.running) std::ignore = runner()(ctx.with_timeout(kEndWait), stop_argv(*rt, row.name));
      if (!valid_session(row.session)) continue;
      std::lock_guard lock(mu_);
      if (boxes_.contains(row.session)) continue;
      auto b = std::make_shared<Box>();
      b->session = row.session;
      b->name = row.name;
      b->state = "stopped";
      b->keep = true;
      b->rt = *rt;
      b->ready = std::make_shared<Event>();
      b->ready->fire();
      boxes_[row.session] = std::move(b);
      continue;
    }
    std::ignore = rm(ctx.with_timeout(kEndWait), *rt, row.name);
    {
      std::lock_guard lock(mu_);
      if (kept_locked().erase(row.session) > 0) std::ignore = write_kept_locked();
    }
    logger()->info("sandbox", {{"orphan", row.name}, {"result", "removed"}});
  }
  changed();
}

void Manager::reap(const Context& ctx, Clock::time_point now, const std::function<bool(const std::string&)>& busy) {
  std::vector<std::string> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : boxes_) {
      if (b->state != "running" || now - b->used_at < kIdleStop) continue;
      // The manager's lock, then the desktop's.
      if (b->desktop && !b->desktop->state().watching.empty()) {
        b->used_at = now;
        continue;
      }
      idle.push_back(id);
    }
  }
  for (const auto& id : idle) {
    if (busy && busy(id)) {
      touch(id);
      continue;
    }
    logger()->info("sandbox", {{"session", id}, {"result", "idle, stopping"}});
    std::ignore = end(ctx, id, false);
  }
}

void Manager::close(const Context& ctx) {
  std::vector<std::string> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : boxes_) {
      if (b->state == "running") running.push_back(id);
    }
  }
  for (const auto& id : running) std::ignore = end(ctx, id, false);
  {
    std::lock_guard lock(mu_);
    if (life_made_) life_.cancel();
  }
  tasks_.join();
}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    if (life_made_) life_.cancel();
  }
  tasks_.join();
  std::vector<std::shared_ptr<screen::Desktop>> desks;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, b] : boxes_) {
      if (b->desktop) desks.push_back(std::move(b->desktop));
    }
  }
  for (auto& d : desks) d->close();
}

}  // namespace tolvo::sandbox
