#pragma once
// The one structured text logger: "time=... level=INFO msg=relay key=value" lines.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/log/queue.hpp"

namespace tolvo::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute; values are turned into text as they are given.
struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const tolvo::Error& e) : key(std::move(k)), value(e.message()) {}
};

// Writes whole lines to a file descriptor; concurrent lines never interleave.
class Logger {
 public:
  explicit Logger(int fd = 1, Level level = Level::Info);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From here on lines go through a writer thread; an error line is written before its call
  // returns, so a failure that ends the process is still told.
  void queue_writes();
  // Writes what is queued and ends the writer; later lines are written directly again.
  void close();

  Level level() const { return level_; }
  bool enabled(Level l) const { return l >= level_; }

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  // The line log() would write, without its newline; time is the current time.
  std::string format(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  void write_direct(const std::string& line);
  void write_lines(const std::vector<std::string>& lines);

  int fd_;
  Level level_;
  // Set once and kept until the logger goes: a caller may still hold it after close().
  std::unique_ptr<LineQueue> queue_;
  std::atomic<LineQueue*> live_{nullptr};
  std::mutex queue_mu_;
  // A line of at most PIPE_BUF bytes goes out in one write that no other line can split, so
  // such lines take the lock shared; longer ones take it alone.
  std::shared_mutex mu_;
};

// A value as the text handler writes it: quoted (Go %q style) when empty or when it holds
// a space, '=', '"', a control character or invalid UTF-8; bare otherwise.
std::string quote_value(std::string_view v);

// The process-wide default logger. Before set_default it writes to standard error at info.
std::shared_ptr<Logger> default_logger();
void set_default(std::shared_ptr<Logger> l);

inline void debug(std::string_view msg, std::initializer_list<Attr> a = {}) { default_logger()->debug(msg, a); }
inline void info(std::string_view msg, std::initializer_list<Attr> a = {}) { default_logger()->info(msg, a); }
inline void warn(std::string_view msg, std::initializer_list<Attr> a = {}) { default_logger()->warn(msg, a); }
inline void error(std::string_view msg, std::initializer_list<Attr> a = {}) { default_logger()->error(msg, a); }

}  // namespace tolvo::log
