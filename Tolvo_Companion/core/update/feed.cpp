#include "Tolvo_Companion/core/update/feed.hpp"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <cstdlib>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/net/client.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path UpdateStore::file(const fs::path& folder) { return folder / "update.json"; }

std::optional<std::string> UpdateStore::dismissed(const fs::path& folder) {
  auto bytes = files::read(file(folder));
  if (!bytes) return std::nullopt;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("dismissed");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void UpdateStore::dismiss(const fs::path& folder, const std::string& version) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string text = nlohmann::json{{"dismissed", version}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::ignore = files::write_atomic(file(folder), text, fs::perms(0600));
}

std::optional<std::string> UpdateFeed::manifest_url(const nlohmann::json& info) {
  auto it = info.find("TolvoDownloads");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return UpdateManifest::address(it->get<std::string>());
}

std::string UpdateFeed::padded_version(std::string_view version) {
  auto parts = str::split(trim_space(version), '.');
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    std::string p = i < parts.size() ? parts[i] : "0";
    // Only the leading digits of a piece ("36-rc1" gives 36).
    size_t n = 0;
    while (n < p.size() && p[n] >= '0' && p[n] <= '9') ++n;
    out += (i ? "." : "") + (n ? p.substr(0, n) : std::string("0"));
  }
  return out;
}

std::string UpdateFeed::system() { return padded_version(gnu_get_libc_version()); }

std::string UpdateFeed::ca_file() {
#if TOLVO_TEST_HOOKS
  if (const char* ca = std::getenv("TOLVO_TEST_CA")) return ca;
#endif
  return "";
}

std::variant<UpdateManifest, UpdateNotice> UpdateFeed::latest(const Context& ctx, const std::optional<std::string>& url) {
  if (!url) return unreachable;
  net::ClientRequest r;
  r.url = *url;
  r.timeout = 30s;
  r.headers.set("Accept", "application/json");
  r.headers.set("Cache-Control", "no-cache");
  r.follow_redirects = true;
  r.https_only = true;
  r.ca_file = ca_file();
  // Read one byte past the limit, so that a longer document is known to be too long.
  std::string body;
  r.on_data = [&](std::string_view piece) {
    body.append(piece.substr(0, UpdateManifest::largest_manifest + 1 - body.size()));
    return body.size() <= UpdateManifest::largest_manifest;
  };
  auto a = net::fetch(ctx, r);
  if (!a) return unreachable;
  if (a->status == 200) return UpdateManifest::parse(body);
  if (a->status == 404) return UpdateManifest::unreadable;
  return unreachable;
}

UpdateDownload::Outcome UpdateDownload::fetch(const Context& ctx, const std::string& url, int64_t size,
                                              const fs::path& destination) {
  // The answer goes to a private file beside the destination, renamed over it only when whole.
  std::string tmpl = (destination.parent_path() / ("." + destination.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Outcome::failed;
  const fs::path part = tmpl;
  bool too_big = false, write_failed = false, good_head = false;
  int64_t got = 0;
  net::ClientRequest r;
  r.url = url;
  // The whole transfer, and the longest wait for data.
  r.timeout = 1800s;
  r.connect_timeout = 60s;
  r.stall_timeout = 60s;
  r.follow_redirects = true;
  r.https_only = true;
  r.ca_file = UpdateFeed::ca_file();
  r.headers.set("Cache-Control", "no-cache");
  r.on_head = [&](int status, const net::Headers& h) {
    if (status != 200) return false;
    if (auto told = h.value("Content-Length"); !told.empty() && told != std::to_string(size)) {
      too_big = true;
      return false;
    }
    good_head = true;
    return true;
  };
  r.on_data = [&](std::string_view piece) {
    got += int64_t(piece.size());
    if (got > size) {
      too_big = true;
      return false;
    }
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      piece.remove_prefix(size_t(n));
    }
    return true;
  };
  auto a = net::fetch(ctx, r);
  bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (too_big) {
    fs::remove(part, ec);
    return Outcome::too_big;
  }
  // An empty 200 never reaches on_data's head check: the status decides.
  bool whole = a && a->status == 200 && !write_failed && closed && got == size;
  if (!whole || (!good_head && size > 0)) {
    fs::remove(part, ec);
    return Outcome::failed;
  }
  fs::rename(part, destination, ec);
  if (ec) {
    fs::remove(part, ec);
    return Outcome::failed;
  }
  return Outcome::done;
}

std::optional<std::string> UpdateDownload::sha256_of(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto::Sha256Stream s;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    s.update(std::string_view(buf.data(), size_t(n)));
  }
  ::close(fd);
  auto d = s.finish();
  return crypto::hex_encode(crypto::as_text(d));
}

int64_t UpdateDownload::size_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return -1;
  auto n = fs::file_size(file, ec);
  return ec ? -1 : int64_t(n);
}

}  // namespace tolvo::companion
