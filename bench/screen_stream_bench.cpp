// The fan-out of one shared desktop as phones see it: a real `tolvo serve` whose screen helper
// is the stand-in (tests/fakescreen), 8 paired phones each reading GET /api/screen/stream over
// loopback HTTP, and 100 KiB video frames at 60 a second stamped by the helper as it writes
// them. Latency is from the helper's write to a phone's read of the frame's last byte. The
// reference, in the same run and interleaved with it second by second: a second stand-in
// helper started by this program the way the bridge starts it, its pipe read by one reader.
//   build/bench/screen_stream_bench [seconds]     # measured seconds on each side, default 10
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "bench/latency.hpp"
#include "internal/pair/pair.hpp"
#include "lib/proc/proc.hpp"
#include "tests/harness.hpp"

using namespace tolvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPayload = 100 * 1024;
constexpr int kPhones = 8;
constexpr int kRound = 60;  // frames of one side before the other side's turn
constexpr auto kEvery = std::chrono::microseconds(16667);
const std::string kSecret(64, '5');

// The monotonic clock in microseconds, as the stand-in stamps its frames.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Screen frames from a byte stream, chunked or not, without holding their payloads: each
// video frame's stamp is handed on once its last byte has come.
class FrameParser {
 public:
  explicit FrameParser(bool chunked) : chunked_(chunked) {}
  // False once the chunked body has ended or is malformed.
  template <class F>
  bool add(const char* p, size_t n, F&& on_video) {
    while (n > 0) {
      if (!chunked_) {
        size_t k = frame_bytes(p, n, on_video);
        p += k, n -= k;
        continue;
      }
      if (chunk_left_ > 0) {
        size_t k = frame_bytes(p, std::min(n, chunk_left_), on_video);
        chunk_left_ -= k, p += k, n -= k;
        if (chunk_left_ == 0) crlf_left_ = 2;
      } else if (crlf_left_ > 0) {
        --crlf_left_, ++p, --n;
      } else {
        char c = *p++;
        --n;
        if (c == '\n') {
          size_t size = std::strtoul(line_.c_str(), nullptr, 16);
          line_.clear();
          if (size == 0) return false;
          chunk_left_ = size;
        } else if (c != '\r') {
          line_.push_back(c);
          if (line_.size() > 64) return false;
        }
      }
    }
    return true;
  }

 private:
  template <class F>
  size_t frame_bytes(const char* p, size_t n, F& on_video) {
    size_t used = 0;
    while (used < n) {
      if (head_got_ < 5) {
        head_[head_got_++] = uint8_t(p[used++]);
        if (head_got_ == 5) {
          left_ = size_t(head_[1]) << 24 | size_t(head_[2]) << 16 | size_t(head_[3]) << 8 | size_t(head_[4]);
          lead_got_ = 0;
          if (left_ == 0) end_frame(on_video);
        }
        continue;
      }
      size_t k = std::min(n - used, left_);
      for (size_t i = 0; i < k && lead_got_ < sizeof lead_; ++i) lead_[lead_got_++] = uint8_t(p[used + i]);
      used += k;
      left_ -= k;
      if (left_ == 0) end_frame(on_video);
    }
    return used;
  }
  template <class F>
  void end_frame(F& on_video) {
    if (head_[0] == 'V' && lead_got_ == sizeof lead_) {
      int64_t stamp = 0;
      for (int i = 1; i < 9; ++i) stamp = stamp << 8 | lead_[i];
      on_video(stamp);
    }
    head_got_ = 0;
  }

  bool chunked_;
  std::string line_;
  size_t chunk_left_ = 0, crlf_left_ = 0;
  uint8_t head_[5]{};
  size_t head_got_ = 0, left_ = 0;
  uint8_t lead_[9]{};  // the flags byte and the stamp
  size_t lead_got_ = 0;
};

// Samples of one reader: (stamp, microseconds from the write to the read).
using Samples = std::vector<std::pair<int64_t, double>>;

// Reads frames from fd until it ends; pending holds bytes already read past an answer's head.
Samples read_frames(int fd, bool chunked, std::string pending = {}) {
  Samples out;
  FrameParser parser(chunked);
  std::vector<char> buf(256 * 1024);
  auto note = [&](int64_t now) { return [&out, now](int64_t stamp) { out.emplace_back(stamp, double(now - stamp)); }; };
  if (!pending.empty() && !parser.add(pending.data(), pending.size(), note(now_us()))) return out;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    if (!parser.add(buf.data(), size_t(n), note(now_us()))) return out;
  }
}

// One phone's stream: the request sent and its head read; then frames on a thread of its own.
class Phone {
 public:
  static Result<std::unique_ptr<Phone>> open(int port, const net::Headers& headers) {
    std::unique_ptr<Phone> p(new Phone(testing::connect_loopback(port)));
    if (p->fd_ < 0) return fail("bench: cannot connect to the bridge");
    std::string req = "GET /api/screen/stream?fps=60&kbps=20000&maxw=1920 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers.all()) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (::send(p->fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      return fail("bench: cannot send the request");
    }
    std::string raw;
    char b[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(p->fd_, b, sizeof b, 0);
      if (n <= 0) return fail("bench: the stream ended before its head");
      raw.append(b, size_t(n));
    }
    auto end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    if (!head.starts_with("HTTP/1.1 200")) return fail("bench: the stream answered " + head);
    if (head.find("chunked") == std::string::npos) return fail("bench: the stream is not chunked");
    p->reader_ = std::thread([p = p.get(), rest = raw.substr(end + 4)] { p->samples_ = read_frames(p->fd_, true, rest); });
    return p;
  }
  ~Phone() {
    if (reader_.joinable()) stop();
    if (fd_ >= 0) ::close(fd_);
  }
  Samples stop() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    return std::move(samples_);
  }

 private:
  explicit Phone(int fd) : fd_(fd) {}
  int fd_;
  std::thread reader_;
  Samples samples_;
};

// The cue FIFO of the one stand-in helper running with this folder.
Result<int> open_cues(const fs::path& dir) {
  fs::path cue;
  bool found = testing::wait_until([&] {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("cue-")) cue = e.path();
    }
    return !cue.empty();
  }, 10s);
  if (!found) return fail("bench: the stand-in helper did not start in " + dir.string());
  int fd = ::open(cue.c_str(), O_WRONLY);  // the helper holds it open for reading
  if (fd < 0) return fail("bench: cannot open " + cue.string());
  return fd;
}

// Cues stamped frames into one helper, a key frame first and every 60th after it.
class Cuer {
 public:
  explicit Cuer(int fd) : fd_(fd) {}
  ~Cuer() { ::close(fd_); }
  Cuer(const Cuer&) = delete;
  Cuer& operator=(const Cuer&) = delete;
  Status frame() {
    std::string cue = "T " + std::to_string(sent_++ % 60 == 0 ? 1 : 0) + " " + std::to_string(kPayload) + "\n";
    if (::write(fd_, cue.data(), cue.size()) != ssize_t(cue.size())) return fail("bench: cannot cue the helper");
    return {};
  }

 private:
  int fd_;
  int sent_ = 0;
};

struct Side {
  bench::Stats stats{};
  size_t takes = 0;
  double first_us = 0, last_us = 0;  // medians over frames of the first and the last reader's read
};

Side measured(const std::vector<Samples>& readers, int64_t from) {
  std::vector<double> lat;
  std::map<int64_t, std::pair<double, double>> spread;  // by stamp: the first and the last read
  for (const auto& r : readers) {
    for (const auto& [stamp, us] : r) {
      if (stamp < from) continue;
      lat.push_back(us);
      auto [it, fresh] = spread.try_emplace(stamp, us, us);
      it->second = {std::min(it->second.first, us), std::max(it->second.second, us)};
    }
  }
  Side s;
  s.takes = lat.size();
  if (lat.empty()) return s;
  s.stats = bench::stats(std::move(lat));
  std::vector<double> first, last;
  for (const auto& [stamp, fl] : spread) {
    first.push_back(fl.first);
    last.push_back(fl.second);
  }
  s.first_us = bench::median(std::move(first));
  s.last_us = bench::median(std::move(last));
  return s;
}

struct Figures {
  Side ref, fan;
};

Result<Figures> run(int frames) {
  fs::path fake = testing::build_dir() / "tests" / "fakescreen" / "fakescreen";
  if (!fs::exists(fake)) return fail("bench: " + fake.string() + " is not built");

  // The bridge, its screen switched on, and 8 paired phones watching it.
  testing::TempDir bridge_helper("screen-stream-bench"), ref_helper("screen-stream-ref");
  auto b = TRY(test::Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret,
                                            "TOLVO_SCREEN_HELPER=" + fake.string(),
                                            "FAKESCREEN_DIR=" + bridge_helper.path().string()}}));
  auto on = TRY(b->call("POST", "/companion/screen", R"({"on":true})", b->local_headers()));
  if (on.status != 204) return fail("bench: the screen could not be switched on");
  auto keeper = TRY(pair::Keeper::load(b->dir(), ""));
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    auto d = TRY(keeper->device_store().add_device("Phone " + std::to_string(i + 1), "owner"));
    phones.push_back(TRY(Phone::open(b->port(), test::channel_headers(kSecret, d.token))));
  }
  Cuer bridge_cues(TRY(open_cues(bridge_helper.path())));

  // The reference: the same stand-in on pipes of its own, as the bridge starts it, one reader.
  proc::Spec spec;
  spec.argv = {fake.string(), "stream"};
  spec.env = {"FAKESCREEN_DIR=" + ref_helper.path().string()};
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Null;
  auto child = TRY(proc::Child::start(spec));
  Samples ref_samples;
  std::thread ref_reader([&, fd = child.stdout_fd()] { ref_samples = read_frames(fd, false); });
  struct Ender {
    proc::Child& c;
    std::thread& t;
    void end() {
      if (!t.joinable()) return;
      c.close_stdin();  // the helper ends at the end of its input
      t.join();
      std::ignore = c.wait();
    }
    ~Ender() { end(); }
  } ender{child, ref_reader};
  Cuer ref_cues(TRY(open_cues(ref_helper.path())));

  // A warm-up second on each side, then rounds of a second each, taking turns.
  auto next = Clock::now();
  auto pace = [&](Cuer& c, int n) -> Status {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      next += kEvery;
      TRY(c.frame());
    }
    return {};
  };
  TRY(pace(bridge_cues, 60));
  TRY(pace(ref_cues, 60));
  std::this_thread::sleep_until(next);
  const int64_t from = now_us();
  for (int done = 0; done < frames; done += kRound) {
    TRY(pace(bridge_cues, std::min(kRound, frames - done)));
    TRY(pace(ref_cues, std::min(kRound, frames - done)));
  }
  std::this_thread::sleep_for(500ms);  // the last frames' way

  std::vector<Samples> bridge_samples;
  for (auto& p : phones) bridge_samples.push_back(p->stop());
  ender.end();
  return Figures{measured({ref_samples}, from), measured(bridge_samples, from)};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds < 1) {
    std::fprintf(stderr, "usage: screen_stream_bench [seconds]\n");
    return 2;
  }
  const int frames = seconds * 60;
  auto got = run(frames);
  if (!got) {
    std::fprintf(stderr, "screen_stream_bench: %s\n", got.error().message().c_str());
    return 2;
  }
  const auto& [ref, fan] = *got;
  const size_t want = size_t(frames) * kPhones;
  if (ref.takes == 0 || fan.takes == 0) {
    std::fprintf(stderr, "screen_stream_bench: no frames came\n");
    return 2;
  }
  std::printf("frames: %d of %zu KiB at 60 per second on each side, %d phone streams\n", frames, kPayload / 1024, kPhones);
  std::printf("reference, the helper's pipe read by one reader: median %.0f us, p99 %.0f us (%zu of %d frames)\n",
              ref.stats.median_us, ref.stats.p99_us, ref.takes, frames);
  std::printf("bridge, helper write to each phone's read over loopback HTTP: median %.0f us, p99 %.0f us (%zu of %zu)\n",
              fan.stats.median_us, fan.stats.p99_us, fan.takes, want);
  std::printf("bridge, per frame: the first phone's read median %.0f us, the last phone's %.0f us\n", fan.first_us,
              fan.last_us);
  double added_median = fan.stats.median_us - ref.stats.median_us, added_p99 = fan.stats.p99_us - ref.stats.p99_us;
  std::printf("added: median %.0f us, p99 %.0f us (limits 1000 us and 5000 us)\n", added_median, added_p99);
  bool ok = added_median <= 1000 && added_p99 <= 5000 && fan.takes == want && ref.takes == size_t(frames);
  std::printf("%s\n", ok ? "ok" : "OUT OF BOUNDS");
  return ok ? 0 : 1;
}
