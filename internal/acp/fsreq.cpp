#include "internal/acp/fsreq.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/acp/rpc.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/fdpath/fdpath.hpp"
#include "lib/crypto/crypto.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::acp {

namespace {

using nlohmann::json;

constexpr std::string_view kReadMethod = "fs/read_text_file";
constexpr std::string_view kWriteMethod = "fs/write_text_file";
constexpr std::string_view kOutside = "path is outside the session folder: ";

std::unexpected<Error> answer(int code, std::string message) {
  RPCError e{code, message};
  return fail(Error::with_detail(std::move(message), std::move(e)));
}
std::unexpected<Error> outside(std::string_view path) { return answer(kCodeInvalidParams, std::string(kOutside) + std::string(path)); }
std::unexpected<Error> not_a_file(std::string_view path) { return answer(kCodeInvalidParams, "not a file: " + std::string(path)); }

// "open /x: no such file or directory", the file system's failures as the agent sees them.
std::unexpected<Error> sys_failure(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return answer(kCodeInternal, fmt::format("{} {}: {}", op, path, text));
}

bool within(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  auto rel = confdir::rel(folder, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// Every link of path resolved; errno set when it fails.
std::optional<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

int open_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The open object must really lie in the folder: a link swapped in after the path was resolved
// would otherwise carry the request out of it.
bool lies_in(const std::string& root, int fd) {
  auto real = fdpath::path(fd);
  return real && within(root, *real);
}

std::string last_element(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Parameter decoding: "" when the value is usable, else the fault in words.
std::string take_text(const json& params, const char* key, std::string& out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (!it->is_string()) return fmt::format("\"{}\" must be a string", key);
  out = it->get_ref<const std::string&>();
  return "";
}
std::string take_whole(const json& params, const char* key, int64_t& out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(INT64_MAX)) return fmt::format("\"{}\" is out of range", key);
    out = int64_t(it->get<uint64_t>());
    return "";
  }
  if (!it->is_number_integer()) return fmt::format("\"{}\" must be a whole number", key);
  out = it->get<int64_t>();
  return "";
}

// The params object (null reads as an empty one); by reference, as a write's content may be large.
Result<const json*> decode(std::string_view method, const json& params) {
  static const json kNone = json::object();
  if (params.is_null()) return &kNone;
  if (!params.is_object()) return answer(kCodeInvalidParams, fmt::format("bad {} params: the params must be an object", method));
  return &params;
}

// The absolute path as written, cleaned, when it lies in cwd or root before any link is read.
Result<std::string> lexical(const FsFolder& folder, const std::string& path) {
  if (path.empty() || path[0] != '/') return answer(kCodeInvalidParams, "path must be absolute: " + path);
  std::string cleaned = confdir::clean(path);
  if (within(folder.cwd, cleaned) || within(folder.root, cleaned)) return cleaned;
  return outside(path);
}

std::string slice_lines(std::string_view text, int64_t line, int64_t limit) {
  if (line <= 1 && limit <= 0) return std::string(text);
  if (line < 1) line = 1;
  std::string out;
  int64_t number = 1, taken = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (number >= line) {
      if (taken > 0) out.push_back('\n');
      out.append(text.substr(start, end - start));
      if (++taken == limit) break;
    }
    ++number;
    start = end + 1;
  }
  return out;
}

Result<json> read_text_file(const FsFolder& folder, const json& raw) {
  const json& params = *TRY(decode(kReadMethod, raw));
  std::string path;
  int64_t line = 0, limit = 0;
  for (const std::string& fault : {take_text(params, "path", path), take_whole(params, "line", line),
                                   take_whole(params, "limit", limit)}) {
    if (!fault.empty()) return answer(kCodeInvalidParams, fmt::format("bad {} params: {}", kReadMethod, fault));
  }
  const std::string cleaned = TRY(lexical(folder, path));
  // The system reads a name only up to a NUL, which would name another file.
  if (cleaned.find('\0') != std::string::npos) return sys_failure("resolve", cleaned, EINVAL);
  auto real = resolve(cleaned);
  if (!real) {
    if (errno == ENOENT) return answer(kCodeResourceNotFound, "file not found: " + path);
    return sys_failure("resolve", cleaned, errno);
  }
  if (!within(folder.root, *real)) return outside(path);

  // Non-blocking so that a named pipe without a writer does not hold the agent's requests up.
  fdpath::File file(open_retry(AT_FDCWD, real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY), *real);
  if (file.fd() < 0) return sys_failure("open", *real, errno);
  if (!lies_in(folder.root, file.fd())) return outside(path);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file(path);

  std::string data;
  data.resize(std::min<size_t>(size_t(std::max<off_t>(st.st_size, 0)), kMaxReadFile) + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > kMaxReadFile) break;
      data.resize(std::min(data.size() * 2, kMaxReadFile + 1));
    }
    ssize_t n = ::read(file.fd(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_failure("read", *real, errno);
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kMaxReadFile) return answer(kCodeInvalidParams, "file too large: " + path);
  data.resize(got);
  return json{{"content", slice_lines(data, line, limit)}};
}

// Where a write lands: the deepest folder or file that exists, links resolved, and the names
// below it that do not exist yet, nearest the top first.
struct Target {
  std::string existing;
  std::vector<std::string> missing;
  std::string path() const {
    std::string p = existing;
    for (const auto& m : missing) p += (p == "/" ? "" : "/") + m;
    return p;
  }
};

Result<Target> resolve_new(const FsFolder& folder, const std::string& cleaned) {
  Target t;
  std::string cur = cleaned;
  struct stat st;
  while (::lstat(cur.c_str(), &st) != 0) {
    std::string parent = confdir::parent(cur);
    if (parent == cur) return outside(cleaned);
    t.missing.push_back(last_element(cur));
    cur = std::move(parent);
  }
  std::reverse(t.missing.begin(), t.missing.end());
  auto real = resolve(cur);
  if (!real) return sys_failure("resolve", cur, errno);
  t.existing = std::move(*real);
  if (!within(folder.root, t.path())) return outside(cleaned);
  return t;
}

Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_failure("write", path, errno);
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Replaces name whole, so a failed write leaves the old file as it was. mode, when given, is
// the old file's; a new file gets 0644 under the umask.
Status replace(int dirfd, const std::string& name, std::string_view content, std::optional<mode_t> mode,
               const std::string& target) {
  const std::string tmp = ".tolvo-" + crypto::hex_encode(crypto::random_bytes(8)) + ".tmp";
  auto r = platform::rooted::replace(dirfd, name, tmp, content, mode);
  if (!r) return sys_failure(r.failed, target, r.err);
  return {};
}

Result<json> write_text_file(const FsFolder& folder, const json& raw) {
  const json& params = *TRY(decode(kWriteMethod, raw));
  std::string path, content;
  for (const std::string& fault : {take_text(params, "path", path), take_text(params, "content", content)}) {
    if (!fault.empty()) return answer(kCodeInvalidParams, fmt::format("bad {} params: {}", kWriteMethod, fault));
  }
  const std::string cleaned = TRY(lexical(folder, path));
  if (cleaned.find('\0') != std::string::npos) return sys_failure("resolve", cleaned, EINVAL);
  Target t = TRY(resolve_new(folder, cleaned));
  const std::string target = t.path();
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_file(path);

  // Open the parent folder and make the missing ones beneath its descriptor, never by name, so
  // no link swapped in on the way can move the write elsewhere.
  std::string parent = t.existing, name;
  std::vector<std::string> make = t.missing;
  if (make.empty()) {
    name = last_element(parent);
    parent = confdir::parent(parent);
  } else {
    name = make.back();
    make.pop_back();
  }
  fdpath::File dir(open_retry(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), parent);
  if (dir.fd() < 0) return sys_failure("open", parent, errno);
  if (!lies_in(folder.root, dir.fd())) return outside(cleaned);
  for (const auto& m : make) {
    parent += (parent == "/" ? "" : "/") + m;
    if (::mkdirat(dir.fd(), m.c_str(), 0755) != 0 && errno != EEXIST) return sys_failure("mkdir", parent, errno);
    fdpath::File next(open_retry(dir.fd(), m.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW), parent);
    if (next.fd() < 0) return sys_failure("open", parent, errno);
    dir = std::move(next);
  }
  if (!make.empty() && !lies_in(folder.root, dir.fd())) return outside(cleaned);

  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return sys_failure("stat", target, errno);
    TRY_STATUS(replace(dir.fd(), name, content, std::nullopt, target));
    return json::object();
  }
  // The target was resolved, so a link here now was swapped in since: it may lead anywhere.
  if (S_ISLNK(st.st_mode)) return outside(cleaned);
  if (!S_ISREG(st.st_mode)) return not_a_file(path);
  // Opening for writing first keeps the file's own rights in force, as writing in place would.
  fdpath::File f(open_retry(dir.fd(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY), target);
  if (f.fd() < 0) return sys_failure("open", target, errno);
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file(path);
  if (st.st_nlink > 1) {
    // Replacing one name would part it from its other links: write the shared file in place.
    if (::ftruncate(f.fd(), 0) != 0) return sys_failure("truncate", target, errno);
    TRY_STATUS(write_all(f.fd(), content, target));
    return json::object();
  }
  f.close();
  TRY_STATUS(replace(dir.fd(), name, content, st.st_mode & 07777, target));
  return json::object();
}

}  // namespace

Result<json> answer_fs(const FsFolder& folder, const std::string& method, const json& params) {
  if (method == kReadMethod) return read_text_file(folder, params);
  if (method == kWriteMethod) return write_text_file(folder, params);
  return answer(kCodeMethodNotFound, "Method not found: " + method);
}

Result<json> answer_fs(const std::string& root, const std::string& method, const json& params) {
  return answer_fs(FsFolder{root, root}, method, params);
}

}  // namespace tolvo::acp
