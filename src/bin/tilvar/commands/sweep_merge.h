// `tilvar sweep merge`: the answers of ranges of one sweep read one at a time
// and verified (documents/sweep_answer_view.h), one file named twice refused
// before any is read; with the sweep's own inputs (--contract and --bars with
// the options sweep takes with them), a sample of each piece's candidates
// evaluated again; then the pieces merged (evaluation/sweep_merge.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/sweep.h"

namespace tilvar {

// The candidates of each piece evaluated again when the inputs are given and
// --recompute is not.
inline constexpr std::size_t kDefaultRecomputedPerPiece = 16;

struct SweepMergeArguments {
  std::vector<std::string> answers{};
  // The contract file, bars file, window, fee and series; their universe and
  // range are the answers'.
  std::optional<SweepArguments> inputs{};
  std::optional<std::size_t> recompute{};  // candidates per piece; absent: all of them
  bool allow_gaps = false;
  std::optional<std::size_t> threads{};
  friend bool operator==(const SweepMergeArguments&, const SweepMergeArguments&) = default;
};

Finisher<SweepMergeArguments> declare_sweep_merge(CLI::App& app);
int run_command(const SweepMergeArguments& arguments);

}  // namespace tilvar
