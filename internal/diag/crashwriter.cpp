// The crash writer: when the process dies of a fatal signal or an uncaught exception, it writes
// the failure line and the failing thread's stack to "crash.out" (and standard error), in the
// grammar the next start parses. The signal path is async-signal-safe: a descriptor opened
// beforehand, no allocation, an alternate signal stack.
#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#if TOLVO_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <execinfo.h>
#endif

#include "internal/diag/internal.hpp"

namespace tolvo::diag {

namespace detail {

namespace {

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStack = 256 * 1024;
constexpr int kMaxPcs = 128;

std::atomic<int> g_fd{-1};
std::atomic<bool> g_raw_pcs{false};
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;
std::once_flag g_install;
thread_local std::exception_ptr t_recorded;

// Where crash text goes: standard error and, when set, the crash file.
using Sink = void (*)(void* ctx, const char* p, size_t n);

void fd_sink(void*, const char* p, size_t n) {
  auto put = [](int fd, const char* q, size_t m) {
    while (m > 0) {
      ssize_t w = ::write(fd, q, m);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      q += w;
      m -= size_t(w);
    }
  };
  put(2, p, n);
  int fd = g_fd.load();
  if (fd >= 0) put(fd, p, n);
}

void string_sink(void* ctx, const char* p, size_t n) { static_cast<std::string*>(ctx)->append(p, n); }

struct Out {
  Sink sink;
  void* ctx;
  void s(const char* t) {
    if (t) sink(ctx, t, strlen(t));
  }
  void num(unsigned long v, int base) {
    char buf[32];
    size_t i = sizeof buf;
    do {
      buf[--i] = "0123456789abcdef"[v % unsigned(base)];
      v /= unsigned(base);
    } while (v);
    sink(ctx, buf + i, sizeof buf - i);
  }
};

struct Pcs {
  uintptr_t pc[kMaxPcs];
  int n = 0;
};

// The program counters of the latest throws on this thread, newest at next - 1. A few are
// kept because code between the catch and the report (logging, say) may throw and catch
// again before the report asks.
constexpr int kSitePcs = 64;
constexpr unsigned kSites = 4;
struct ThrowSite {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int n = 0;
  uintptr_t pc[kSitePcs];
};
struct ThrowSites {
  ThrowSite site[kSites];
  unsigned next = 0;
};
thread_local ThrowSites t_throws;

#if TOLVO_HAVE_LIBBACKTRACE
backtrace_state* g_bt = nullptr;
std::once_flag g_bt_once;

void bt_error(void*, const char*, int) {}

int simple_cb(void* data, uintptr_t pc) {
  auto* p = static_cast<Pcs*>(data);
  if (p->n >= kMaxPcs) return 1;
  p->pc[p->n++] = pc;
  return 0;
}

struct PcInfo {
  const char* fn[8];
  const char* file[8];
  int line[8];
  int n = 0;
};

int pcinfo_cb(void* data, uintptr_t, const char* file, int line, const char* fn) {
  auto* p = static_cast<PcInfo*>(data);
  if (p->n >= 8) return 1;
  p->fn[p->n] = fn;
  p->file[p->n] = file;
  p->line[p->n] = line;
  p->n++;
  return 0;
}

void syminfo_cb(void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
  *static_cast<const char**>(data) = sym;
}
#endif

void write_frame(Out& o, const char* name, const char* file, int line) {
  if (!name || !*name) return;
  o.s(name);
  o.s("(...)\n");
  if (file && *file) {
    o.s("\t");
    o.s(file);
    o.s(":");
    o.num(unsigned(line), 10);
    o.s("\n");
  }
}

}  // namespace

// The symbolizer's state, made once; its first use also loads the unwinder, so that no crash
// has to load it.
void init_symbols() {
#if TOLVO_HAVE_LIBBACKTRACE
  std::call_once(g_bt_once, [] {
    g_bt = backtrace_create_state(nullptr, 1, bt_error, nullptr);
    if (g_bt) {
      Pcs pcs;
      backtrace_simple(g_bt, 0, simple_cb, bt_error, &pcs);
    }
  });
#else
  static std::once_flag once;
  std::call_once(once, [] {
    void* pcs[4];
    backtrace(pcs, 4);
  });
#endif
}

[[gnu::noinline]] void capture(Pcs& pcs) {
  pcs.n = 0;
#if TOLVO_HAVE_LIBBACKTRACE
  if (g_bt) backtrace_simple(g_bt, 0, simple_cb, bt_error, &pcs);
#else
  void* raw[kMaxPcs];
  int n = backtrace(raw, kMaxPcs);
  for (int i = 0; i < n; ++i) pcs.pc[pcs.n++] = reinterpret_cast<uintptr_t>(raw[i]);
#endif
}

// Writes a thread's section: its header and its frames, innermost first.
[[gnu::noinline]] void write_pcs(Out& o, const Pcs& pcs) {
  o.s("thread ");
  o.num(static_cast<unsigned long>(syscall(SYS_gettid)), 10);
  o.s(" [running]:\n");
  for (int i = 0; i < pcs.n; ++i) {
    if (g_raw_pcs.load()) {
      o.s("pc 0x");
      o.num(pcs.pc[i], 16);
      o.s("\n");
    }
#if TOLVO_HAVE_LIBBACKTRACE
    if (!g_bt) break;
    PcInfo info;
    backtrace_pcinfo(g_bt, pcs.pc[i], pcinfo_cb, bt_error, &info);
    const char* sym = nullptr;
    backtrace_syminfo(g_bt, pcs.pc[i], syminfo_cb, bt_error, &sym);
    if (info.n == 0) {
      write_frame(o, sym, nullptr, 0);
      continue;
    }
    for (int k = 0; k < info.n; ++k) {
      const char* name = info.fn[k];
      // The symbol table names the outermost function fully where the debug information
      // has only its short name.
      if (k == info.n - 1 && sym && (!name || strncmp(name, "_Z", 2) != 0) && strncmp(sym, "_Z", 2) == 0)
        name = sym;
      if (!name) name = sym;
      write_frame(o, name, info.file[k], info.line[k]);
    }
#else
    Dl_info dl;
    if (dladdr(reinterpret_cast<void*>(pcs.pc[i]), &dl) && dl.dli_sname) write_frame(o, dl.dli_sname, nullptr, 0);
#endif
  }
  o.s("\n");
}

[[gnu::noinline]] void write_stack(Out& o) {
  Pcs pcs;
  capture(pcs);
  write_pcs(o, pcs);
}

// The thrown object an exception_ptr refers to (libstdc++ keeps exactly that pointer).
const void* thrown_object(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* p;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

// Where this thread threw e, newest first; null when it did not (or it fell out of the ring).
const ThrowSite* site_of(const std::exception_ptr& e) {
  if (!e || !e.__cxa_exception_type()) return nullptr;
  const void* obj = thrown_object(e);
  for (unsigned k = 1; k <= kSites; ++k) {
    const ThrowSite& s = t_throws.site[(t_throws.next - k) % kSites];
    // The type is compared too: a later exception may reuse a freed one's address.
    if (s.object == obj && s.type && *s.type == *e.__cxa_exception_type()) return &s;
  }
  return nullptr;
}

// The stack where e was thrown when this thread saw that throw, else the current stack.
[[gnu::noinline]] void write_stack_of(Out& o, const std::exception_ptr& e) {
  if (const ThrowSite* s = site_of(e)) {
    Pcs pcs;
    pcs.n = s->n;
    std::memcpy(pcs.pc, s->pc, sizeof(uintptr_t) * size_t(s->n));
    write_pcs(o, pcs);
  } else {
    write_stack(o);
  }
}

namespace {

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation violation";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    default: return "unexpected signal";
  }
}

const char* signal_word(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "SIGUNKNOWN";
  }
}

void on_signal(int sig, siginfo_t* si, void* uc) {
  int saved = errno;
  if (g_writing.test_and_set()) {
    // Another thread is already writing the crash; it ends the process.
    for (;;) pause();
  }
  Out o{fd_sink, nullptr};
  o.s("fatal error: ");
  o.s(signal_text(sig));
  o.s("\n[signal ");
  o.s(signal_word(sig));
  o.s(": ");
  o.s(signal_text(sig));
  o.s(" code=0x");
  o.num(unsigned(si ? si->si_code : 0), 16);
  o.s(" addr=0x");
  o.num(reinterpret_cast<unsigned long>(si ? si->si_addr : nullptr), 16);
  o.s("]\n");
  if (g_raw_pcs.load()) {
    o.s("[at 0x");
    o.num(interrupted_pc(uc), 16);
    o.s("]\n");
  }
  o.s("\n");
  write_stack(o);
  // Die of the signal itself: with the default action back, it strikes again once this
  // handler returns (at once for a fault, as soon as it is unblocked for a raised one).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (!si || si->si_code <= 0) raise(sig);  // sent by kill(), raise() or abort()
  errno = saved;
}

// An exception's text without blank lines, so that a crash output's message stays whole.
std::string one_block(std::string_view text) {
  std::string out;
  for (size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool blank = l.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
    if (!blank) {
      if (!out.empty()) out += '\n';
      out.append(l);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

[[noreturn]] void on_terminate() {
  if (g_writing.test_and_set()) {
    for (;;) pause();
  }
  std::string head;
  if (auto e = std::current_exception()) {
    std::string text = one_block(exception_text(e));
    if (text.empty()) text = "(" + exception_type(e) + ")";
    auto nl = text.find('\n');
    std::string first = text.substr(0, nl), rest = nl == std::string::npos ? "" : text.substr(nl);
    // A failure the guard already recorded is marked, so the next start does not report it twice.
    bool recovered = t_recorded && t_recorded == e;
    head = "panic: " + first + (recovered ? " [recovered]" : "") + rest + "\n\n";
  } else {
    head = "fatal error: terminate called without an active exception\n\n";
  }
  Out o{fd_sink, nullptr};
  o.s(head.c_str());
  write_stack_of(o, std::current_exception());
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  std::abort();
}

void install() {
  init_symbols();
  ensure_alt_stack();
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second fatal signal while writing ends the process at once.
  for (int s : kFatal) sigaddset(&sa.sa_mask, s);
  for (int s : kFatal) sigaction(s, &sa, nullptr);
  std::set_terminate(on_terminate);
}

// The thread's alternate signal stack for the crash handler. One already set up that is big
// enough (a sanitizer's runtime makes one per thread) is kept; one this replaces is put back
// when the thread ends, so its owner can release it.
struct AltStack {
  void* mem = nullptr;
  stack_t prev{};
  AltStack() {
    if (sigaltstack(nullptr, &prev) != 0) return;
    if (!(prev.ss_flags & SS_DISABLE) && prev.ss_size >= kAltStack) return;
    mem = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      mem = nullptr;
      return;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStack;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, kAltStack);
      mem = nullptr;
    }
  }
  ~AltStack() {
    if (!mem) return;
    stack_t back = prev;
    if (back.ss_flags & SS_DISABLE) back = stack_t{.ss_sp = nullptr, .ss_flags = SS_DISABLE, .ss_size = 0};
    else back.ss_flags = 0;
    sigaltstack(&back, nullptr);
    munmap(mem, kAltStack);
  }
};

}  // namespace

void ensure_alt_stack() {
  // Only a thread whose own stack overflowed needs one, but any guarded thread can.
  thread_local AltStack stack;
  (void)stack;
}

void crash_output(int fd) {
  std::call_once(g_install, install);
  arm_throw_hook();
  g_fd.store(fd);
}

void crash_output_release(int fd) { g_fd.compare_exchange_strong(fd, -1); }

void mark_recorded(const std::exception_ptr& v) { t_recorded = v; }

std::string exception_type(const std::exception_ptr& v) {
  if (!v) return {};
  const std::type_info* t = v.__cxa_exception_type();
  if (!t) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : t->name();
  std::free(d);
  return name;
}

std::string exception_text(const std::exception_ptr& v) {
  if (!v) return {};
  try {
    std::rethrow_exception(v);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s ? s : "";
  } catch (const std::string& s) {
    return s;
  } catch (const std::string_view& s) {
    return std::string(s);
  } catch (...) {
  }
  return "(" + exception_type(v) + ")";
}

}  // namespace detail

std::string stack_text() {
  detail::init_symbols();
  std::string out;
  detail::Out o{detail::string_sink, &out};
  detail::write_stack(o);
  return out;
}

namespace detail {

#if TOLVO_HAVE_LIBBACKTRACE
namespace {
struct SiteFill {
  ThrowSite* site;
};
int site_cb(void* data, uintptr_t pc) {
  auto* s = static_cast<SiteFill*>(data)->site;
  if (s->n >= kSitePcs) return 1;
  s->pc[s->n++] = pc;
  return 0;
}
}  // namespace
#endif

[[gnu::noinline]] void note_throw(const void* object, const void* type) noexcept {
  ThrowSite& s = t_throws.site[t_throws.next % kSites];
  s.object = nullptr;  // a half-written entry never matches
  s.n = 0;
#if TOLVO_HAVE_LIBBACKTRACE
  if (!g_bt) return;
  SiteFill fill{&s};
  backtrace_simple(g_bt, 0, site_cb, bt_error, &fill);
#else
  void* raw[kSitePcs];
  int n = backtrace(raw, kSitePcs);
  for (int i = 0; i < n; ++i) s.pc[i] = reinterpret_cast<uintptr_t>(raw[i]);
  s.n = n;
#endif
  s.type = static_cast<const std::type_info*>(type);
  s.object = object;
  ++t_throws.next;
}

std::string throw_stack_text(const std::exception_ptr& v) {
  init_symbols();
  std::string out;
  Out o{string_sink, &out};
  write_stack_of(o, v);
  return out;
}

}  // namespace detail

uintptr_t interrupted_pc(void* uc) {
  if (!uc) return 0;
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return uintptr_t(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uintptr_t(ctx->uc_mcontext.pc);
#else
  (void)ctx;
  return 0;
#endif
}

void write_crashes_to(int fd, bool raw_pcs) {
  detail::g_raw_pcs.store(raw_pcs);
  detail::crash_output(fd);
}

}  // namespace tolvo::diag
