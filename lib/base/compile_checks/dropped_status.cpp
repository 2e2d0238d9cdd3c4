// Must not compile under -Werror=unused-result: a Status dropped unread.
#include "lib/base/error.hpp"

tolvo::Status save();

void caller() {
#ifdef TOLVO_KEEP
  std::ignore = save();
#else
  save();
#endif
}
