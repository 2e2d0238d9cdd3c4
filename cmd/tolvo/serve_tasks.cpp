#include "cmd/tolvo/serve_tasks.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <cstdint>
#include <filesystem>

#include "internal/diag/diag.hpp"
#include "lib/base/errno.hpp"

namespace tolvo::cli {

namespace {

sigset_t set_of(const std::vector<int>& signals) {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : signals) sigaddset(&s, sig);
  return s;
}

}  // namespace

EndSignals::EndSignals(const std::vector<int>& signals) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t s = set_of(signals);
  restore_ = ::pthread_sigmask(SIG_BLOCK, &s, &old_) == 0;
}

EndSignals::~EndSignals() {
  if (restore_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<std::unique_ptr<SignalWatch>> SignalWatch::start(Context service, const std::vector<int>& signals) {
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  sigset_t s = set_of(signals);
  w->sfd_ = ::signalfd(-1, &s, SFD_CLOEXEC);
  if (w->sfd_ < 0) return fail(errno_error("serve: signals", "", errno));
  w->wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->wake_ < 0) return fail(errno_error("serve: signals", "", errno));
  int sfd = w->sfd_, wake = w->wake_;
  w->thread_.start("signal-watch", [sfd, wake, service] {
    for (;;) {
      pollfd p[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) service.cancel();
      }
    }
  });
  return w;
}

void SignalWatch::stop() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    std::ignore = ::write(wake_, &one, sizeof one);  // adding 1 to an eventfd fails only on overflow
  }
  thread_.join();
  if (sfd_ >= 0) ::close(sfd_);
  if (wake_ >= 0) ::close(wake_);
  sfd_ = wake_ = -1;
}

SignalWatch::~SignalWatch() { stop(); }

void ServeEnd::put(std::optional<Error> err) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    err_ = std::move(err);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ServeEnd::wait(const Context& ctx) {
  auto wake = ctx.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || ctx.done(); });
  return closed_;
}

std::optional<Error> ServeEnd::error() const {
  std::lock_guard l(mu_);
  return err_;
}

void run_guarded(const std::string&, const std::function<void()>& task) { diag::guard(task); }

void every(const Context& ctx, std::chrono::milliseconds period, const std::function<void()>& fn) {
  while (!ctx.wait_for(period)) fn();
}

AccountWatch::AccountWatch(const std::string& dir, log::Logger& log)
    : file_((std::filesystem::path(dir) / "account.json").string()), log_(log) {}

void AccountWatch::pass(bool present, Clock::time_point now) {
  if (!present) {
    if (!had_ || *had_ || !told_ || now - *told_ >= kRepeat) {
      log_.error("host: no account, so the relay cannot be joined yet",
                 {{"file", file_},
                  {"fix", "add this computer from the Mac's companion, or copy account.json from the Mac's tolvo folder"}});
      told_ = now;
    }
  } else if (had_ && !*had_) {
    log_.info("host: account found, joining the relay");
  }
  had_ = present;
}

void watch_account(const Context& ctx, const std::string& dir, log::Logger& log, std::chrono::milliseconds period,
                   const std::function<bool()>& present) {
  AccountWatch w(dir, log);
  do {
    w.pass(present(), AccountWatch::Clock::now());
  } while (!ctx.wait_for(period));
}

std::vector<Grant> grants_of(const std::vector<pair::Device>& devices) {
  std::vector<Grant> out;
  for (const pair::Device& d : devices) {
    if (d.e2e.empty() || d.trusted) continue;
    Grant g{.e2e = d.e2e, .role = d.role};
    if (d.guest) g.ends = timefmt::wide(d.guest->ends);
    out.push_back(std::move(g));
  }
  return out;
}

std::function<std::vector<Grant>()> discovery_grants(std::shared_ptr<pair::Keeper> keeper, bool host) {
  if (host) return {};
  return [keeper] {
    keeper->reload();
    return grants_of(keeper->device_store().list());
  };
}

}  // namespace tolvo::cli
