#pragma once
// Files in a box: the shell scripts that put, list and read them inside the container through
// the runtime's exec, the bounded runner they go through, and the listing's reader.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/boxes.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::sandbox {

// The largest file put into or read out of a box.
inline constexpr int64_t kFileMax = 26214400;

inline const Error ErrTooLarge = Error::sentinel("sandbox: file too large");
inline const Error ErrOutsideHome = Error::sentinel("sandbox: only files in the home folder");

// Runs argv with input on its standard input and returns at most limit bytes of its standard
// output; more is ErrTooMuch, after the child was killed. A failing child's failure is the text
// it wrote on standard error (its first 4096 bytes, trimmed) when there is any. Replaceable.
extern std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& argv,
                                         std::string_view input, size_t limit)>
    pipe;
Result<std::string> run_piped(const Context& ctx, const std::vector<std::string>& argv, std::string_view input,
                              size_t limit);

// The listing script's lines as files under /home/agent, newest first, at most 200.
std::vector<File> parse_files(std::string_view out);

// The scripts, each run as sh -c script sh [argument].
extern const std::string_view kUploadScript;
extern const std::string_view kListScript;
extern const std::string_view kReadScript;

}  // namespace tolvo::sandbox
