// The live hub's costs. Pass cost: quiet light passes over 10, 100 and 1,000 direct threads
// loaded by the agent runtime, their rows refilled by the threads group as serve does, against
// one encode_line of a row in the same run. Fan-out: 100 stream clients on loopback
// against the streams group behind a real HTTP server (70 owners, 20 members, 10 guests with
// one project each), 50 threads changing 10 times a second; per-line latency from the pass
// that emits a line to each client's read, and process CPU per delivered line against a
// reference loop that writes the same lines to 100 loopback TCP sockets of the same kind.
// Desktop pass: full passes over 500 running desktop-app sessions that the sessions group reads
// from the daemon stand-in through the real daemon client, against the bare "sessions:list"
// call through the same client in the same run.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "internal/acp/threadlog.hpp"
#include "internal/httpapi/hub/streams.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "internal/httpapi/workspace/workspace.hpp"
#include "lib/net/server.hpp"
#include "lib/testing/testing.hpp"
#ifdef HUB_BENCH_DESK
#include "bench/latency.hpp"
#include "internal/daemon/link.hpp"
#include "internal/httpapi/sessions/sessions.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#endif

using namespace tolvo;
using httpapi::encode_line;
using httpapi::Hub;
using httpapi::RowSet;
using httpapi::Streams;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

Json thread_row(int i, int n) {
  char id[40];
  std::snprintf(id, sizeof id, "acp-%032x", i);
  return Json{{"id", id},
              {"projectId", "proj-" + std::to_string(i % 10)},
              {"runtime", "acp"},
              {"running", true},
              {"hasPane", i % 2 == 0},
              {"flags", n % 2},
              {"status", n % 2 ? "working" : "idle"},
              {"activityState", n % 2 ? "working" : "turn_finished"},
              {"name", "Fix the parser's last token " + std::to_string(i)},
              {"agent", "gemini"},
              {"model", "m2"},
              {"lastActivityAt", "2026-12-17T04:00:00Z"},
              {"n", n}};
}

// This thread's processor time: under a loaded machine it leaves out the time the thread
// waited for a processor.
double thread_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Heap allocations so far, counted by the replaced operator new below.
std::atomic<int64_t> g_allocs{0};

// A data folder of n direct threads as a restart finds them: a start and the first question.
void write_threads(const std::string& dir, int n) {
  fs::create_directories(fs::path(dir) / "acp");
  fs::create_directories(fs::path(dir) / "work");
  const std::string cwd = fs::canonical(fs::path(dir) / "work").string();
  for (int i = 0; i < n; i++) {
    acp::Record meta = acp::make_record("meta");
    acp::Meta m;
    m.agent = "gemini";
    m.cwd = cwd;
    m.started = std::chrono::system_clock::now() - std::chrono::hours(2) + std::chrono::seconds(i);
    m.agent_session = "sess-" + std::to_string(i);
    m.model = "m2";
    m.project = "proj-" + std::to_string(i % 10);
    m.command = {"npx", "-y", "@agent/acp-adapter"};
    meta.meta = m;
    acp::Record ask = acp::make_record("add");
    ask.entry = acp::make_entry("user", "Fix the parser's last token " + std::to_string(i), "phone");
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i);
    std::ofstream(fs::path(dir) / "acp" / (std::string(id) + ".jsonl"), std::ios::binary)
        << acp::encode(meta) << "\n"
        << acp::encode(ask) << "\n";
  }
}

// Quiet light passes over the rows of 10, 100 and 1,000 direct threads, read as serve reads
// them: the threads group's rows of a runtime that loaded the threads, refilled into the hub's
// kept set. The three sizes are measured in turns, each block of passes followed by its
// encode_line block, so that a shared machine's changing load falls on all of them alike; the
// figures are the medians over the rounds, and the growth is also given from the best round
// of each. A quiet pass must make no line and should take nothing from the heap.
void pass_cost(int scale, int only_n) {
  constexpr int kRounds = 9;
  std::printf("pass cost (quiet light passes over the threads group's rows, %d rounds)\n", kRounds);
  testing::TempDir tmp;
  struct Size {
    int n;
    std::shared_ptr<acp::Runtime> rt;
    std::shared_ptr<httpapi::Rows> rows;
    RowSet ref;  // the rows themselves, for the reference encodings
    std::shared_ptr<httpapi::Workspace> ws;
    std::unique_ptr<Hub> hub;
    int reps = 0;
    std::vector<double> pass_ns, enc_ns, pass_cpu, enc_cpu;
    int64_t allocs = 0, passes = 0;
  };
  std::vector<Size> sizes;
  sizes.reserve(3);  // the hooks point into the sizes
  for (int n : {10, 100, 1000}) {
    if (only_n && n != only_n) continue;
    Size& z = sizes.emplace_back();
    z.n = n;
    const std::string dir = (tmp.path() / std::to_string(n)).string();
    write_threads(dir, n);
    z.rt = acp::Runtime::open(dir);
    // Every other thread has a terminal, as serve's terminal book would say.
    z.rows = std::make_shared<httpapi::Rows>(httpapi::Rows::Deps{
        .acp = z.rt, .has_term = [](const std::string& id) { return (id.back() - '0') % 2 == 0; }});
    Json all = z.rows->acp_rows();
    z.ref.assign(all.begin(), all.end());
    Hub::Deps d;
    d.acp_rows = [rows = z.rows](RowSet& set) { rows->fill_acp_rows(set); };
    // The workspace's hooks as serve sets them: turn moves and the merged-branch watch.
    z.ws = std::make_shared<httpapi::Workspace>(httpapi::Workspace::Deps{
        .sessions = std::make_shared<httpapi::Sessions>(httpapi::Sessions::Deps{}),
        .review = review::Store::open(dir),
        .inbox = inbox::Store::open(dir)});
    d.snap_turn = [ws = z.ws](const std::string& id, const std::string& kind) { ws->snap_turn(id, kind); };
    d.check_merged = [ws = z.ws](const RowSet& rows, Hub::Clock::time_point t) { ws->check_merged(rows, t); };
    z.hub = std::make_unique<Hub>(d, Hub::Options{});
    z.hub->pass(Context::background(), false);
    z.hub->pass(Context::background(), false);  // the first refill drops the lines' "seen"
    z.reps = std::max(1, (n >= 1000 ? 200 : 2000) / scale / 3);
  }
  size_t bytes = 0;
  for (int round = 0; round < kRounds; round++) {
    for (auto& z : sizes) {
      const int64_t a0 = g_allocs.load();
      auto t0 = Clock::now();
      const double c0 = thread_ns();
      for (int r = 0; r < z.reps; r++) z.hub->pass(Context::background(), false);
      z.pass_cpu.push_back((thread_ns() - c0) / z.reps);
      z.pass_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / z.reps);
      z.allocs += g_allocs.load() - a0;
      z.passes += z.reps;
      auto e0 = Clock::now();
      const double ec0 = thread_ns();
      for (int r = 0; r < z.reps; r++) {
        for (const auto& row : z.ref) bytes += encode_line(row).size();
      }
      z.enc_cpu.push_back((thread_ns() - ec0) / z.reps / z.n);
      z.enc_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - e0).count() / z.reps / z.n);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const Size* at100 = nullptr;
  for (const auto& z : sizes) {
    if (z.hub->seq() != z.n) std::printf("  a quiet pass made lines\n");
    const double pass_ns = median(z.pass_ns), enc_ns = median(z.enc_ns), per_thread = pass_ns / z.n;
    std::string growth;
    if (z.n == 100) at100 = &z;
    if (z.n == 1000 && at100) {
      growth = " growth " + std::to_string(pass_ns / median(at100->pass_ns)) + " (best rounds " +
               std::to_string(best(z.pass_ns) / best(at100->pass_ns)) + "; processor time " +
               std::to_string(median(z.pass_cpu) / median(at100->pass_cpu)) + ")";
    }
    std::printf("  %4d threads: pass %9.0f ns, per thread %6.0f ns, encode_line %6.0f ns, ratio %.2f, "
                "allocations per pass %.1f%s (%zu)\n",
                z.n, pass_ns, per_thread, enc_ns, per_thread / enc_ns, double(z.allocs) / double(z.passes),
                growth.c_str(), bytes % 7);
  }
  for (const auto& z : sizes) {
    std::printf("  %4d threads, processor time: pass %9.0f ns, per thread / encode_line %.2f\n", z.n,
                median(z.pass_cpu), median(z.pass_cpu) / z.n / median(z.enc_cpu));
  }
  for (auto& z : sizes) z.rt->close();
}

// One stream client: reads act lines and records the latency of each from its pass.
struct Client {
  int fd = -1;
  std::string raw;
  std::vector<double> lat_us;
  int64_t lines = 0;
};

void fanout() {
  constexpr int kClients = 100, kThreads = 50, kRate = 10, kSeconds = 5;
  std::mutex mu;
  RowSet rows;
  for (int i = 0; i < kThreads; i++) rows.push_back(thread_row(i, 0));
  std::map<int64_t, Clock::time_point> emitted;  // first seq of a pass -> its start
  std::mutex emu;

  Streams::Deps d;
  d.hub.acp_rows = [&](RowSet& set) {
    std::lock_guard l(mu);
    httpapi::fill_rows(set, rows);
  };
  d.options.ping_every = std::chrono::hours(1);
  d.options.run_every = std::chrono::hours(1);
  std::vector<pair::Guest> guests;
  auto streams = std::make_shared<Streams>(d);
  std::atomic<int> next_guest{0};
  net::Handler h = [&](net::ResponseWriter& w, net::Request& r) {
    std::string who = r.query("who");
    auto id = std::make_shared<pair::Identity>();
    id->role = who;
    if (who == "guest") {
      pair::Guest g;
      g.projects = {"proj-" + std::to_string(next_guest++ % 10)};
      g.ends = std::chrono::system_clock::now() + std::chrono::hours(1);
      id->guest = g;
    }
    r.set_value<pair::Identity>(id);
    streams->stream(w, r);
  };
  auto lis = net::Listener::listen("127.0.0.1:0");
  if (!lis) return;
  int port = lis->port();
  net::Server server(h, net::ServerOptions{});
  std::thread serving([&] { std::ignore = server.serve(*lis); });

  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; i++) {
    const char* who = i < 70 ? "owner" : i < 90 ? "member" : "guest";
    clients[i].fd = testing::connect_loopback(port);
    std::string req = std::string("GET /api/stream?who=") + who + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::ignore = ::send(clients[i].fd, req.data(), req.size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    readers.emplace_back([&, cp = &c] {
      char buf[65536];
      timeval tv{.tv_sec = 0, .tv_usec = 100'000};
      ::setsockopt(cp->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (!stop) {
        ssize_t n = ::recv(cp->fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        auto now = Clock::now();
        cp->raw.append(buf, n);
        size_t at;
        while ((at = cp->raw.find("\"t\":\"act\",\"seq\":")) != std::string::npos) {
          int64_t seq = std::strtoll(cp->raw.c_str() + at + 16, nullptr, 10);
          cp->raw.erase(0, at + 16);
          std::lock_guard l(emu);
          auto it = emitted.upper_bound(seq);
          if (it == emitted.begin()) continue;
          --it;
          cp->lat_us.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
          cp->lines++;
        }
      }
    });
  }
  auto hub = streams->live_hub();
  const double cpu0 = cpu_seconds();
  const auto period = std::chrono::microseconds(1'000'000 / (kThreads * kRate));
  auto next = Clock::now();
  for (int tick = 0; tick < kThreads * kRate * kSeconds; tick++) {
    {
      std::lock_guard l(mu);
      auto& r = rows[tick % kThreads];
      r["n"] = r["n"].get<int>() + 1;
    }
    {
      std::lock_guard l(emu);
      emitted[hub->seq() + 1] = Clock::now();
    }
    hub->pass(Context::background(), false);
    next += period;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_hub = cpu_seconds() - cpu0;
  int64_t delivered = 0;
  std::vector<double> all;
  for (auto& c : clients) {
    delivered += c.lines;
    all.insert(all.end(), c.lat_us.begin(), c.lat_us.end());
  }
  std::sort(all.begin(), all.end());
  const size_t subs = hub->subscribers();

  // Reference: the same number of encoded lines written straight to the same sockets.
  std::string line = R"({"t":"act","seq":1,"kind":"session","session":)" + rows[0].dump() + "}\n";
  // The server's ends of the clients' sockets are not reachable from here: fresh loopback TCP
  // connections of the same kind (TCP_NODELAY on the writing end, as the server sets it), read
  // the same way.
  std::vector<std::array<int, 2>> pairs(kClients);
  auto ref_lis = net::Listener::listen("127.0.0.1:0");
  if (!ref_lis) return;
  for (auto& p : pairs) {
    p[1] = testing::connect_loopback(ref_lis->port());
    do {
      p[0] = ::accept(ref_lis->fd(), nullptr, nullptr);
      if (p[0] < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (p[0] < 0);
    int one = 1;
    ::setsockopt(p[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::atomic<int64_t> ref_read{0};
  std::vector<std::thread> ref_readers;
  for (auto& p : pairs) {
    ref_readers.emplace_back([&, fd = p[1]] {
      char buf[65536];
      timeval tv{.tv_sec = 0, .tv_usec = 100'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string raw;
      while (!stop) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        raw.append(buf, n);
        size_t at;
        while ((at = raw.find("\"t\":\"act\",\"seq\":")) != std::string::npos) {
          raw.erase(0, at + 16);
          ref_read++;
        }
      }
    });
  }
  const int64_t per_client = delivered / kClients;
  const double rcpu0 = cpu_seconds();
  next = Clock::now();
  const auto ref_period = std::chrono::microseconds(1'000'000 / (kThreads * kRate));
  for (int64_t i = 0; i < per_client; i++) {
    for (auto& p : pairs) std::ignore = ::send(p[0], line.data(), line.size(), MSG_NOSIGNAL);
    next += ref_period;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_ref = cpu_seconds() - rcpu0;
  stop = true;
  for (auto& t : readers) t.join();
  for (auto& t : ref_readers) t.join();
  for (auto& c : clients) ::close(c.fd);
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
  std::ignore = server.shutdown(Context::background().with_timeout(std::chrono::seconds(2)));
  streams->stop();
  serving.join();

  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  std::printf("fan-out: %d clients, %d threads x %d/s for %d s\n", kClients, kThreads, kRate, kSeconds);
  std::printf("  delivered %lld lines, subscribers left %zu of %d\n", static_cast<long long>(delivered), subs, kClients);
  std::printf("  latency p50 %.0f us, p99 %.0f us, max %.0f us\n", pct(0.5), pct(0.99), pct(1.0));
  std::printf("  cpu per delivered line %.2f us; reference %.2f us (%lld lines); ratio %.2f\n",
              cpu_hub / std::max<int64_t>(delivered, 1) * 1e6, cpu_ref / std::max<int64_t>(ref_read, 1) * 1e6,
              static_cast<long long>(ref_read.load()),
              (cpu_hub / std::max<int64_t>(delivered, 1)) / (cpu_ref / std::max<int64_t>(ref_read, 1)));
}

#ifdef HUB_BENCH_DESK
void desk_pass() {
  constexpr int kSessions = 500, kPasses = 60;
  testing::TempDir home("tolvo-hub-bench");
  fakepelkd::FakePelkd fake({.home = home.path(), .tcp = false});
  Json sessions = Json::array(), projects = Json::array();
  for (int p = 0; p < 10; p++) {
    projects.push_back({{"id", "proj-" + std::to_string(p)}, {"name", "Project " + std::to_string(p)}, {"isGitRepo", true}});
  }
  for (int i = 0; i < kSessions; i++) {
    sessions.push_back({{"id", "sess-" + std::to_string(100000 + i)},
                        {"projectId", "proj-" + std::to_string(i % 10)},
                        {"status", "running"},
                        {"activityState", i % 3 ? "working" : "idle"},
                        {"goal", "Fix the parser's last token " + std::to_string(i)},
                        {"agent", "claude"},
                        {"branch", "session/mobile-" + std::to_string(i)},
                        {"updatedAt", "2026-12-17T04:00:00Z"},
                        {"lastActivityAt", "2026-12-17T04:00:00Z"}});
  }
  fake.script("projects:list", {{{"send", {{"type", "projects:list"}, {"projects", projects}}}}});
  fake.script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", sessions}}}}});
  auto host = std::make_shared<daemon::Host>();
  host->home = home.path();
  host->alive = [] { return true; };
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto log = std::make_shared<log::Logger>(null);
  auto client = std::make_shared<daemon::Client>(host, daemon::ClientOptions{.logger = log});
  httpapi::Sessions::Deps sd;
  sd.daemon = client;
  sd.log = log;
  auto group = std::make_shared<httpapi::Sessions>(sd);
  Hub::Deps d;
  d.running = [&](const Context& ctx) -> Result<RowSet> { return group->running(ctx, ""); };
  d.recent_for = [&](const Context& ctx, bool bypass) -> Result<RowSet> {
    return group->recent_for(ctx, "", bypass, nullptr);
  };
  d.log = log;
  Hub hub(d, Hub::Options{});
  const Json list_req = {{"type", "sessions:list"}, {"status", "running"}};
  auto bare = [&] { return client->call(Context::background(), list_req, {.timeout = std::chrono::seconds(10), .match = {}}); };
  hub.pass(Context::background(), true);
  const int64_t seq0 = hub.seq();
  if (!bare()) {
    std::fprintf(stderr, "desk pass: the daemon stand-in did not answer\n");
    return;
  }
  std::vector<double> pass_us, list_us, rows_us;
  for (int i = 0; i < kPasses; i++) {
    auto t0 = Clock::now();
    std::ignore = bare();
    auto t1 = Clock::now();
    hub.pass(Context::background(), true);
    auto t2 = Clock::now();
    std::ignore = group->running(Context::background(), "");
    auto t3 = Clock::now();
    list_us.push_back(bench::micros(t1 - t0));
    pass_us.push_back(bench::micros(t2 - t1));
    rows_us.push_back(bench::micros(t3 - t2));
  }
  auto sp = bench::stats(pass_us), sl = bench::stats(list_us), sr = bench::stats(rows_us);
  std::printf("desk pass: %d running desktop-app sessions, %lld rows, %lld lines from quiet passes\n", kSessions,
              static_cast<long long>(seq0), static_cast<long long>(hub.seq() - seq0));
  std::printf("  full pass median %.0f us, p99 %.0f us; sessions:list call median %.0f us, p99 %.0f us; ratio %.2f\n",
              sp.median_us, sp.p99_us, sl.median_us, sl.p99_us, sp.median_us / sl.median_us);
  std::printf("  of a pass, the sessions group's running rows (the call, rows and names) median %.0f us\n",
              sr.median_us);
  ::close(null);
}
#endif

}  // namespace

// Every heap allocation of the process is counted, so the pass half can tell what a quiet pass
// takes. (g++ takes a replaced pair's malloc and free for a mismatch where the two meet inlined.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// "pass", "fanout" or "desk" runs one part; for the pass half a second argument divides the
// repetitions and a third keeps one thread count (to run it under an instruction counter).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int scale = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int only_n = argc > 3 ? std::atoi(argv[3]) : 0;
  if (only.empty() || only == "pass") pass_cost(scale, only_n);
  if (only.empty() || only == "fanout") fanout();
#ifdef HUB_BENCH_DESK
  if (only.empty() || only == "desk") desk_pass();
#endif
  return 0;
}
