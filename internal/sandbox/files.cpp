// Files in a box: put into "Uploads", the list of likely files, and one file read back, each
// one shell command inside the container through the runtime's exec.
#include "internal/sandbox/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <set>

#include "internal/confdir/confdir.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/files/safe_name.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::sandbox {

const std::string_view kUploadScript =
    R"sh(d="$HOME/Uploads"; mkdir -p "$d" || exit 1; f="$d/$1"; n=2; while [ -e "$f" ]; do f="$d/${1%.*} ($n)"; [ "${1%.*}" != "$1" ] && f="$f.${1##*.}"; n=$((n+1)); done; cat > "$f" && printf '%s' "$f")sh";
const std::string_view kListScript =
    R"sh(cd "$HOME" && find Downloads Desktop Uploads . -maxdepth 1 -type f ! -name '.*' -printf '%T@\t%s\t%p\n' 2>/dev/null; true)sh";
const std::string_view kReadScript =
    R"sh(f=$(realpath -e -- "$1") || exit 3; case "$f" in "$HOME"/*) ;; *) exit 3 ;; esac; [ -f "$f" ] || exit 3; [ "$(stat -c %s -- "$f")" -le 26214400 ] || exit 4; cat -- "$f")sh";

namespace {

constexpr size_t kErrKept = 4096;
constexpr size_t kPathLimit = 4096;
constexpr size_t kListLimit = 1048576;
constexpr size_t kListMost = 200;
constexpr auto kPutWait = std::chrono::seconds(120);
constexpr auto kListWait = std::chrono::seconds(20);
constexpr auto kGetWait = std::chrono::seconds(120);
constexpr std::string_view kHome = "/home/agent";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> run_piped(const Context& parent, const std::vector<std::string>& argv, std::string_view input,
                              size_t limit) {
  Context ctx = parent.child();
  proc::Spec spec;
  spec.argv = argv;
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Pipe;
  spec.own_group = true;  // a kill reaches what the exec client started
  auto child = TRY(proc::Child::start(spec));
  auto fds = child.release_pipes();
  int in = fds[0], out = fds[1], err = fds[2];
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  if (input.empty()) close_fd(in);

  std::string got, errtext;
  bool too_much = false;
  char buf[65536];
  while ((out >= 0 || err >= 0) && !too_much && !ctx.done()) {
    pollfd ps[3];
    int n = 0;
    if (in >= 0) ps[n++] = {in, POLLOUT, 0};
    if (out >= 0) ps[n++] = {out, POLLIN, 0};
    if (err >= 0) ps[n++] = {err, POLLIN, 0};
    if (::poll(ps, n, 50) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (ps[i].revents == 0) continue;
      if (ps[i].fd == in) {
        ssize_t w = proc::write_no_sigpipe(in, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in);
        continue;
      }
      ssize_t r = ::read(ps[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (ps[i].fd == out) {
        if (r <= 0) {
          close_fd(out);
          continue;
        }
        // One byte past the limit tells an over-long answer without reading it whole.
        got.append(buf, std::min(static_cast<size_t>(r), limit + 1 - got.size()));
        if (got.size() > limit) too_much = true;
      } else {
        if (r <= 0) {
          close_fd(err);
          continue;
        }
        if (errtext.size() < kErrKept) errtext.append(buf, std::min(static_cast<size_t>(r), kErrKept - errtext.size()));
      }
    }
  }
  close_fd(in);
  close_fd(out);
  close_fd(err);
  auto failure = [&](Error e) -> Result<std::string> {
    std::string_view text = str::trim(errtext);
    if (!text.empty()) return fail(std::string(text));
    return fail(std::move(e));
  };
  if (too_much || ctx.done()) {
    if (child.running()) std::ignore = child.signal(SIGKILL);
    auto e = child.wait();
    if (too_much) return fail(ErrTooMuch);
    return failure(e ? Error(proc::exit_text(*e)) : e.error());
  }
  auto e = child.wait(ctx, std::chrono::milliseconds(0));
  if (!e) return failure(e.error());
  if (!e->ok()) return failure(Error(proc::exit_text(*e)));
  return got;
}

std::function<Result<std::string>(const Context&, const std::vector<std::string>&, std::string_view, size_t)> pipe =
    run_piped;

std::vector<File> parse_files(std::string_view out) {
  struct Row {
    double at;
    File f;
  };
  std::vector<Row> rows;
  std::set<std::string> seen;
  for (std::string_view line : str::split(out, '\n')) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string when(line.substr(0, t1));
    std::string_view size_text = line.substr(t1 + 1, t2 - t1 - 1);
    // Go-like number reading: no leading blanks, the whole field.
    auto whole = [](const std::string& t, char* end) { return !t.empty() && !std::isspace(static_cast<unsigned char>(t[0])) && end == t.c_str() + t.size(); };
    char* end = nullptr;
    errno = 0;
    double at = std::strtod(when.c_str(), &end);
    if (!whole(when, end) || errno == ERANGE || !std::isfinite(at)) continue;
    std::string size_str(size_text);
    errno = 0;
    long long size = std::strtoll(size_str.c_str(), &end, 10);
    if (!whole(size_str, end) || errno == ERANGE) continue;
    std::string path = confdir::join({kHome, confdir::clean(line.substr(t2 + 1))});
    if (path.rfind(std::string(kHome) + "/", 0) != 0 || !seen.insert(path).second) continue;
    File f;
    f.path = path;
    f.name = files::safe_name(path.substr(path.rfind('/') + 1));
    f.size = size;
    auto secs = static_cast<int64_t>(std::trunc(at));
    f.modified = timefmt::rfc3339_seconds(Clock::time_point(std::chrono::seconds(secs)));
    rows.push_back({at, std::move(f)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  std::vector<File> files;
  for (size_t i = 0; i < rows.size() && i < kListMost; ++i) files.push_back(std::move(rows[i].f));
  return files;
}

Result<std::vector<std::string>> Manager::exec_in(const std::string& session, const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(session);
  if (it == boxes_.end() || it->second->state != "running") return fail(ErrNotRunning);
  const std::optional<Runtime>& rt = rt_ ? rt_ : it->second->rt;
  if (!rt) return fail(ErrNotRunning);
  std::vector<std::string> out{rt->bin, "exec", "-i", it->second->name};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::string> Manager::put(const Context& ctx, const std::string& session, const std::string& name,
                                 const std::string& data) {
  if (static_cast<int64_t>(data.size()) > kFileMax) return fail(ErrTooLarge);
  auto argv = TRY(exec_in(session, {"sh", "-c", std::string(kUploadScript), "sh", files::safe_name(name)}));
  auto out = TRY(pipe(ctx.with_timeout(kPutWait), argv, data, kPathLimit));
  touch(session);
  return std::string(str::trim(out));
}

Result<std::vector<File>> Manager::files(const Context& ctx, const std::string& session) {
  auto argv = TRY(exec_in(session, {"sh", "-c", std::string(kListScript)}));
  auto out = TRY(pipe(ctx.with_timeout(kListWait), argv, "", kListLimit));
  return parse_files(out);
}

Result<std::string> Manager::get(const Context& ctx, const std::string& session, const std::string& path) {
  std::string clean = confdir::clean(path);
  if (clean.rfind(std::string(kHome) + "/", 0) != 0) return fail(ErrOutsideHome);
  auto argv = TRY(exec_in(session, {"sh", "-c", std::string(kReadScript), "sh", clean}));
  auto out = TRY(pipe(ctx.with_timeout(kGetWait), argv, "", static_cast<size_t>(kFileMax)));
  touch(session);
  return out;
}

}  // namespace tolvo::sandbox
