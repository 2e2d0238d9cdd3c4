#include "internal/acp/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/files/files.hpp"
#include "platform/fdpath/fdpath.hpp"

namespace tolvo::acp {

namespace fs = std::filesystem;

namespace {


bool same_file(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<struct ::stat> identify(const std::string& path, bool checked) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_wrap("acp: folder", errno_error("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return fail_wrap("acp: folder", errno_error("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return failf("acp: not a folder: {}", path);
  if (!checked) return st;
  if (auto now = platform::fdpath::current_path(fd)) {
    if (*now != path) return fail(ErrFolderMoved);
    return st;
  }
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  struct ::stat by_path {};
  if (ec || real.string() != path || ::stat(path.c_str(), &by_path) != 0 || !same_file(by_path, st))
    return fail(ErrFolderMoved);
  return st;
}

std::shared_ptr<Runtime> Runtime::open(const std::string& data_dir, std::vector<std::string> environ,
                                       log::Logger& log) {
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->dir_ = (fs::path(data_dir) / "acp").string();
  rt->environ_ = std::move(environ);
  std::error_code ec;
  std::vector<fs::directory_entry> list;
  for (fs::directory_iterator it(rt->dir_, ec), end; !ec && it != end; it.increment(ec)) list.push_back(*it);
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  std::vector<std::pair<std::string, std::string>> logs;  // path, id
  for (const auto& e : list) {
    std::string name = e.path().filename().string();
    if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
    std::error_code sec;
    if (!fs::is_regular_file(e.symlink_status(sec)) || sec) continue;
    std::string id = name.substr(0, name.size() - 6);
    if (!valid_id(id)) continue;
    logs.emplace_back(e.path().string(), std::move(id));
  }
  // Parsing the logs is most of a start with many threads: each log is read on its own by a
  // few workers, joined before the runtime is returned.
  std::vector<SessionPtr> loaded(logs.size());
  std::vector<char> damaged(logs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < logs.size();) {
      auto s = Session::load(logs[i].first, logs[i].second, rt->environ_);
      if (s) {
        loaded[i] = *s;
      } else {
        damaged[i] = s.error().is(ErrNoMeta);
      }
    }
  };
  {
    size_t n = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, logs.size()});
    TaskGroup workers{diag::guarded};
    for (size_t w = 1; w < n; ++w) {
      try {
        workers.start("acp-load", work);
      } catch (const std::system_error&) {
        break;  // no more threads: the ones there (and this one) read the rest
      }
    }
    work();
    workers.join();
  }
  for (size_t i = 0; i < logs.size(); ++i) {
    // Out of the way of the next start, and kept for whoever looks into it.
    if (damaged[i]) std::ignore = files::set_aside_damaged(logs[i].first, log, "acp");
    if (!loaded[i]) continue;
    std::weak_ptr<Runtime> weak = rt;
    Session::Hooks h;
    h.ping = [weak] {
      if (auto r = weak.lock()) r->changed_.post();
    };
    loaded[i]->set_hooks(std::move(h));
    rt->sessions_[logs[i].second] = std::move(loaded[i]);
  }
  return rt;
}

Runtime::~Runtime() { close(); }

template <class H>
void Runtime::set_hook(H Runtime::*member, H h) {
  std::lock_guard lock(mu_);
  this->*member = std::move(h);
}
void Runtime::on_limit(LimitHook h) { set_hook(&Runtime::on_limit_, std::move(h)); }
void Runtime::on_turn(TurnHook h) { set_hook(&Runtime::on_turn_, std::move(h)); }
void Runtime::on_crash(CrashHook h) { set_hook(&Runtime::on_crash_, std::move(h)); }
void Runtime::on_wake(WakeHook h) { set_hook(&Runtime::on_wake_, std::move(h)); }

SessionPtr Runtime::session(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<SessionPtr> Runtime::sessions() {
  std::vector<SessionPtr> list;
  {
    std::lock_guard lock(mu_);
    list.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) list.push_back(s);
  }
  std::vector<std::pair<Time, SessionPtr>> keyed;
  keyed.reserve(list.size());
  for (auto& s : list) keyed.emplace_back(s->started(), s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->id() < b.second->id();
  });
  list.clear();
  for (auto& [t, s] : keyed) list.push_back(s);
  return list;
}

void Runtime::wire(const SessionPtr& s) {
  std::weak_ptr<Runtime> weak = weak_from_this();
  Session::Hooks h;
  h.ping = [weak] {
    if (auto r = weak.lock()) r->changed_.post();
  };
  // Each event reads its hook under the lock and calls it after; an absent hook drops it.
  auto dispatch = [weak](auto member) {
    return [weak, member](const auto&... args) {
      auto r = weak.lock();
      if (!r) return;
      std::remove_cvref_t<decltype(r.get()->*member)> hook;
      {
        std::lock_guard lock(r->mu_);
        hook = r.get()->*member;
      }
      if (hook) hook(args...);
    };
  };
  h.hit = dispatch(&Runtime::on_limit_);
  h.turned = dispatch(&Runtime::on_turn_);
  h.crash_hook = dispatch(&Runtime::on_crash_);
  h.wake_hook = [weak](const SessionPtr& t) {
    if (auto r = weak.lock()) {
      r->wake_session(t);
    } else {
      t->fail_start(ErrStopped.message());
    }
  };
  s->set_hooks(std::move(h));
}

void Runtime::wake_session(const SessionPtr& s) {
  WakeHook hook;
  {
    std::lock_guard lock(mu_);
    hook = on_wake_;
  }
  if (hook) {
    hook(s);
    return;
  }
  Spec spec = s->last_spec();
  std::ignore = s->wake(s->life().with_timeout(kWakeTime), spec, [](const Error& e) {
    return "The agent did not start again: " + err_text(e);
  });
}

Result<SessionPtr> Runtime::create(const Spec& spec, const std::string& folder, const Launch& l) {
  if (folder.empty() || folder[0] != '/') return failf("acp: folder must be an absolute path: {}", str::quote(folder));
  std::string cwd = fs::path(folder).lexically_normal().string();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  struct ::stat st {};
  if (::stat(cwd.c_str(), &st) != 0) return fail_wrap("acp: folder", errno_error("stat", cwd, errno));
  if (!S_ISDIR(st.st_mode)) return failf("acp: not a folder: {}", cwd);
  std::error_code ec;
  auto real = fs::canonical(cwd, ec);
  if (ec) return fail_wrap("acp: folder", Error(ec.message()));
  std::string root = real.string();
  if (l.checked && root != cwd) return fail(ErrFolderMoved);
  auto ident = TRY(identify(cwd, l.checked));
  if (l.folder && !same_file(*l.folder, ident)) return fail(ErrFolderMoved);
  TRY_STATUS(files::make_dirs(dir_));
  std::string id = new_id();
  std::string path = (fs::path(dir_) / (id + ".jsonl")).string();
  auto log = TRY(create_log(path));
  Session::Made made{.agent = spec.name, .cwd = cwd, .root = root, .folder = ident, .account = l.account,
                     .continued_from = l.continued_from, .continued_why = l.cause, .started_by = l.started_by,
                     .mode = l.mode, .project = l.project, .start_model = l.model, .environ = environ_};
  SessionPtr s = Session::create(id, path, std::move(made), spec, std::move(log));
  wire(s);
  return s;
}

void Runtime::register_session(const SessionPtr& s) {
  {
    std::lock_guard lock(mu_);
    sessions_[s->id()] = s;
  }
  changed_.post();
}

Result<SessionPtr> Runtime::start_with(const Context& ctx, const Spec& spec, const std::string& folder, Launch l) {
  SessionPtr s = TRY(create(spec, folder, l));
  if (auto st = s->boot_with(ctx, spec, l.model, false); !st) {
    s->discard();
    return fail(st.error());
  }
  {
    std::lock_guard lock(mu_);
    sessions_[s->id()] = s;
  }
  s->ready();
  changed_.post();
  return s;
}

Result<SessionPtr> Runtime::begin(const Spec& spec, const std::string& folder, Launch l) {
  SessionPtr s = TRY(create(spec, folder, l));
  register_session(s);
  return s;
}

void Runtime::close() {
  {
    std::lock_guard lock(mu_);
    if (idle_ && !closed_) idle_->cancel();
    closed_ = true;
  }
  // The sweep may hold the last reference for a moment; the group does not wait for itself.
  idle_task_.join();
  auto all = sessions();
  {
    TaskGroup stops{diag::guarded};
    for (auto& s : all) stops.start("acp-stop", [s] { s->stop(); });
  }
  for (auto& s : all) s->close_tasks();
}

void Runtime::sleep_idle(std::chrono::nanoseconds after) {
  std::lock_guard lock(mu_);
  if (idle_ || closed_) return;
  idle_ = Context::background().child();
  auto period = after / 4;
  period = std::clamp<std::chrono::nanoseconds>(period, std::chrono::milliseconds(10), std::chrono::seconds(30));
  std::weak_ptr<Runtime> weak = weak_from_this();
  Context stop = *idle_;
  idle_task_.start("acp-idle-sweep", [weak, stop, period, after] {
    while (!stop.wait_for(period)) {
      auto r = weak.lock();
      if (!r) return;
      for (auto& s : r->sessions()) {
        if (stop.done()) return;
        if (s->idle_for(after) && s->can_rejoin()) std::ignore = s->sleep();
      }
    }
  });
}

Result<Runtime::Offer> Runtime::offered(const Context& ctx, const Spec& spec, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return failf("acp: folder must be an absolute path: {}", str::quote(folder));
  std::string cwd = fs::path(folder).lexically_normal().string();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  SessionPtr s = Session::probe(Session::Made{.agent = spec.name, .cwd = cwd, .root = cwd, .environ = environ_});
  TRY_STATUS(s->offer(ctx, spec));
  Offer o;
  std::tie(o.models, o.current) = s->models();
  return o;
}

}  // namespace tolvo::acp
