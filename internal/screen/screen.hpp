#pragma once
// Shared desktops: the helper processes that capture a display (frames out, one JSON command
// per line in), the feeds that fan their frames out to at most eight watching phones, control by
// one device, input, and the bitrate that follows the viewers' lag.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/timers.hpp"
#include "lib/log/log.hpp"

namespace tolvo::screen {

using Clock = std::chrono::steady_clock;

inline constexpr uint8_t kKindInfo = 'I';
inline constexpr uint8_t kKindVideo = 'V';
inline constexpr uint8_t kKindError = 'E';
inline constexpr uint8_t kKindClip = 'C';

inline constexpr size_t kMaxFrame = 8388608;
inline constexpr int kResizeMin = 480;
inline constexpr int kResizeMax = 2560;
inline constexpr size_t kTextMax = 2000;
inline constexpr size_t kClipMax = 49152;
inline constexpr size_t kMaxViewers = 8;
inline constexpr size_t kViewerBuffer = 90;
inline constexpr int kRateDefault = 3000;
inline constexpr int kRateFloor = 400;

inline const Error ErrStopped = Error::sentinel("screen: stopped");
inline const Error ErrTooMany = Error::sentinel("screen: too many viewers");
inline const Error ErrNotWatching = Error::sentinel("screen: nobody watches that display");
inline const Error ErrNotClaimed = Error::sentinel("screen: take control first");
// A stream that ended cleanly between frames, and one that ended inside a frame.
inline const Error ErrEnd = Error::sentinel("screen: end of stream");
inline const Error ErrUnexpectedEnd = Error::sentinel("screen: unexpected end of stream");

// One frame: a kind byte, then a 4-byte big-endian length, then the payload. The payload is
// shared, so a frame fanned out to every viewer is held once.
struct Frame {
  uint8_t kind = 0;
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
  Clock::time_point at{};  // arrival, set for video frames by the feed's reader

  static Frame make(uint8_t kind, std::string payload);
  std::string_view payload() const { return *data; }
  // A video frame whose flags byte has bit 0 set.
  bool key() const;
};

// A source of bytes; read answers 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(char* p, size_t n) = 0;
};

// A file descriptor read through a buffer of its own.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, size_t buffer = 256 * 1024);
  Result<size_t> read(char* p, size_t n) override;

 private:
  int fd_;
  std::string buf_;
  size_t at_ = 0, end_ = 0;
};

// ErrEnd before the first byte, ErrUnexpectedEnd inside a frame, "screen: frame too large"
// (before reading the payload) past kMaxFrame.
Result<Frame> read_frame(ByteReader& r);
// The 5 header bytes of a frame with a payload of n bytes.
std::string frame_header(uint8_t kind, size_t n);
// The header in one write, then the payload in a second; nothing is flushed.
Status write_frame(const std::function<Status(std::string_view)>& write, const Frame& f);

// The stream settings a viewer asks for; 0 or less means not given.
struct Options {
  int fps = 0;
  int kbps = 0;
  int max_width = 0;
  bool operator==(const Options&) const = default;
  // The first line every new helper gets, e.g. {"fps":30,"kbps":3000,"maxw":1920,"t":"start"}.
  std::string start() const;
};

// One input or control event as phones send it.
struct Event {
  std::string t;
  std::optional<double> x, y;
  std::string b;
  int64_t n = 0;
  double dx = 0, dy = 0;
  std::string k;
  std::vector<std::string> mods;
  std::string s;
  std::optional<bool> on;
  int64_t w = 0, h = 0;
  std::string ph, mo;

  // The helper's command line (sorted keys, no spaces, no newline), or nullopt when the
  // event is refused.
  std::optional<std::string> line() const;
};

// Clipboard text as the helpers and phones get it: CR LF made LF, other Latin-1 controls but
// tab and LF removed.
std::string clip_text(std::string_view s);

// One running helper process.
class Helper {
 public:
  virtual ~Helper() = default;
  // Stops the helper; always succeeds.
  virtual Status close() = 0;
  // Its frames; one reader.
  virtual ByteReader& frames() = 0;
  // Writes one command line, the newline added here. ErrStopped once closed.
  virtual Status send(std::string_view line) = 0;
};

// Starts a helper for one display ("" for the default one).
using Start = std::function<Result<std::shared_ptr<Helper>>(const Context& ctx, const std::string& display)>;

// Starts the program argv(display) names (path first), with pipes on its input and output and
// its errors discarded. The process outlives the context; close() ends its input, and kills it
// when it has not exited a second later.
Start command(std::function<std::vector<std::string>(const std::string& display)> argv);

// Who watches and who controls.
struct State {
  std::vector<std::string> watching;  // one display name per device
  std::string control;
  bool phone_first = false;
};

// Timing of the bitrate rules; settable so that tests need not wait seconds.
struct Tuning {
  Clock::duration stale_after = std::chrono::milliseconds(500);
  Clock::duration rate_step = std::chrono::seconds(6);
  Clock::duration rate_rest = std::chrono::seconds(8);
};

class Desktop;
struct Feed;

// One watching phone. Frames come from next(); the writer writes those pass() lets through.
class Viewer {
 public:
  uint64_t id() const { return id_; }
  const std::string& device() const { return device_; }
  const std::string& device_name() const { return device_name_; }
  const std::string& display() const { return display_; }

  // The next frame, waiting for it; nullopt once the viewer was closed (its queue drained) or
  // ctx ended.
  std::optional<Frame> next(const Context& ctx);
  // The same with a time limit; nullopt also when none came in time.
  std::optional<Frame> next_for(Clock::duration d);
  // Whether the writer should write f: video that waited past the stale time is not, nor any
  // video after it until a key frame.
  bool pass(const Frame& f);
  // Ends the viewer; a second call does nothing.
  void close();

 private:
  friend class Desktop;
  template <class Wait>
  std::optional<Frame> take(Wait&& wait);
  // Desktop lock held.
  bool offer(const Frame& f);
  void close_queue();

  uint64_t id_ = 0;
  std::string device_, device_name_, display_;
  Desktop* d_ = nullptr;
  std::shared_ptr<Desktop> keep_;  // the desktop outlives its viewers
  std::shared_ptr<Feed> f_;
  // [Desktop lock]
  bool need_key_ = true;
  bool skipping_ = false;
  Clock::time_point lag_at_{};
  // The queue, under its own lock (taken inside the desktop lock, never around it).
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Frame> q_;
  bool closed_ = false;
};

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  struct Config {
    std::string name;  // in log lines
    Start start;
    std::shared_ptr<log::Logger> log;  // the default logger when unset
    Clock::duration linger{};           // 3 s when zero
    std::function<void()> on_change;
    std::function<void(bool)> on_control;
    bool resizable = false;  // the helper understands "resize"
    bool shared = false;     // this computer's own screen: phone-first applies
    Tuning tuning{};
  };
  static std::shared_ptr<Desktop> make(Config c);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens a viewer of display, starting its feed or joining the running one.
  Result<std::shared_ptr<Viewer>> watch(const Context& ctx, const std::string& device, const std::string& device_name,
                                        const std::string& display, const Options& opts);
  State state();
  // Ends every viewer and feed; the desktop stays usable.
  void stop_all();
  // Ends the desktop for good.
  void close();

  // Takes (on) or gives back control. Taking needs a viewer of this desktop.
  Status claim(const std::string& device, const std::string& device_name, bool on);
  bool controls(const std::string& device);
  // Sends the events the helper of display takes, in order. A failed send ends the batch; the
  // lines sent before it are still counted.
  struct Sent {
    int lines = 0;
    Status status{};
  };
  Sent input(const std::string& device, const std::string& display, const std::vector<Event>& events);
  // A phone's report that it is lag_ms behind.
  void lag(const std::string& device, int64_t lag_ms);

  const std::string& name() const { return c_.name; }

 private:
  friend class Viewer;
  explicit Desktop(Config c);
  log::Logger& log();
  void read(std::shared_ptr<Feed> f, std::shared_ptr<Helper> h);
  void on_video(Feed& f, Frame& fr);
  void on_clip(Feed& f, const Frame& fr);
  void note_problem(std::string_view payload);
  // By value: callers often pass the table's own entry, which this erases.
  void drop_feed(std::shared_ptr<Feed> f);
  void end_viewer(Viewer& v);
  std::shared_ptr<Feed> feed_for(const std::string& display);
  void ask_key(Feed& f, bool force);
  void ask_key_locked(Feed& f, bool force);
  void slower(Feed& f);
  void faster(Feed& f, Clock::time_point now);
  void send_later(std::shared_ptr<Helper> h, std::vector<std::string> lines);
  void say_input();
  std::vector<std::shared_ptr<Helper>> helpers();
  void send_resets(const std::vector<std::shared_ptr<Helper>>& hs, bool size);
  void changed();

  Config c_;
  std::mutex send_mu_;  // taken before mu_
  int sent_ = 0;        // [send_mu_]
  std::mutex mu_;
  std::map<std::string, Clock::time_point> said_;        // [mu_]
  std::map<std::string, std::shared_ptr<Feed>> feeds_;   // [mu_]
  std::map<uint64_t, std::shared_ptr<Viewer>> viewers_;  // [mu_]
  uint64_t next_id_ = 0;                                 // [mu_]
  std::string control_, ctl_name_;                       // [mu_]
  bool first_ = false;                                   // [mu_]
  bool stopped_ = false;                                 // [mu_]
  Timers timers_;
  TaskGroup tasks_{std::chrono::milliseconds(500)};
};

// The owner's switch for sharing this computer's screen, "screen.json" in dir: false when the
// file is missing, unreadable or damaged (a damaged one is set aside, files::open_stored, with
// a warning). Written through a temporary and a rename.
bool on(const std::filesystem::path& dir);
Status set_on(const std::filesystem::path& dir, bool on);

}  // namespace tolvo::screen
