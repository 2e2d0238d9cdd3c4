#pragma once
// Pieces of the diagnostics package shared between its sources and its tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/diag/diag.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::diag::detail {

// ---- text ----

// Cuts s to at most max bytes, never inside a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max);
// Numbers and hex words to '#', white space runs to one blank, trimmed, cut to max.
std::string normalize(std::string_view s, size_t max);
// The end of s, at most max bytes, starting at a line where it can.
std::string keep_end(std::string_view s, size_t max);
// Completes a report the bridge makes about itself (version, source, count, time, signature).
Report finish(Report r, std::string_view exception, const Info& info, int64_t at);
// OS description and machine model; empty texts when unknown.
std::pair<std::string, std::string> system_facts();
std::string_view os_name();
std::string arch_name();

// Decodes one UTF-8 sequence at s[i]: an invalid byte reads as U+FFFD of width 1.
char32_t decode(std::string_view s, size_t i, size_t& width);
inline bool is_space(char32_t cp) { return unicode::is_white_space(cp); }
std::string_view trim_space(std::string_view s);

// How deep a report's stack tree may nest (written with lib/json in its report style).
inline constexpr int kMaxTreeDepth = 1000;

// ---- redaction ----

std::string redact_line(std::string_view line);
bool unreadable(std::string_view line);
// What a reader does not see of a line.
inline bool invisible(char32_t cp) { return unicode::is_default_ignorable(cp); }
bool invisible_between_text(std::string_view line);

// ---- stack texts ----

std::vector<Frame> stack_frames(std::string_view stack);
std::string func_name(std::string_view line);
bool skip_frame(std::string_view fn);
std::string first_line(std::string_view s);
// A C++ symbol made readable ("_ZN5tolvo4diag5guardEv" -> "tolvo::diag::guard"); others unchanged.
std::string frame_name(std::string_view sym);
int signal_number(std::string_view name);  // 0 when not in the table
std::string signal_name(int n);

// ---- crash writer ----

// Installs the fatal-signal and terminate handlers (once), arms the throw hook, and writes
// crash output to fd from now on (-1: to standard error only).
void crash_output(int fd);
// Stops writing crash output to fd, unless another file has taken its place meanwhile.
void crash_output_release(int fd);
// From now on every throw notes where it happened (throwhook.cpp).
void arm_throw_hook();
// Gives the current thread an alternate signal stack (once per thread).
void ensure_alt_stack();
// Notes that v was recorded, so the crash output of its end carries the raised-again mark.
void mark_recorded(const std::exception_ptr& v);
// Notes where object is being thrown (the program counters only), for the guard's report.
void note_throw(const void* object, const void* type) noexcept;
// The stack text where v was thrown, when this thread saw the throw; else the current stack.
std::string throw_stack_text(const std::exception_ptr& v);
// The exception's text as a crash output writes it, and its demangled type name.
std::string exception_text(const std::exception_ptr& v);
std::string exception_type(const std::exception_ptr& v);

}  // namespace tolvo::diag::detail
