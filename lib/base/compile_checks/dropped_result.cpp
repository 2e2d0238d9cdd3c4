// Must not compile under -Werror=unused-result: a Result dropped unread.
#include "lib/base/error.hpp"

tolvo::Result<int> parse();

void caller() {
#ifdef TOLVO_KEEP
  std::ignore = parse();
#else
  parse();
#endif
}
