#include "internal/reqlog/reqlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "lib/files/files.hpp"

namespace tolvo::reqlog {

namespace {

std::string utc_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Length of the UTF-8 sequence that starts s[i], or 0 when it is not a valid one.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string word(std::string_view text) {
  if (text.empty()) return "-";
  if (text.size() > 120) text = text.substr(0, 120);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 33 && c <= 126) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    size_t n = utf8_len(text, i);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string Entry::line() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return fmt::format("{} {} {} {} code={} device={} via={} ms={}\n", utc_millis(at), word(method), word(route),
                     status, word(code), word(device), word(via), ms);
}

std::shared_ptr<Log> Log::open(const std::filesystem::path& folder) {
  return std::make_shared<Log>(folder / "requests.log", MaxBytes);
}

Log::Log(std::filesystem::path path, int64_t max) : path_(std::move(path)), max_(max) {}

Log::~Log() {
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
  std::string text = e.line();
  std::lock_guard lock(mu_);
  if (fd_ < 0 && !open_locked()) return;
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_) {
    rotate_locked();
    if (fd_ < 0) return;
  }
  ssize_t n = ::write(fd_, text.data(), text.size());
  if (n > 0) size_ += n;
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Log::close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return failf("reqlog: close: {}", std::strerror(errno));
  return {};
}

}  // namespace tolvo::reqlog
