#pragma once
// The bridge's one door to tmux for reading a pane and typing into it. Target names and key
// words come from phones: they are checked here and reach tmux only as single arguments.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::pane {

// Runs tmux: argv[0] is the word "tmux", the rest are its arguments; gives its standard output.
using Runner = std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& argv)>;

inline const Error ErrTmuxMissing = Error::sentinel("tmux missing");
inline const Error ErrNoTerminal = Error::sentinel("tmux session missing");
inline const Error ErrBadTarget = Error::sentinel("bad tmux target");
inline const Error ErrBadKey = Error::sentinel("unknown key");
inline const Error ErrEmptyText = Error::sentinel("nothing to type");

constexpr std::chrono::milliseconds kOpTimeout{1500};
constexpr size_t kTypeCap = 2000;
// Searched for tmux after PATH, in this order.
inline const std::vector<std::filesystem::path> kExtraTmuxDirs = {"/opt/homebrew/bin", "/usr/local/bin"};

// The default runner: finds tmux anew on every call, runs it with an empty standard input
// and this process's environment and folder, bound to ctx. A tmux that reports no server or
// no such session gives ErrNoTerminal; no tmux program gives ErrTmuxMissing.
Result<std::string> run(const Context& ctx, const std::vector<std::string>& argv);

// PATH first, then each of extra: the first that exists (links followed), is no folder and has
// an execute bit. ErrTmuxMissing when none does.
Result<std::filesystem::path> find_tmux(const std::vector<std::filesystem::path>& extra = kExtraTmuxDirs);

// A name tmux may get as a target: an ASCII letter or digit, then at most 200 letters, digits
// or "_.:@+-". Never empty, never an option, never a space or line break.
bool valid_target(std::string_view name);

// The tmux key for a phone's key word (trimmed, any case); nullopt for a word not in the table.
std::optional<std::string> tmux_key(std::string_view word);

// Typed text folded to one line: line breaks and tabs become spaces, other control characters
// go, at most kTypeCap code points, trimmed.
std::string one_line(std::string_view text);

// One tmux command each, under kOpTimeout within ctx. An empty run means pane::run.
// The screen with colour sequences, wrapped lines joined, trailing line feeds removed.
Result<std::string> capture(const Context& ctx, const Runner& run, std::string_view target);
// The plain visible screen and the 12 lines of history above it.
Result<std::string> tail(const Context& ctx, const Runner& run, std::string_view target);
// Presses one key named by a key word.
Status send(const Context& ctx, const Runner& run, std::string_view target, std::string_view key);
// Types text literally as one line; never presses Enter.
Status type(const Context& ctx, const Runner& run, std::string_view target, std::string_view text);

}  // namespace tolvo::pane
