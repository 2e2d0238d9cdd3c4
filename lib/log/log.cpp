#include "lib/log/log.hpp"

#include "lib/base/unicode.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <system_error>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/strings.hpp"

namespace tolvo::log {

namespace {

// Non-ASCII code points that must not stand bare: C1 controls, spaces other than ' ', line and
// paragraph separators, invisible format characters and private use.
bool printable_char(char32_t cp) {
  if (unicode::is_control(cp) || unicode::is_white_space(cp) || unicode::is_format(cp)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return cp < 0xF0000;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    if (b < 0x80) {
      // Backslash alone does not need quoting; space, '=', '"' and controls do.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = str::decode_utf8(s, i, cp);
    if (n == 0 || !printable_char(cp)) return true;
    i += n;
  }
  return false;
}

void append_level(std::string& out, Level l) {
  auto name = [&](const char* base, int delta) {
    out += base;
    if (delta != 0) fmt::format_to(std::back_inserter(out), "{:+d}", delta);
  };
  int v = static_cast<int>(l);
  if (v < static_cast<int>(Level::Info)) return name("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return name("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return name("WARN", v - static_cast<int>(Level::Warn));
  return name("ERROR", v - static_cast<int>(Level::Error));
}

// Local time, milliseconds and the zone offset ("Z" when it is zero).
void append_now(std::string& out) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  // localtime_r takes a process-wide lock; each thread turns a given second into text once.
  thread_local time_t cached_secs = -1;
  thread_local std::string cached_date, cached_zone;
  if (secs != cached_secs) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    cached_date = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cached_zone = "Z";
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      cached_zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    }
    cached_secs = secs;
  }
  out += cached_date;
  char ms_text[4] = {'.', char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10)};
  out.append(ms_text, sizeof ms_text);
  out += cached_zone;
}

// Written into the line itself: a bare value, the common case, is copied once.
void append_value(std::string& out, std::string_view v) {
  if (needs_quoting(v)) {
    out += str::quote(v);
  } else {
    out += v;
  }
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  append_value(out, key);
  out += '=';
  append_value(out, value);
}

// The default logger is read on every request, so reading it takes no lock and touches no
// reference count: every logger ever made the default is kept for the life of the process.
std::mutex default_mu;
std::atomic<Logger*> default_ptr{nullptr};
std::vector<std::shared_ptr<Logger>>& kept() {
  static auto* v = new std::vector<std::shared_ptr<Logger>>();  // outlives other statics
  return *v;
}

}  // namespace

// The shortest digits that round-trip, in exponent form ("1e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6.
Attr::Attr(std::string k, double v) : key(std::move(k)) {
  if (std::isnan(v)) {
    value = "NaN";
    return;
  }
  if (std::isinf(v)) {
    value = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    value = std::string(sci);
    return;
  }
  std::string_view mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else {
    size_t int_len = size_t(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  value = std::move(out);
}

std::string quote_value(std::string_view v) {
  return needs_quoting(v) ? str::quote(v) : std::string(v);
}

Logger::Logger(int fd, Level level) : fd_(fd), level_(level) {}

std::string Logger::format(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string line;
  // One allocation for the usual line; the newline log() adds fits too.
  size_t want = 64 + msg.size();
  for (const auto& a : attrs) want += a.key.size() + a.value.size() + 2;
  line.reserve(want);
  line += "time=";
  append_now(line);
  line += " level=";
  append_level(line, l);
  line += ' ';
  append_pair(line, "msg", msg);
  for (const auto& a : attrs) {
    line += ' ';
    append_pair(line, a.key, a.value);
  }
  return line;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(l)) return;
  std::string line = format(l, msg, attrs);
  line += '\n';
  if (LineQueue* q = live_.load(std::memory_order_acquire)) {
    q->push(std::move(line));
    if (l >= Level::Error) q->flush();
    return;
  }
  write_direct(line);
}

namespace {

void write_all(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    if (n == 0) return;
    p += n;
    left -= size_t(n);
  }
}

}  // namespace

void Logger::write_direct(const std::string& line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lk(mu_);
    write_all(fd_, line.data(), line.size());
  } else {
    std::unique_lock lk(mu_);
    write_all(fd_, line.data(), line.size());
  }
}

// The writer thread's batch, in writes of at most PIPE_BUF bytes that end at a line's end, so
// another process writing to the same pipe never splits a line.
void Logger::write_lines(const std::vector<std::string>& lines) {
  std::string chunk;
  for (const std::string& line : lines) {
    if (!chunk.empty() && chunk.size() + line.size() > PIPE_BUF) {
      write_direct(chunk);
      chunk.clear();
    }
    chunk += line;
  }
  if (!chunk.empty()) write_direct(chunk);
}

void Logger::queue_writes() {
  std::lock_guard lk(queue_mu_);
  if (queue_) return;
  queue_ = std::make_unique<LineQueue>([this](const std::vector<std::string>& lines) { write_lines(lines); });
  live_.store(queue_.get(), std::memory_order_release);
}

void Logger::close() {
  std::lock_guard lk(queue_mu_);
  // The queue closes first: a line pushed meanwhile is written after those before it.
  if (queue_) queue_->close();
  live_.store(nullptr, std::memory_order_release);
}

Logger::~Logger() { close(); }

std::shared_ptr<Logger> default_logger() {
  Logger* l = default_ptr.load(std::memory_order_acquire);
  if (l == nullptr) {
    std::lock_guard lk(default_mu);
    l = default_ptr.load(std::memory_order_relaxed);
    if (l == nullptr) {
      kept().push_back(std::make_shared<Logger>(2, Level::Info));
      l = kept().back().get();
      default_ptr.store(l, std::memory_order_release);
    }
  }
  return std::shared_ptr<Logger>(std::shared_ptr<Logger>(), l);  // not owning: kept() owns it
}

void set_default(std::shared_ptr<Logger> l) {
  if (!l) return;
  std::lock_guard lk(default_mu);
  kept().push_back(l);
  default_ptr.store(l.get(), std::memory_order_release);
}

}  // namespace tolvo::log
