// The server core: the loops with their workers, the sweeps and the watcher.
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "lib/net/server_internal.hpp"

namespace tolvo::net::detail {

thread_local Slot* tl_slot = nullptr;

Core::Core() { pthread_attr_init(&attr); }
Core::~Core() {
  pthread_attr_destroy(&attr);
  for (int fd : {wake_fd, watch_fd, watch_stop_fd, stop_fd, poke_fd, first_fd}) {
    if (fd >= 0) ::close(fd);
  }
  for (auto& l : loops) {
    if (l->poll_fd >= 0) ::close(l->poll_fd);
  }
}

int loops_for(unsigned cores) { return int(std::clamp<unsigned>((cores + 2) / 3, 2, 16)); }

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pinned to a few cores (taskset, a container's quota of cpus), more loops only take turns.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Wakes a shutdown waiting for connections to end.
void Core::notify_if_shutting() {
  if (shutting.load()) {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
}

// Starts one worker on loop (mu held); false when none could start.
bool Core::spawn_worker(Loop& loop) {
  if (stopped.load() || workers.load() >= kMaxWorkers) return false;
  auto slot = std::make_shared<Slot>();
  slot->loop = &loop;
  auto* arg = new WorkerArg{shared_from_this(), slot};
  workers.fetch_add(1);
  loop.workers.fetch_add(1);
  pthread_t t;
  if (pthread_create(&t, &attr, worker_main, arg) != 0) {
    workers.fetch_sub(1);
    loop.workers.fetch_sub(1);
    delete arg;
    return false;
  }
  // Registered under the lock the worker takes to leave, so it is known before it ends.
  worker_threads.emplace(t, std::move(slot));
  return true;
}

void Core::start_workers() {
  std::lock_guard lk(mu);
  if (started) return;
  started = true;
  for (auto& l : loops) spawn_worker(*l);
}

void Core::poke_monitor() {
  if (monitor_fast.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(poke_fd, &one, sizeof one);
}

void Core::hand_off(Loop& loop) {
  Slot* s = tl_slot;
  if (!s || s->loop != &loop) return;
  // What this worker took with its request must not wait for the handler: another free
  // worker of the loop may be waiting on the set and would not look at them.
  if (loop.queued.load() > 0) loop.put_back();
  if (loop.workers.load() - loop.busy.load() >= 1) return;  // another worker of the loop is free
  std::lock_guard lk(mu);
  if (stopped.load() || s->streak >= 2) return;  // already counted held by the monitor
  // Seen as held at the monitor's next look too, as if it had found the worker there twice.
  s->seen = s->serving.load(std::memory_order_relaxed);
  s->streak = 2;
  ++loop.held;
  while (loop.workers.load() - loop.held < 1 && spawn_worker(loop)) {
  }
}

bool Core::short_of_workers() const {
  for (auto& l : loops) {
    if (l->workers.load(std::memory_order_relaxed) - l->busy.load(std::memory_order_relaxed) < 1) return true;
  }
  return false;
}

// Keeps a worker of every loop free of held-up handlers: handlers may block for long
// (streams, long polls, taken-over sockets), and the loop's other connections must go on.
void Core::monitor() {
  std::lock_guard lk(mu);
  if (stopped.load()) return;
  for (auto& l : loops) l->held = 0;
  for (auto& [t, s] : worker_threads) {
    uint64_t v = s->serving.load(std::memory_order_relaxed);
    s->streak = v != 0 && v == s->seen ? s->streak + 1 : 0;
    s->seen = v;
    if (s->streak >= 2 && !s->detached) ++s->loop->held;
  }
  for (auto& l : loops) {
    while (l->workers.load() - l->held < 1 && spawn_worker(*l)) {
    }
  }
}

// Ends the workers: idle ones at once; one still in a handler after grace is detached and
// ends on its own when its handler returns.
void Core::stop_workers(std::chrono::milliseconds grace) {
  stopped.store(true);
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stop_fd, &one, sizeof one);
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, grace, [&] {
      for (auto& [t, s] : worker_threads) {
        if (!s->detached) return false;
      }
      return true;
    });
    for (auto& [t, s] : worker_threads) {
      if (!s->detached) {
        s->detached = true;
        pthread_detach(t);
      }
    }
  }
  join_finished();
}

void Core::join_finished() {
  std::vector<pthread_t> f;
  {
    std::lock_guard lk(mu);
    f.swap(finished);
  }
  for (auto t : f) pthread_join(t, nullptr);
}

// ---- Core

// Shuts a parked connection so its wake-up brings a worker that ends it.
bool shut_if_parked(Connection& c, bool expired_only, int64_t now_ns) {
  uint64_t s = c.state.load();
  if (phase_of(s) != kParked) return false;
  if (expired_only) {
    int64_t d = deadline_of(s);
    if (d == 0 || d > now_ns) return false;
  }
  if (!c.state.compare_exchange_strong(s, pack(kClosed, 0))) return false;
  ::shutdown(c.fd(), SHUT_RDWR);
  return true;
}

void Core::close_parked(uint64_t id) {
  std::lock_guard lk(mu);
  if (auto it = conns.find(id); it != conns.end()) shut_if_parked(*it->second, false, 0);
}

void Core::close_all_parked() {
  std::lock_guard lk(mu);
  for (auto& [id, c] : conns) shut_if_parked(*c, false, 0);
}

void Core::sweep() {
  int64_t now = to_ns(Clock::now());
  std::lock_guard lk(mu);
  for (auto& [id, c] : conns) shut_if_parked(*c, true, now);
}

// After the workers ended: connections no handler holds are closed here.
void Core::close_unheld() {
  std::vector<std::shared_ptr<Connection>> gone;
  for (auto& l : loops) {
    std::lock_guard lk(l->ready_mu);  // a worker still running takes none of them now
    l->ready.clear();
    l->queued.store(0);
  }
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      uint64_t s = it->second->state.load();
      if (phase_of(s) != kActive && it->second->state.compare_exchange_strong(s, pack(kActive, 0))) {
        gone.push_back(std::move(it->second));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  gone.clear();  // their destructors close the sockets
  cv.notify_all();
}

// A batch's ready connections wait behind the one being served: only as many as a worker
// serves in a moment, so none waits long on an answer.
constexpr int kBatch = 16;

void Loop::put_back() {
  // Under the lock throughout: the descriptors stay open while the poll set is told.
  std::lock_guard lk(ready_mu);
  for (Connection* c : ready) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    // Still parked and still in the set: armed again, it is reported to the next worker
    // that waits, as its bytes (or its hang-up) are still there.
    epoll_ctl(poll_fd, EPOLL_CTL_MOD, c->fd(), &ev);
  }
  ready.clear();
  queued.store(0);
}

Connection* Core::take_ready(Loop& loop, uint64_t& prev) {
  if (loop.queued.load() == 0) return nullptr;
  std::lock_guard lk(loop.ready_mu);
  if (loop.ready.empty()) return nullptr;
  Connection* c = loop.ready.back();
  loop.ready.pop_back();
  loop.queued.store(loop.ready.size());
  // Made active under the lock, so the close after the workers ended leaves it alone.
  prev = c->state.exchange(pack(kActive, 0));
  return c;
}

// One worker: waits on its loop's poll set itself, so a connection that becomes ready is
// served by the thread that woke, with no hand-off; the set is the loop's alone, so its
// lock is taken by no worker of another loop. Returns true when it already counted itself
// out.
bool Core::work(Loop& loop) {
  epoll_event evs[kBatch];
  for (;;) {
    if (stopped.load()) return false;
    uint64_t prev = 0;
    Connection* c = take_ready(loop, prev);
    if (!c) {
      // The loop's only worker takes what is ready at once, which saves a wait for each; with
      // several workers one event each, so a handler that blocks holds none back.
      int n = epoll_wait(loop.poll_fd, evs, loop.workers.load() == 1 ? kBatch : 1, kIdleExitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        // A worker idle this long retires while another of its loop stays free. Counted from
        // the live busy count, never from the monitor's last look: the monitor sleeps once no
        // connection is left, and what it saw held then would keep every grown worker for
        // good.
        int w = loop.workers.load();
        if (w - loop.busy.load() > 1 && loop.workers.compare_exchange_strong(w, w - 1)) {
          workers.fetch_sub(1);
          return true;
        }
        continue;
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) stop = stop || evs[i].data.ptr == nullptr;
      if (stop) {
        uint64_t one = 1;  // pass the wake-up on to the next worker
        [[maybe_unused]] auto r = ::write(stop_fd, &one, sizeof one);
        return false;  // what else came stays parked: the close after the workers ends it
      }
      if (n > 1) {
        {
          std::lock_guard lk(loop.ready_mu);
          for (int i = n - 1; i >= 1; --i) loop.ready.push_back(static_cast<Connection*>(evs[i].data.ptr));
          loop.queued.store(loop.ready.size());
        }
        // A worker started before the batch may be waiting on the set without looking here.
        if (loop.workers.load() > 1) loop.put_back();
      }
      c = static_cast<Connection*>(evs[0].data.ptr);
      prev = c->state.exchange(pack(kActive, 0));
    }
    if (phase_of(prev) == kActive) continue;
    if (phase_of(prev) == kClosed) {
      c->release();
      continue;
    }
    c->serve();
  }
}

void* worker_main(void* p) {
  std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(p));
  auto core = arg->core;
  auto slot = arg->slot;
  arg.reset();
  tl_slot = slot.get();
  if (!core->work(*slot->loop)) {
    slot->loop->workers.fetch_sub(1);
    core->workers.fetch_sub(1);
  }
  {
    std::lock_guard lk(core->mu);
    if (auto it = core->worker_threads.find(pthread_self()); it != core->worker_threads.end()) {
      if (!it->second->detached) core->finished.push_back(pthread_self());
      core->worker_threads.erase(it);
    }
  }
  core->cv.notify_all();
  return nullptr;
}

std::chrono::milliseconds sweep_tick(const ServerOptions& o) {
  // Fine enough for the shortest time-out, cheap for the usual long ones.
  long ms = 250;
  for (auto t : {o.read_header_timeout, o.idle_timeout}) {
    if (t.count() > 0) ms = std::min<long>(ms, long(t.count() / 10));
  }
  return std::chrono::milliseconds(std::max<long>(ms, 5));
}

constexpr auto kFastLook = std::chrono::milliseconds(10);
constexpr auto kFastFor = std::chrono::seconds(1);
// After a poke: long enough for three looks, which tell a held worker. Most handlers are done
// by then, and the watcher goes back to sleep.
constexpr auto kPokeFor = std::chrono::milliseconds(100);

// Cancels the context of a connection whose peer hung up while its handler runs, so streams
// and long waits end; closes parked connections whose time-out passed; and watches that
// handlers leave enough workers free.
void watch_main(std::shared_ptr<Core> core) {
  auto tick = sweep_tick(core->opt);
  auto now = Clock::now();
  auto next_sweep = now + tick, next_look = now + tick;
  epoll_event evs[64];
  for (;;) {
    bool idle;
    {
      // With no connection there is nothing to sweep and no handler to watch: the first
      // connection wakes the watcher.
      std::lock_guard lk(core->mu);
      idle = core->conns.empty() && core->taken.empty() && Clock::now() >= core->fast_until;
    }
    auto until = std::min(next_sweep, next_look);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int n = epoll_wait(core->watch_fd, evs, 64, idle ? -1 : int(std::max<long>(0, long(left)) + 1));
    if (n < 0 && errno != EINTR) return;
    now = Clock::now();
    if (idle) next_sweep = next_look = now + tick;
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // the stop descriptor
      if (id == kFirstId) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(core->first_fd, &v, sizeof v);
        continue;
      }
      if (id == kPokeId) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(core->poke_fd, &v, sizeof v);
        core->fast_until = std::max(core->fast_until, now + kPokeFor);
        next_look = now;
        continue;
      }
      std::optional<Context> ctx;
      {
        std::lock_guard lk(core->mu);
        auto it = core->conns.find(id);
        if (it != core->conns.end() && phase_of(it->second->state.load()) == kActive) ctx = it->second->ctx;
      }
      if (ctx) ctx->cancel();
    }
    if (now >= next_look) {
      core->monitor();
      // Looks stay frequent while workers run short, and for a while after.
      if (core->short_of_workers()) core->fast_until = now + kFastFor;
      bool fast = now < core->fast_until;
      core->monitor_fast.store(fast);
      next_look = now + (fast ? std::chrono::milliseconds(kFastLook) : tick);
    }
    if (now >= next_sweep) {
      core->sweep();
      next_sweep = now + tick;
    }
  }
}

}  // namespace tolvo::net::detail
