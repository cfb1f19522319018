// How much memory a command may take, and what a sweep holds: a sweep that
// would hold more than the machine can give is refused before it starts, with
// the figures, rather than swapping for minutes or being killed half-way.
//
//   auto fits = check_sweep_fits(rows, listed, params, available_memory_bytes());
//   if (!fits) return failure(fits.error());
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace tilvar_cli {

// The memory the machine can give now without swapping (or its physical
// memory where that is not known), or the address-space limit of the process
// when that is lower.
std::uint64_t available_memory_bytes();

// The peak memory of a sweep over `rows` candidates of `params` parameters each
// that lists `listed` of them (all without --top): every candidate's set, and
// for the listed ones their entries in the answer document and its text.
// Estimated from measured runs.
std::uint64_t sweep_memory_bytes(std::uint64_t rows, std::uint64_t listed, std::uint64_t params);

// Fails, naming the estimate and the memory available, when the sweep would
// take more than `available` bytes.
[[nodiscard]] tl::expected<void, std::string> check_sweep_fits(std::uint64_t rows,
                                                               std::uint64_t listed,
                                                               std::uint64_t params,
                                                               std::uint64_t available);

}  // namespace tilvar_cli
