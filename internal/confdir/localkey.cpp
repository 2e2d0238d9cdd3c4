// The local key: proof that a loopback caller runs as this user, who alone can read it.
#include <sys/stat.h>

#include <tuple>

#include "internal/confdir/confdir.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::confdir {

namespace {

constexpr std::string_view kKeyFile = "local.key";

bool valid_key(std::string_view k) {
  if (k.size() != 64) return false;
  for (char c : k) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<std::string> local_key(const std::string& folder) {
  // The bridge takes its data folder into use here at start: what writes cut short by an
  // earlier run's end left behind goes first. Best effort; a folder that cannot be listed
  // fails the key's own steps below anyway.
  std::ignore = files::sweep_temporaries(folder);
  const std::string path = join({folder, kKeyFile});
  if (auto text = files::read(path)) {
    std::string_view k = str::trim(*text);
    if (valid_key(k)) {
      ::chmod(path.c_str(), 0600);  // best effort: the key is still good when this fails
      return std::string(k);
    }
  }
  std::string key = crypto::hex_encode(crypto::random_bytes(32));
  TRY_STATUS(files::make_dirs(folder, files::fs::perms(0700)));
  TRY_STATUS(files::write_atomic_fixed_tmp(path, key + "\n", files::fs::perms(0600)));
  return key;
}

Result<std::string> read_local_key(const std::string& folder) {
  std::string text = TRY(files::read(join({folder, kKeyFile})));
  std::string_view k = str::trim(text);
  if (!valid_key(k)) return fail("confdir: the local key is not one");
  return std::string(k);
}

}  // namespace tolvo::confdir
