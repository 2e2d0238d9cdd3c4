#pragma once
// What an image build needs outside the manager: the build context written from the embedded
// tree, a command run that streams its output lines, the want flag's file and short texts.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/image_tree.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::sandbox {

using LineFn = std::function<void(std::string_view)>;
using StreamRun = std::function<::tolvo::Status(const Context&, const std::vector<std::string>&, const LineFn&)>;

// Runs argv with standard output and error in one pipe, handing each line to line. A failure's
// text is the tail of the last 6 lines (at most 300 bytes of whole lines), else the exit.
::tolvo::Status stream_run_default(const Context& ctx, const std::vector<std::string>& argv, const LineFn& line);
// The run the builds use; tests may put another in its place before any manager runs.
extern StreamRun stream_run;

// The pause before retry number n of a base-archive part: 2^n seconds. Replaceable.
extern std::function<std::chrono::milliseconds(int)> retry_wait;

// At most the last 300 bytes of text, trimmed, starting after a cut-off partial line; "" when
// what is left holds no whole line.
std::string tail_text(std::string_view text);

// A new folder "tolvo-sandbox-*" in the temporary folder holding the named files of the tree:
// a leading "base/" dropped, mode 0755 for the "tolvo-" programs, else 0644.
Result<std::string> build_context(std::span<const TreeFile> fsys, const std::vector<std::string>& names);

// The failure's message, cut to its first 160 bytes followed by "…" when longer.
std::string clip_note(std::string_view text);

// The want flag in dir's "sandbox-image.json": false when the file is missing or unreadable.
// A file that does not parse as the flag is set aside as damaged, with a warning on log.
bool read_want(const std::string& dir, log::Logger& log);
// Writes {"want":on} through a temporary file; failures are ignored.
void write_want(const std::string& dir, bool on, log::Logger& log);

// The system's temporary folder: TMPDIR, else /tmp.
std::string temp_root();
// name in the temporary folder when it is a folder of this user's alone (made 0700 when
// missing), else a private folder name-XXXXXX beside it (made once a run), so that another
// user's folder of that name, or a link in its place, never holds the bridge's downloads.
Result<std::string> private_temp_folder(std::string_view name);

}  // namespace tolvo::sandbox
