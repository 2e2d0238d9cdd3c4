// Fan-out of one shared desktop: 100 KiB video frames at 60 frames a second from a helper's pipe
// to 8 viewers, each taking its frames on a thread of its own as a phone stream does. Measures
// the latency from the helper's write to each viewer's take, against the same frames read
// straight from the pipe by one reader (the reference), and checks that every viewer got the
// one copy of each payload.
//   build/bench/screen_bench [seconds]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "bench/latency.hpp"
#include "internal/screen/screen.hpp"

namespace tolvo::screen {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 100 * 1024;
constexpr int kViewers = 8;
constexpr auto kEvery = std::chrono::microseconds(16667);

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A helper whose output is a pipe the bench writes into.
class PipeHelper : public Helper {
 public:
  explicit PipeHelper(int rfd) : reader_(rfd) {}
  Status close() override { return {}; }
  ByteReader& frames() override { return reader_; }
  Status send(std::string_view) override { return {}; }

 private:
  FdReader reader_;
};

// Writes frames of the send time and filler at 60 a second; the key-frame bit on every 60th.
void write_frames(int wfd, int count) {
  std::string payload(kPayload, 'x');
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += kEvery;
    payload[0] = char(i % 60 == 0 ? 1 : 0);
    int64_t t = now_ns();
    std::memcpy(payload.data() + 1, &t, sizeof t);
    std::string f = frame_header(kKindVideo, payload.size()) + payload;
    for (size_t off = 0; off < f.size();) {
      ssize_t n = ::write(wfd, f.data() + off, f.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
}

int64_t sent_at(const Frame& f) {
  int64_t t = 0;
  std::memcpy(&t, f.data->data() + 1, sizeof t);
  return t;
}

bench::Stats reference(int count) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<double> lat;
  std::thread reader([&] {
    FdReader r(p[0]);
    for (;;) {
      auto f = read_frame(r);
      if (!f) break;
      lat.push_back(double(now_ns() - sent_at(*f)) / 1000.0);
    }
  });
  write_frames(p[1], count);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  return bench::stats(lat);
}

struct FanOut {
  bench::Stats stats;
  size_t frames = 0;    // taken by all viewers together
  size_t written = 0;   // of them, let through by pass()
  size_t copies = 0;    // distinct payloads over all takes of one frame, summed
  size_t distinct = 0;  // frames seen
};

FanOut fan_out(int count) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  Desktop::Config c;
  c.name = "bench";
  c.start = [rfd = p[0]](const Context&, const std::string&) -> Result<std::shared_ptr<Helper>> {
    return std::shared_ptr<Helper>(std::make_shared<PipeHelper>(rfd));
  };
  c.log = std::make_shared<log::Logger>(::open("/dev/null", O_WRONLY));
  auto d = Desktop::make(c);
  std::vector<std::shared_ptr<Viewer>> vs;
  for (int i = 0; i < kViewers; ++i) {
    auto v = d->watch(Context::background(), "phone" + std::to_string(i), "phone", "", {});
    if (!v) std::abort();
    vs.push_back(*v);
  }
  std::mutex mu;
  std::vector<double> lat;
  std::map<int64_t, std::set<const std::string*>> payloads;
  FanOut out;
  std::vector<std::thread> ts;
  for (auto& v : vs) {
    ts.emplace_back([&, v] {
      std::vector<double> mine;
      std::vector<std::pair<int64_t, const std::string*>> seen;
      size_t written = 0;
      while (auto f = v->next(Context::background())) {
        mine.push_back(double(now_ns() - sent_at(*f)) / 1000.0);
        seen.emplace_back(sent_at(*f), f->data.get());
        if (v->pass(*f)) ++written;
      }
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      for (auto& [t, ptr] : seen) payloads[t].insert(ptr);
      out.written += written;
    });
  }
  write_frames(p[1], count);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  d->close();
  for (auto& t : ts) t.join();
  ::close(p[1]);  // the feed's reader sees the end
  vs.clear();
  d.reset();  // joins the reader
  ::close(p[0]);
  out.frames = lat.size();
  out.stats = bench::stats(lat);
  out.distinct = payloads.size();
  for (auto& [t, set] : payloads) out.copies += set.size();
  return out;
}

}  // namespace
}  // namespace tolvo::screen

int main(int argc, char** argv) {
  using namespace tolvo;
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int count = seconds * 60;
  auto ref = screen::reference(count);
  auto fan = screen::fan_out(count);
  std::printf("frames: %d of %zu KiB at 60 per second, %d viewers\n", count, screen::kPayload / 1024, screen::kViewers);
  std::printf("reference, one reader of the pipe: median %.0f us, p99 %.0f us\n", ref.median_us, ref.p99_us);
  std::printf("fan-out, write to each viewer's take: median %.0f us, p99 %.0f us (%zu takes, %zu written)\n",
              fan.stats.median_us, fan.stats.p99_us, fan.frames, fan.written);
  std::printf("added: median %.0f us, p99 %.0f us (limits 1000 us and 5000 us)\n", fan.stats.median_us - ref.median_us,
              fan.stats.p99_us - ref.p99_us);
  std::printf("payload copies per frame: %.2f (1 is each payload held once)\n",
              fan.distinct ? double(fan.copies) / double(fan.distinct) : 0.0);
  bool ok = fan.stats.median_us - ref.median_us <= 1000 && fan.stats.p99_us - ref.p99_us <= 5000 &&
            fan.copies == fan.distinct && fan.frames == size_t(count) * screen::kViewers;
  std::printf("%s\n", ok ? "ok" : "OUT OF BOUNDS");
  return ok ? 0 : 1;
}
