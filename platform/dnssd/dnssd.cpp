#include "platform/dnssd/dnssd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <list>

#include <fmt/format.h>

#include "lib/proc/proc.hpp"

namespace tolvo::dnssd {

namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 2s;
// How often the children are looked at where the system has no process descriptors.
constexpr int kLookMs = 200;

// The descriptors the wait sleeps on: the context's end and each child's exit.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

Error exit_error(const std::string& name, const proc::Exit& e) {
  if (e.signal != 0) return Error(fmt::format("dnssd: {} ended by signal {}", name, e.signal));
  return Error(fmt::format("dnssd: {} exited with status {}", name, e.code));
}

}  // namespace

std::vector<std::string> dns_sd_args(const Service& s) {
  std::vector<std::string> a = {"dns-sd", "-P", s.instance, s.type, s.domain, std::to_string(s.port), s.host, s.addr};
  a.insert(a.end(), s.txt.begin(), s.txt.end());
  return a;
}

std::vector<std::string> avahi_address_args(const Service& s) { return {"avahi-publish", "-a", "-R", s.host, s.addr}; }

std::vector<std::string> avahi_service_args(const Service& s) {
  std::vector<std::string> a = {"avahi-publish", "-s", "-H", s.host, s.instance, s.type, std::to_string(s.port)};
  a.insert(a.end(), s.txt.begin(), s.txt.end());
  return a;
}

Status publish(const Context& ctx, const Service& s, const std::vector<std::string>& env) {
  std::vector<std::vector<std::string>> argvs;
  if (proc::look_path("dns-sd")) {
    argvs.push_back(dns_sd_args(s));
  } else {
    argvs.push_back(avahi_address_args(s));
    argvs.push_back(avahi_service_args(s));
  }
  std::list<proc::Child> kids;
  std::vector<std::string> names;
  for (auto& argv : argvs) {
    names.push_back(argv.front());
    proc::Spec spec{.argv = std::move(argv), .env = env, .inherit_env = false, .out = proc::Stdio::Null,
                    .err = proc::Stdio::Null, .own_group = true};
    kids.push_back(TRY_WRAP(proc::Child::start(spec), "dnssd"));  // on failure the ones started die with kids
  }
  // An idle publication sleeps in poll until the context ends or a child exits.
  Fds w;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w.fds.push_back(wake);
  bool every_child = true;
  for (auto& k : kids) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, k.pid(), 0));
    every_child = every_child && pidfd >= 0;
    w.fds.push_back(pidfd);
  }
  auto on_done = ctx.on_done([wake] {
    uint64_t one = 1;
    if (wake >= 0) std::ignore = ::write(wake, &one, sizeof one);
  });
  std::optional<Status> result;
  while (!result) {
    size_t i = 0;
    for (auto& k : kids) {
      auto e = k.wait_for(0ms);
      if (!e) {
        result = fail_wrap("dnssd", e.error());
      } else if (*e) {
        result = (*e)->ok() ? Status{} : Status(fail(exit_error(names[i], **e)));
      }
      if (result) break;
      ++i;
    }
    if (result) break;
    if (ctx.done()) {
      result = fail_wrap("dnssd", ctx.err().value_or(ErrCanceled));
      break;
    }
    std::vector<pollfd> pfd;
    for (int fd : w.fds) pfd.push_back({fd, POLLIN, 0});
    std::ignore = ::poll(pfd.data(), pfd.size(), wake >= 0 && every_child ? -1 : kLookMs);  // woken or timed out
  }
  // Every child is reaped here; how a killed one ended says nothing more than result does.
  for (auto& k : kids) std::ignore = k.terminate(kGrace);
  return *result;
}

}  // namespace tolvo::dnssd
