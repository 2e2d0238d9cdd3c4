// The one file compiled with the folders' names in it (see source_dir in testing.hpp).
#include "lib/testing/testing.hpp"

namespace tolvo::testing {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir(TOLVO_SOURCE_DIR);
  return dir;
}

const std::filesystem::path& build_dir() {
  static const std::filesystem::path dir(TOLVO_BINARY_DIR);
  return dir;
}

}  // namespace tolvo::testing
