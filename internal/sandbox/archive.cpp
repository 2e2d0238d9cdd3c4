#include "internal/sandbox/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/sandbox/hasher.hpp"
#include "internal/sandbox/image.hpp"
#include "lib/base/errno.hpp"
#include "lib/net/client.hpp"

namespace tolvo::sandbox {

namespace {

// No archive is published for any base yet: every base builds on the computer that needs it.
constexpr std::string_view kBaseJson = R"({"url":"","bases":{}})";

constexpr int kPartsMost = 999;
constexpr auto kHttpWait = std::chrono::minutes(30);

bool is_hex64(std::string_view s) {
  static const RE2 re("^[0-9a-f]{64}$");
  return RE2::FullMatch(s, re);
}

// Closes a descriptor when it goes, unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  ::tolvo::Status close() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return fail(errno_error("sandbox: close", "", errno));
    return {};
  }
};

::tolvo::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("sandbox: write", "", errno));
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Reads fd to its end into h (and out when given); the bytes read, or a failure.
Result<int64_t> read_into(int fd, Hasher& h, int out = -1) {
  std::string buf(256 << 10, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("sandbox: read", "", errno));
    if (n == 0) return total;
    std::string_view piece(buf.data(), size_t(n));
    h.add(piece);
    if (out >= 0) TRY_STATUS(write_all(out, piece));
    total += n;
  }
}

}  // namespace

bool valid(const BaseArchive& a) {
  if (a.size <= 0 || !is_hex64(a.sha256)) return false;
  if (a.parts.empty() || a.parts.size() > size_t(kPartsMost)) return false;
  int64_t sum = 0;
  for (const auto& p : a.parts) {
    if (p.size <= 0 || !is_hex64(p.sha256)) return false;
    sum += p.size;
  }
  return sum == a.size;
}

std::optional<Published> parse_manifest(std::string_view manifest, std::string_view base_ref, std::string_view arch) {
  std::nullopt_t none = std::nullopt;
  auto j = nlohmann::json::parse(manifest, nullptr, false);
  if (!j.is_object()) return none;
  try {
    std::string url = j.value("url", std::string());
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u || u->scheme() != "https" || u->host().empty() || u->has_userinfo() || u->has_query() ||
        u->has_fragment()) {
      return none;
    }
    std::string tag(base_ref);
    if (tag.starts_with(kBasePrefix)) tag.erase(0, kBasePrefix.size());
    auto bases = j.find("bases");
    if (bases == j.end() || !bases->is_object()) return none;
    auto by_arch = bases->find(tag);
    if (by_arch == bases->end() || !by_arch->is_object()) return none;
    auto entry = by_arch->find(std::string(arch));
    if (entry == by_arch->end() || !entry->is_object()) return none;
    BaseArchive a;
    a.file = entry->value("file", std::string());
    a.size = entry->value("size", int64_t(0));
    a.sha256 = entry->value("sha256", std::string());
    if (auto ps = entry->find("parts"); ps != entry->end() && ps->is_array()) {
      for (const auto& p : *ps) {
        if (!p.is_object()) return none;
        a.parts.push_back(ArchivePart{p.value("size", int64_t(0)), p.value("sha256", std::string())});
      }
    }
    if (a.file != "sandbox/base-" + tag + "-" + std::string(arch) + ".tar" || !valid(a)) return none;
    while (url.ends_with('/')) url.pop_back();
    return Published{std::move(url), std::move(a)};
  } catch (const nlohmann::json::exception&) {
    return none;  // a member of the wrong kind
  }
}

std::optional<Published> published_base(const std::string& base_ref) {
  return parse_manifest(kBaseJson, base_ref, host_arch);
}

std::string part_name(size_t index) { return fmt::format("part-{:03}", index); }

std::string part_url(std::string_view origin, std::string_view file, size_t index) {
  return fmt::format("{}/{}.{:03}", origin, file, index);
}

Result<int> open_no_follow(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error("sandbox: open", path, errno));
  return fd;
}

bool whole(const std::string& path, const ArchivePart& part) {
  auto fd = open_no_follow(path, O_RDONLY);
  if (!fd) return false;
  Fd f(*fd);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != part.size) return false;
  Hasher h;
  auto n = read_into(f.fd, h);
  return n && *n == part.size && h.hex() == part.sha256;
}

::tolvo::Status fetch_part(const Context& ctx, const std::string& url, const std::string& dest, const ArchivePart& part,
                  const std::function<void(int64_t)>& seen) {
  Context sub = ctx.with_timeout(kPartWait);
  std::string partial = dest + ".partial";
  Fd f(TRY(open_no_follow(partial, O_RDWR | O_CREAT)));
  Hasher h;
  int64_t offset = 0;
  if (auto n = read_into(f.fd, h); n && *n < part.size) offset = *n;

  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpWait);
  req.follow_redirects = true;
  if (offset > 0) req.headers.set("Range", fmt::format("bytes={}-", offset));
  int bad_status = 0;
  std::optional<Error> write_err;
  int64_t copied = 0, limit = 0;
  req.on_head = [&](int status, const net::Headers& headers) {
    bool resume = offset > 0 && status == 206 &&
                  headers.value("Content-Range").starts_with(fmt::format("bytes {}-", offset));
    if (!resume) {
      if (status != 200) {
        bad_status = status;
        return false;
      }
      offset = 0;
      h.reset();
      if (::ftruncate(f.fd, 0) != 0) {
        write_err = errno_error("sandbox: truncate", partial, errno);
        return false;
      }
    }
    if (::lseek(f.fd, offset, SEEK_SET) < 0) {
      write_err = errno_error("sandbox: seek", partial, errno);
      return false;
    }
    limit = part.size - offset + 1;
    if (seen) seen(offset);
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    if (int64_t room = limit - copied; int64_t(piece.size()) > room) piece = piece.substr(0, size_t(room));
    if (auto w = write_all(f.fd, piece); !w) {
      write_err = w.error();
      return false;
    }
    h.add(piece);
    copied += int64_t(piece.size());
    if (seen) seen(offset + copied);
    return copied < limit;
  };
  auto resp = net::fetch(sub, req);
  if (!resp) return fail(resp.error());
  if (bad_status != 0) return failf("the download answered {}", bad_status);
  if (write_err) return fail(*write_err);
  int64_t got = offset + copied;
  if (got != part.size || h.hex() != part.sha256) {
    std::ignore = f.close();
    ::unlink(partial.c_str());
    if (got != part.size) return failf("sandbox: a part of {} bytes, not {}", got, part.size);
    return fail("sandbox: a part of the base does not match its digest");
  }
  TRY_STATUS(f.close());
  if (::rename(partial.c_str(), dest.c_str()) != 0) return fail(errno_error("sandbox: rename", partial, errno));
  return {};
}

::tolvo::Status join(const std::string& archive, const std::string& dir, const BaseArchive& a) {
  Fd out(TRY(open_no_follow(archive, O_WRONLY | O_CREAT | O_TRUNC)));
  Hasher h;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    std::string path = dir + "/" + part_name(i);
    Fd in(TRY(open_no_follow(path, O_RDONLY)));
    TRY_STATUS(read_into(in.fd, h, out.fd));
    TRY_STATUS(in.close());
    ::unlink(path.c_str());
  }
  TRY_STATUS(out.close());
  if (h.hex() != a.sha256) return fail("sandbox: the downloaded base does not match its digest");
  return {};
}

}  // namespace tolvo::sandbox
