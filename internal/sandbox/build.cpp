#include "internal/sandbox/build.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/confdir/confdir.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::sandbox {

namespace {

constexpr size_t kTailLines = 6;
constexpr size_t kTailBytes = 300;
constexpr size_t kLineMost = size_t(1) << 20;
constexpr size_t kNoteMost = 160;
constexpr std::string_view kWantFile = "sandbox-image.json";

// Splits the merged output into lines for line, keeping the last few. A line past 1 MiB ends
// the splitting; the rest is read and dropped so the program never blocks on a full pipe.
class LineReader {
 public:
  explicit LineReader(const LineFn& line) : line_(line) {}

  void feed(std::string_view bytes) {
    if (discarding_) return;
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
    if (pending_.size() > kLineMost) {
      discarding_ = true;
      pending_.clear();
    }
  }
  void finish() {
    if (!discarding_ && !pending_.empty()) emit(pending_);
    pending_.clear();
  }
  std::string tail() const {
    std::string joined;
    for (const auto& l : tail_) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
    return joined;
  }

 private:
  void emit(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (line_) line_(l);
    tail_.emplace_back(l);
    if (tail_.size() > kTailLines) tail_.pop_front();
  }
  const LineFn& line_;
  std::string pending_;
  bool discarding_ = false;
  std::deque<std::string> tail_;
};

}  // namespace

StreamRun stream_run = stream_run_default;
std::function<std::chrono::milliseconds(int)> retry_wait = [](int n) {
  return std::chrono::milliseconds(std::chrono::seconds(int64_t(1) << n));
};

std::string tail_text(std::string_view text) {
  text = str::trim(text);
  if (text.size() <= kTailBytes) return std::string(text);
  text = text.substr(text.size() - kTailBytes);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  return std::string(str::trim(text.substr(nl + 1)));
}

::tolvo::Status stream_run_default(const Context& ctx, const std::vector<std::string>& argv, const LineFn& line) {
  if (argv.empty()) return fail("sandbox: no command");
  proc::Spec spec;
  spec.argv = argv;
  spec.in = proc::Stdio::Null;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::ToOut;
  spec.own_group = true;
  auto child = proc::Child::start(spec);
  if (!child) return fail(child.error());
  int fd = child->stdout_fd();
  LineReader lines(line);
  std::atomic<bool> exited{false};
  std::thread reader([&] {
    std::string buf(64 << 10, '\0');
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Once the program has ended only what is already written is read: a left-over process
      // holding the pipe open does not hold up the result.
      int r = ::poll(&p, 1, exited.load() ? 0 : 200);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (exited.load()) break;
        continue;
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buf.data(), size_t(n)));
    }
    lines.finish();
  });
  auto exit = child->wait(ctx);
  exited = true;
  reader.join();
  if (exit && exit->ok()) return {};
  std::string text = tail_text(lines.tail());
  if (!text.empty()) return fail(text);
  if (!exit) return fail(exit.error());
  return fail(proc::exit_text(*exit));
}

Result<std::string> build_context(std::span<const TreeFile> fsys, const std::vector<std::string>& names) {
  std::string tmpl = temp_root() + "/tolvo-sandbox-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("sandbox: build context", "", errno));
  std::string dir = tmpl;
  auto undo = [&](Error e) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return fail(std::move(e));
  };
  for (const auto& name : names) {
    const TreeFile* file = nullptr;
    for (const auto& f : fsys) {
      if (f.path == name) file = &f;
    }
    if (file == nullptr) return undo(Error(fmt::format("sandbox: {} is not in the image files", name)));
    std::string rel = name.starts_with("base/") ? name.substr(5) : name;
    if (rel.empty() || rel.starts_with('/') || rel.find("..") != std::string::npos) {
      return undo(Error(fmt::format("sandbox: bad image file name {}", name)));
    }
    mode_t mode = rel.starts_with("tolvo-") ? 0755 : 0644;
    std::filesystem::path path = std::filesystem::path(dir) / rel;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return undo(Error(fmt::format("sandbox: build context: {}", ec.message())));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return undo(errno_error("sandbox: build context", "", errno));
    std::string_view body = file->body;
    bool ok = true;
    while (!body.empty()) {
      ssize_t n = ::write(fd, body.data(), body.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      body.remove_prefix(size_t(n));
    }
    int err = errno;
    ::fchmod(fd, mode);  // past the umask
    ::close(fd);
    if (!ok) return undo(errno_error("sandbox: build context", "", err));
  }
  return dir;
}

std::string clip_note(std::string_view text) {
  if (text.size() <= kNoteMost) return std::string(text);
  return std::string(text.substr(0, kNoteMost)) + "…";
}

bool read_want(const std::string& dir, log::Logger& log) {
  if (dir.empty()) return false;
  bool want = false;
  files::open_stored(std::filesystem::path(dir) / kWantFile, log, "sandbox", [&](const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    auto it = j.find("want");
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    want = it->get<bool>();
    return true;
  });
  return want;
}

void write_want(const std::string& dir, bool on, log::Logger& log) {
  if (dir.empty() || read_want(dir, log) == on) return;
  std::ignore = files::write_atomic_fixed_tmp(std::filesystem::path(dir) / kWantFile,
                                              on ? R"({"want":true})" : R"({"want":false})");
}

std::string temp_root() {
  std::string t = confdir::getenv("TMPDIR");
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t.empty() ? "/tmp" : t;
}

Result<std::string> private_temp_folder(std::string_view name) {
  auto ours = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
  };
  std::string path = temp_root() + "/" + std::string(name);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("sandbox: folder", path, errno));
  if (ours(path)) return path;
  // The one made in place of it earlier in this run, while it is still ours.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(path); it != made.end() && ours(it->second)) return it->second;
  std::string tmpl = path + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("sandbox: folder", path, errno));
  made[path] = tmpl;
  return tmpl;
}

}  // namespace tolvo::sandbox
