// What the machine can give a command: the figure the memory checks of sweeps
// and walk-forward runs compare their estimate with.
//
//   options.memory_available = available_memory_bytes();
#pragma once

#include <cstdint>

namespace tilvar {

// The memory the machine can give now without swapping (or its physical
// memory where that is not known), or the address-space limit of the process
// when that is lower.
std::uint64_t available_memory_bytes();

}  // namespace tilvar
