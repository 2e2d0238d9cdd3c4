#include "internal/pane/tmux.hpp"

#include <sys/stat.h>

#include <unordered_map>

#include "internal/pane/patterns.hpp"
#include "internal/pane/text.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::pane {

namespace {

const std::unordered_map<std::string_view, std::string_view>& keys() {
  static const std::unordered_map<std::string_view, std::string_view> k = {
      {"escape", "Escape"}, {"tab", "Tab"},       {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},   {"enter", "Enter"},   {"ctrl-c", "C-c"},    {"ctrl-d", "C-d"},    {"ctrl-r", "C-r"},
      {"ctrl-u", "C-u"},    {"space", "Space"},   {"bspace", "BSpace"}, {"pgup", "PageUp"},   {"pgdn", "PageDown"},
      {"s-left", "S-Left"}, {"1", "1"},           {"2", "2"},           {"3", "3"},           {"4", "4"},
      {"5", "5"},           {"6", "6"},           {"7", "7"},           {"8", "8"},           {"9", "9"},
  };
  return k;
}
[[maybe_unused]] const auto& kKeysAtStart = keys();

bool runnable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// tmux's own words for a missing server or session; everything else it says passes on.
// With no server socket at all tmux says only "error connecting to <socket>".
Error exit_error(const proc::Output& out) {
  std::string err = str::lower(out.err);
  for (std::string_view phrase : {"no server", "can't find session", "session not found", "error connecting to"}) {
    if (err.find(phrase) != std::string::npos) return ErrNoTerminal;
  }
  std::string how = proc::exit_text(out.exit);
  std::string_view said = trim_space(out.err);
  if (said.empty()) return Error::format("pane: tmux: {}", how);
  return Error::format("pane: tmux: {}: {}", how, said);
}

Result<std::string> op(const Context& ctx, const Runner& runner, std::vector<std::string> argv) {
  Context c = ctx.with_timeout(kOpTimeout);
  auto out = runner ? runner(c, argv) : run(c, argv);
  c.cancel();
  return out;
}

Result<std::string> read_screen(const Context& ctx, const Runner& runner, std::vector<std::string> argv) {
  std::string out = TRY(op(ctx, runner, std::move(argv)));
  return std::string(trim_newlines(out));
}

}  // namespace

Result<std::filesystem::path> find_tmux(const std::vector<std::filesystem::path>& extra) {
  if (auto p = proc::look_path("tmux")) return *p;
  for (const auto& dir : extra) {
    auto p = dir / "tmux";
    if (runnable(p)) return p;
  }
  return fail(ErrTmuxMissing);
}

Result<std::string> run(const Context& ctx, const std::vector<std::string>& argv) {
  // A path in the first place would run any program a caller names.
  if (argv.empty() || argv[0] != "tmux") return fail("tmux argv rejected");
  auto program = TRY(find_tmux());
  proc::Spec spec;
  spec.argv = argv;
  spec.argv[0] = program.string();
  spec.in = proc::Stdio::Null;
  auto out = proc::run(ctx, std::move(spec));
  if (!out) {
    // Found a moment ago and gone now: the same as never found.
    if (!runnable(program)) return fail(ErrTmuxMissing);
    return fail(out.error());
  }
  if (!out->exit.ok()) return fail(exit_error(*out));
  return std::move(out->out);
}

bool valid_target(std::string_view name) { return RE2::FullMatch(name, patterns().target_re); }

std::optional<std::string> tmux_key(std::string_view word) {
  auto it = keys().find(str::lower(trim_space(word)));
  if (it == keys().end()) return std::nullopt;
  return std::string(it->second);
}

std::string one_line(std::string_view text) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kTypeCap;) {
    char32_t c;
    size_t n = str::decode_utf8(text, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      continue;  // an escape sequence loses only its ESC
    } else {
      str::append_utf8(out, c);
    }
    ++chars;
  }
  return std::string(trim_space(out));
}

Result<std::string> capture(const Context& ctx, const Runner& runner, std::string_view target) {
  if (!valid_target(target)) return fail(ErrBadTarget);
  return read_screen(ctx, runner, {"tmux", "capture-pane", "-p", "-e", "-J", "-t", std::string(target)});
}

Result<std::string> tail(const Context& ctx, const Runner& runner, std::string_view target) {
  if (!valid_target(target)) return fail(ErrBadTarget);
  return read_screen(ctx, runner, {"tmux", "capture-pane", "-p", "-J", "-S", "-12", "-t", std::string(target)});
}

Status send(const Context& ctx, const Runner& runner, std::string_view target, std::string_view key) {
  auto name = tmux_key(key);
  if (!name) return fail(ErrBadKey);
  if (!valid_target(target)) return fail(ErrBadTarget);
  TRY_STATUS(op(ctx, runner, {"tmux", "send-keys", "-t", std::string(target), *name}));
  return {};
}

Status type(const Context& ctx, const Runner& runner, std::string_view target, std::string_view text) {
  std::string line = one_line(text);
  if (line.empty()) return fail(ErrEmptyText);
  if (!valid_target(target)) return fail(ErrBadTarget);
  // "--" ends tmux's options, so a line that begins with "-" is typed as it is.
  TRY_STATUS(op(ctx, runner, {"tmux", "send-keys", "-t", std::string(target), "-l", "--", line}));
  return {};
}

}  // namespace tolvo::pane
