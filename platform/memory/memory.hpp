#pragma once
// Linux stand-in for reading how much physical memory the machine has.
#include <cstdint>

namespace tolvo::acp {

// Bytes of physical memory; 0 when the system does not say.
uint64_t memory_total();

}  // namespace tolvo::acp
