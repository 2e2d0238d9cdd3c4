// Panic and crash parsing: stack texts and crash output into reports of kind "panic" or "fatal".
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "internal/diag/internal.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::diag {

namespace detail {
namespace {

constexpr size_t kMaxFrames = 64;

std::string_view chomp_cr(std::string_view l) {
  while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// "thread 7 [running]:" (and the other runtime's "goroutine 1 [running]:").
bool thread_header(std::string_view l) {
  static const RE2 re(R"(^(?:thread|goroutine) \d+ \[)");
  return RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re);
}

bool signal_line(std::string_view l, std::string* name) {
  static const RE2 re(R"(^\[signal (SIG[A-Z0-9]+))");
  return RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re, name);
}

// "\t/path/file.cpp:42 +0x1d": white space, a path ending in a source extension, ':' and digits.
bool position_line(std::string_view l, std::string* path, std::string* line) {
  static const RE2 re(R"(^\s+(\S*\.(?:go|s|S|c|cc|cpp|cxx|h|hh|hpp|hxx|tcc|inl)):(\d+))");
  return RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re, path, line);
}

std::string base_name(std::string p) {
  for (auto& c : p)
    if (c == '\\') c = '/';
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Drops a final parameter list and the qualifiers after it: "ns::f(int) const" -> "ns::f".
std::string strip_params(std::string s) {
  for (;;) {
    auto clone = s.rfind(" [clone ");
    if (clone == std::string::npos || s.back() != ']') break;
    s.resize(clone);
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.size() > q.size() && s.ends_with(q)) {
        s.resize(s.size() - q.size());
        again = true;
      }
    }
  }
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      else if (s[i] == '(' && --depth == 0) {
        if (i > 0) s.resize(i);
        break;
      }
    }
  }
  // A template function's return type comes first ("void ns::f<int>"): drop it.
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    else if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
    else if (c == ' ' && depth == 0) {
      if (std::string_view(s).substr(0, i).ends_with("operator")) continue;
      return s.substr(i + 1);
    }
  }
  return s;
}

}  // namespace

std::string frame_name(std::string_view sym) {
  if (!sym.starts_with("_Z")) return std::string(sym);
  std::string m(sym);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(m.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !d) return m;
  return strip_params(d.get());
}

std::string first_line(std::string_view s) {
  s = str::trim(s);
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  return std::string(s);
}

std::string func_name(std::string_view line) {
  line = str::trim(line);
  if (line.ends_with(")")) {
    auto p = line.rfind('(');
    if (p != std::string_view::npos && p > 0) line = line.substr(0, p);
  }
  if (line.empty() || line.find(' ') != std::string_view::npos || line.find('\t') != std::string_view::npos)
    return {};
  return std::string(cut(line, 200));
}

bool skip_frame(std::string_view fn) {
  if (fn == "panic") return true;
  for (std::string_view p : {"runtime.", "runtime/debug.", "internal/runtime/"})
    if (fn.starts_with(p)) return true;
  if (fn == "tolvo.mobile/internal/diag.Guard" || fn.starts_with("tolvo.mobile/internal/diag.(*Recorder)."))
    return true;
  // This program's own crash machinery: the guard, the recorder, the stack capture.
  for (std::string_view p : {"tolvo::diag::guard", "tolvo::diag::record_panic", "tolvo::diag::Recorder::",
                             "tolvo::diag::stack_text", "tolvo::cli::guarded_handler", "tolvo::diag::detail::"})
    if (fn.starts_with(p)) return true;
  // The C++ runtime and the C library around a throw, a terminate or a signal, and the start
  // of the process and of its threads.
  for (std::string_view p : {"__cxxabiv1::", "__cxa_", "_Unwind_", "__gxx_personality", "__pthread_kill", "__GI_",
                             "__libc_start", "backtrace_", "std::", "__gnu_cxx::"})
    if (fn.starts_with(p)) return true;
  // C functions by their exact names: a program function may well begin with "abort".
  for (std::string_view n : {"raise", "abort", "gsignal", "pthread_kill", "__restore_rt", "_start", "start_thread",
                             "clone", "clone3", "execute_native_thread_routine"})
    if (fn == n) return true;
  return false;
}

std::vector<Frame> stack_frames(std::string_view stack) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= stack.size();) {
    auto nl = stack.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(chomp_cr(stack.substr(start)));
      break;
    }
    lines.push_back(chomp_cr(stack.substr(start, nl - start)));
    start = nl + 1;
  }
  std::vector<Frame> frames;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (thread_header(l)) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (str::trim(l).empty()) {
      if (!frames.empty()) break;
      continue;
    }
    if (l.starts_with("\t") || l.starts_with("created by ") || l.starts_with("...")) continue;
    std::string name = func_name(l);
    std::string file;
    std::string path, num;
    if (i + 1 < lines.size() && position_line(lines[i + 1], &path, &num)) {
      file = base_name(path) + ":" + num;
      ++i;
    }
    if (name.empty()) continue;
    name = std::string(cut(frame_name(name), 200));
    if (name.empty() || skip_frame(name)) continue;
    frames.push_back(Frame{.binary = {}, .name = std::move(name), .offset = 0, .file = std::move(file)});
    if (frames.size() >= kMaxFrames) break;
  }
  return frames;
}

int signal_number(std::string_view name) {
  static const std::pair<std::string_view, int> table[] = {{"SIGABRT", 6}, {"SIGFPE", 8},   {"SIGILL", 4},
                                                          {"SIGKILL", 9}, {"SIGSEGV", 11}, {"SIGTERM", 15},
                                                          {"SIGTRAP", 5}};
  for (auto& [n, v] : table)
    if (n == name) return v;
  return 0;
}

std::string signal_name(int n) {
  static const std::pair<std::string_view, int> table[] = {{"SIGABRT", 6}, {"SIGFPE", 8},   {"SIGILL", 4},
                                                          {"SIGKILL", 9}, {"SIGSEGV", 11}, {"SIGTERM", 15},
                                                          {"SIGTRAP", 5}};
  for (auto& [name, v] : table)
    if (v == n) return std::string(name);
  return "signal " + std::to_string(n);
}

}  // namespace detail

using namespace detail;

namespace {

bool plain_text(std::string_view type) {
  return type == "std::runtime_error" || type == "std::exception" || type == "char const*" || type == "char*" ||
         type == "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >" ||
         type == "std::string" || type == "std::basic_string_view<char, std::char_traits<char> >";
}

// std::throw_with_nested throws a std::_Nested_exception<T>: for naming it is the T it wraps.
std::string shown_type(std::string type) {
  constexpr std::string_view wrap = "std::_Nested_exception<";
  if (type.starts_with(wrap) && type.ends_with(">")) {
    type = type.substr(wrap.size(), type.size() - wrap.size() - 1);
    while (!type.empty() && type.back() == ' ') type.pop_back();
  }
  return type;
}

// Failures the C++ runtime and standard library raise themselves (out-of-range access, a bad
// allocation, a failed cast ...), as opposed to a plain message or the program's own types.
bool library_failure(std::string_view type) {
  if (plain_text(type)) return false;
  return type.starts_with("std::") || type.starts_with("__gnu_cxx::") || type.starts_with("abi::");
}

// The failure wrapped inside v by std::throw_with_nested, if any.
std::exception_ptr nested_of(const std::exception_ptr& v) {
  try {
    std::rethrow_exception(v);
  } catch (const std::nested_exception& n) {
    return n.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

// Whether v, or a failure wrapped inside it, is one the runtime raised.
bool runtime_failure(std::exception_ptr v) {
  for (int depth = 0; v && depth < 16; ++depth) {
    if (library_failure(shown_type(exception_type(v)))) return true;
    v = nested_of(v);
  }
  return false;
}

Report panic_report(std::string_view text, std::string_view exception, std::string_view stack, const Info& info,
                    int64_t at) {
  Report r;
  r.kind = "panic";
  r.exception = Exception{.type = {}, .code = {}, .signal = {}, .name = std::string(exception)};
  r.reason = redact(text, 512);
  r.frames = stack_frames(stack);
  return finish(std::move(r), exception, info, at);
}

}  // namespace

Report from_panic(const std::exception_ptr& v, std::string_view stack, const Info& info, int64_t at) {
  std::string text = exception_text(v);
  std::string type = shown_type(exception_type(v));
  std::string exc;
  if (runtime_failure(v)) exc = normalize(redact(first_line(text), 200), 120);
  else if (plain_text(type)) exc = "string: " + normalize(redact(first_line(text), 200), 80);
  else exc = type;
  return panic_report(text, exc, stack, info, at);
}

Report from_panic_text(std::string_view text, std::string_view stack, const Info& info, int64_t at) {
  std::string exc = "string: " + normalize(redact(first_line(text), 200), 80);
  return panic_report(text, exc, stack, info, at);
}

std::optional<Report> parse_crash(std::string_view out, const Info& info, int64_t at) {
  std::string t;
  t.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    t += out[i];
  }
  auto lines = str::split(t, '\n');
  std::string kind, message, sig;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (kind.empty() && l.starts_with("panic: ")) {
      message = l.substr(7);
      for (size_t k = i + 1; k < lines.size(); ++k) {
        const std::string& n = lines[k];
        if (n.empty() || thread_header(n) || signal_line(n, nullptr) || n.starts_with("\tpanic: ")) break;
        message += "\n" + n;
      }
      kind = "panic";
    } else if (kind.empty() && l.starts_with("fatal error: ")) {
      message = l.substr(13);
      kind = "fatal";
    } else if (sig.empty()) {
      std::string name;
      if (signal_line(l, &name)) sig = name;
    }
    if (thread_header(l)) break;
  }
  if (kind.empty()) return std::nullopt;
  if (message.find("[recovered") != std::string::npos) return std::nullopt;
  std::string exc = normalize(redact(first_line(message), 200), 120);
  if (!sig.empty()) exc += " " + sig;
  Report r;
  r.kind = kind;
  Exception e;
  e.name = exc;
  if (int n = signal_number(sig)) e.signal = n;
  r.exception = e;
  r.reason = redact(message, 512);
  r.frames = stack_frames(out);
  return finish(std::move(r), exc, info, at);
}

}  // namespace tolvo::diag
