// How much memory a command may take, and what a sweep holds: a sweep that
// would hold more than the machine can give is refused before it starts, with
// the figures, rather than swapping for minutes or being killed half-way.
//
//   auto fits = check_sweep_fits({.rows = rows, .listed = 10, .in_flight = 2048, .params = 3},
//                                options.memory_available);
//   if (!fits) return failure(fits.error());
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

// What a sweep holds at its peak.
struct SweepFootprint {
  std::uint64_t rows = 0;       // the candidates of the range
  std::uint64_t held_sets = 0;  // sets held all at once (a walk-forward holds the universe's)
  std::uint64_t listed = 0;     // entries of the answer
  // Candidates held by the threads at once, each with its applied plan and
  // its run; 0 when nothing is evaluated.
  std::uint64_t in_flight = 0;
  std::uint64_t params = 0;  // parameters of each set
  // Of those, the ones whose names are too long for a string's own buffer
  // (more than 15 bytes): each costs every held set a block of its own.
  std::uint64_t long_names = 0;
  std::uint64_t bars = 0;  // bars each candidate in flight runs over
  bool evaluated = false;  // listed entries carry a score and metrics
  // What the answer holds beyond its listed entries, as its caller estimates
  // it (a walk-forward's folds).
  std::uint64_t answer_bytes = 0;
};

// The peak memory of a sweep beyond the process's own, estimated from measured
// runs: a listed candidate's entry in the answer document and its text (with
// its scores and metrics when evaluated), and the held sets and candidates in
// flight.
std::uint64_t sweep_memory_bytes(const SweepFootprint& footprint);

// The number of the parameters' names longer than a string's own buffer, for
// long_names.
std::uint64_t long_name_count(const std::vector<tilvarscript_cuda_engine::ParamSpec>& params);

// Fails, naming the estimate and the memory available, when the sweep would
// take more than `available` bytes.
[[nodiscard]] tl::expected<void, std::string> check_sweep_fits(const SweepFootprint& footprint,
                                                               std::uint64_t available);

}  // namespace tilvar
