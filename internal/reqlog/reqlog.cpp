#include "internal/reqlog/reqlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include <fmt/format.h>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"

namespace tolvo::reqlog {

namespace {

// "2026-12-15T01:00:54.123Z": always three digits after the second. Each thread turns a
// given second into text once: the log gets a line per call.
void append_utc_millis(std::string& out, std::chrono::system_clock::time_point t) {
  int64_t all = timefmt::unix_millis(t);
  int64_t ms = all % 1000;
  if (ms < 0) ms += 1000;
  int64_t secs = (all - ms) / 1000;
  thread_local int64_t cached_secs = INT64_MIN;
  thread_local std::string cached;  // without its "Z"
  if (secs != cached_secs) {
    cached = timefmt::rfc3339_seconds(t);
    if (!cached.empty()) cached.pop_back();
    cached_secs = secs;
  }
  out += cached;
  char tail[5] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 'Z'};
  out.append(tail, sizeof tail);
}

void append_word(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  if (text.size() > 120) text = text.substr(0, 120);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 33 && c <= 126) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    char32_t cp;
    size_t n = str::decode_utf8(text, i, cp);
    i += n == 0 ? 1 : n;
  }
}

}  // namespace

std::string word(std::string_view text) {
  std::string out;
  out.reserve(std::min<size_t>(text.size(), 120));
  append_word(out, text);
  return out;
}

std::string Entry::line() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string out;
  out.reserve(96 + route.size() + device.size() + code.size());
  append_utc_millis(out, at);
  out += ' ';
  append_word(out, method);
  out += ' ';
  append_word(out, route);
  out += ' ';
  fmt::format_to(std::back_inserter(out), "{}", status);
  out += " code=";
  append_word(out, code);
  out += " device=";
  append_word(out, device);
  out += " via=";
  append_word(out, via);
  fmt::format_to(std::back_inserter(out), " ms={}\n", ms);
  return out;
}

std::shared_ptr<Log> Log::open(const std::filesystem::path& folder, log::Writes how) {
  return std::make_shared<Log>(folder / "requests.log", kMaxBytes, how);
}

Log::Log(std::filesystem::path path, int64_t max, log::Writes how) : path_(std::move(path)), max_(max) {
  if (how == log::Writes::Queued) {
    queue_ = std::make_unique<log::LineQueue>([this](const std::vector<std::string>& lines) { write_lines(lines); });
  }
}

Log::~Log() {
  if (queue_) queue_->close();
  if (fd_ >= 0) ::close(fd_);
}

bool Log::open_locked() {
  if (!files::make_dirs(path_.parent_path())) return false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

void Log::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::error_code ec;
  std::filesystem::rename(path_, path_.string() + ".1", ec);
  open_locked();
}

void Log::write(const Entry& e) {
  if (queue_) {
    queue_->push(e.line());
    return;
  }
  write_direct(e.line());
}

void Log::write_lines(const std::vector<std::string>& lines) {
  std::unique_lock lock(mu_);
  std::string run;
  auto put = [&] {
    if (run.empty() || fd_ < 0) return;
    ssize_t n = ::write(fd_, run.data(), run.size());
    if (n > 0) size_ += n;
    if (n != static_cast<ssize_t>(run.size())) {
      ::close(fd_);
      fd_ = -1;
    }
    run.clear();
  };
  if (failed_.exchange(false) && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const std::string& text : lines) {
    if (fd_ < 0 && !open_locked()) return;
    const auto len = static_cast<int64_t>(text.size());
    int64_t at = size_ + static_cast<int64_t>(run.size());
    if (at > 0 && at + len > max_) {
      put();
      if (fd_ < 0) continue;
      rotate_locked();
      if (fd_ < 0) return;
    }
    run += text;
  }
  put();
}

void Log::write_direct(const std::string& text) {
  const auto len = static_cast<int64_t>(text.size());
  {
    std::shared_lock lock(mu_);
    if (fd_ >= 0 && !failed_.load()) {
      // Claim the room first: the file may not pass its limit between the check and the write.
      int64_t before = size_.load();
      while (!(before > 0 && before + len > max_)) {
        if (size_.compare_exchange_weak(before, before + len)) {
          // O_APPEND: each line goes to the end whole, whatever other threads write.
          if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(len)) failed_ = true;
          return;
        }
      }
    }
  }
  std::unique_lock lock(mu_);
  if (failed_.exchange(false) && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0 && !open_locked()) return;
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_) {
    rotate_locked();
    if (fd_ < 0) return;
  }
  ssize_t n = ::write(fd_, text.data(), text.size());
  if (n > 0) size_ += n;
  if (n != len) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Log::close() {
  if (queue_) queue_->close();
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return fail(errno_error("reqlog: close", "", errno));
  return {};
}

}  // namespace tolvo::reqlog
