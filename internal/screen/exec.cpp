// The helper as a child process: command lines on its input, frames on its output.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <sys/wait.h>
#include <unistd.h>

#include "internal/screen/screen.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/tasks.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::screen {

namespace {

class ExecHelper : public Helper {
 public:
  explicit ExecHelper(proc::Child child) : child_(std::move(child)) {
    auto fds = child_.release_pipes();
    in_ = fds[0];
    out_ = fds[1];
    reader_ = std::make_unique<FdReader>(out_);
    pid_ = child_.pid();
    waiter_.start("screen-helper-wait", [this] { wait(); });
  }
  ~ExecHelper() override {
    std::ignore = close();
    waiter_.join();
    if (out_ >= 0) ::close(out_);
  }

  Status close() override {
    if (closed_.exchange(true)) return {};
    // A helper that stopped reading its input holds a send in its write: it is killed rather
    // than waited for.
    {
      std::unique_lock w(write_mu_);
      if (!write_cv_.wait_for(w, std::chrono::seconds(1), [&] { return !writing_; })) {
        w.unlock();
        kill_if_running();
        w.lock();
        write_cv_.wait(w, [&] { return !writing_; });
      }
      ::close(in_);  // a helper ends when its input ends
      in_ = -1;
    }
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(1), [&] { return exited_; })) {
      // The waiter reaps only after exited_ is set, so the id is still this child's.
      ::kill(pid_, SIGKILL);
    }
    cv_.wait(lk, [&] { return done_; });
    return {};
  }

  ByteReader& frames() override { return *reader_; }

  Status send(std::string_view line) override {
    int fd;
    {
      std::unique_lock w(write_mu_);
      write_cv_.wait(w, [&] { return !writing_; });
      if (closed_.load()) return fail(ErrStopped);
      writing_ = true;
      fd = in_;
    }
    std::string l(line);
    l.push_back('\n');
    Status st = write_line(fd, l);
    {
      std::lock_guard w(write_mu_);
      writing_ = false;
    }
    write_cv_.notify_all();
    return st;
  }

 private:
  static Status write_line(int fd, const std::string& l) {
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = proc::write_no_sigpipe(fd, l.data() + off, l.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error("screen: write", "", errno));
      }
      off += size_t(n);
    }
    return {};
  }

  void wait() {
    // Waits without reaping, so that close() may still signal the id safely.
    siginfo_t si{};
    while (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(mu_);
      exited_ = true;
    }
    std::ignore = child_.wait();
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  proc::Child child_;
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<FdReader> reader_;
  void kill_if_running() {
    std::lock_guard lk(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }

  // One send writes at a time, keeping lines whole and in order. The write itself runs outside
  // the lock, so that close() can wait a bounded time for a stuck one and then kill the helper
  // (a timed mutex would do it too, but ThreadSanitizer does not see its timed lock).
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;  // [write_mu_]
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;  // [mu_]
  bool done_ = false;    // [mu_]
  TaskGroup waiter_;     // last: its task uses the fields above
};

}  // namespace

Start command(std::function<std::vector<std::string>(const std::string& display)> argv) {
  return [argv = std::move(argv)](const Context&, const std::string& display) -> Result<std::shared_ptr<Helper>> {
    proc::Spec spec;
    spec.argv = argv(display);
    spec.in = proc::Stdio::Pipe;
    spec.out = proc::Stdio::Pipe;
    spec.err = proc::Stdio::Null;
    auto child = TRY(proc::Child::start(spec));
    return std::shared_ptr<Helper>(std::make_shared<ExecHelper>(std::move(child)));
  };
}

}  // namespace tolvo::screen
