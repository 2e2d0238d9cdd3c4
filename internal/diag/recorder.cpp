// The recorder: the one diagnostics object of a running bridge. It owns the queue, keeps the
// crash writer pointed at "crash.out", turns what an earlier run left there into a report, and
// records what the guard catches and the agents that fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "lib/base/errno.hpp"
#include "internal/diag/internal.hpp"
#include "internal/diag/recorder.hpp"
#include "lib/base/time.hpp"

namespace tolvo::diag {

namespace {

constexpr size_t kMaxCrash = 262144;

std::atomic<std::shared_ptr<Recorder>> g_current;

int64_t now_ms() { return timefmt::unix_millis(std::chrono::system_clock::now()); }

}  // namespace

Recorder::Recorder(std::shared_ptr<Queue> queue, Info info, std::function<int64_t()> now)
    : queue_(std::move(queue)), info_(std::move(info)), now_(now ? std::move(now) : now_ms) {}

Recorder::~Recorder() {
  if (crash_fd_ >= 0) {
    detail::crash_output_release(crash_fd_);
    ::close(crash_fd_);
  }
}

void Recorder::panic(const std::exception_ptr& v, std::string_view stack) {
  std::ignore = queue_->add(from_panic(v, stack, info_, now_()));
}

void Recorder::panic_text(std::string_view text, std::string_view stack) {
  std::ignore = queue_->add(from_panic_text(text, stack, info_, now_()));
}

void Recorder::agent(std::string_view name, const std::optional<AgentEnd>& end, std::string_view stderr_tail) {
  if (!end) return;
  std::ignore = queue_->add(agent_report(name, *end, stderr_tail, info_, now_()));
}

void Recorder::collect(const fs::path& crash_path) {
  std::ifstream in(crash_path, std::ios::binary);
  if (!in) return;
  std::string text(kMaxCrash, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  if (in.bad()) return;
  text.resize(size_t(in.gcount()));
  if (text.empty()) return;
  int64_t at = now_();
  struct stat st{};
  if (::stat(crash_path.c_str(), &st) == 0)
    at = int64_t(st.st_mtim.tv_sec) * 1000 + int64_t(st.st_mtim.tv_nsec) / 1000000;
  if (auto r = parse_crash(text, info_, at)) std::ignore = queue_->add(std::move(*r));
  std::error_code ec;
  fs::remove(crash_path, ec);
}

void Recorder::close() {
  std::lock_guard lk(mu_);
  if (crash_fd_ < 0) return;
  detail::crash_output_release(crash_fd_);
  ::close(crash_fd_);
  crash_fd_ = -1;
  std::error_code ec;
  auto size = fs::file_size(crash_path_, ec);
  if (!ec && size == 0) fs::remove(crash_path_, ec);
  auto cur = g_current.load();
  if (cur.get() == this) g_current.compare_exchange_strong(cur, nullptr);
}

Result<std::shared_ptr<Recorder>> start(const fs::path& dir, std::string_view version) {
  fs::path folder = dir / "diagnostics";
  auto queue = Queue::open(folder);
  auto rec = std::make_shared<Recorder>(queue, describe(version), nullptr);
  TRY_STATUS(queue->ensure());
  fs::path crash = folder / "crash.out";
  rec->collect(crash);
  int fd = ::open(crash.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("diag: open", crash.string(), errno));
  ::fchmod(fd, 0600);
  detail::crash_output(fd);
  rec->crash_fd_ = fd;
  rec->crash_path_ = crash;
  g_current.store(rec);
  return rec;
}

std::shared_ptr<Recorder> current() { return g_current.load(); }

#if TOLVO_TEST_HOOKS
namespace {

// Unchecked by the undefined-behaviour sanitizer, which would end the process before the fault.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void crash_by_fault() {
  // The address comes from memory the compiler cannot see through, so the store really faults.
  static volatile uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void crash_by_throw() { throw std::runtime_error("test crash: thrown on request"); }

}  // namespace
#endif

void test_crash_hook([[maybe_unused]] std::string_view how) {
#if TOLVO_TEST_HOOKS
  if (how == "segv") crash_by_fault();
  if (how == "throw") crash_by_throw();
  asm volatile("" ::: "memory");  // keeps this frame on the stack: the calls are not tail calls
#endif
}

}  // namespace tolvo::diag
