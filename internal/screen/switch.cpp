// The owner's switch for sharing this computer's screen.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/screen/screen.hpp"
#include "lib/base/errno.hpp"
#include "lib/files/files.hpp"

namespace tolvo::screen {

bool on(const std::filesystem::path& dir) {
  auto got = files::read_stored(dir / "screen.json");
  if (!got || !*got) return false;
  auto j = nlohmann::json::parse(**got, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("on");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Status set_on(const std::filesystem::path& dir, bool value) {
  TRY_STATUS(files::make_dirs(dir));
  auto path = dir / "screen.json";
  std::string_view data = value ? R"({"on":true})" : R"({"on":false})";
  // Written in place: the file is a single flag that a reader tolerates missing or short.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("screen: open", path.string(), errno));
  Status st;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = fail(errno_error("screen: write", path.string(), errno));
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0 && st) st = fail(errno_error("screen: close", path.string(), errno));
  return st;
}

}  // namespace tolvo::screen
