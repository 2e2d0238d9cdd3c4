#include "platform/memory/memory.hpp"

#include <unistd.h>

namespace tolvo::acp {

uint64_t memory_total() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return uint64_t(pages) * uint64_t(size);
}

}  // namespace tolvo::acp
