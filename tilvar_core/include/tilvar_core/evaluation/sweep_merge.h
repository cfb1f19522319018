// Merging the answers of pieces of one sweep (each a `tilvar sweep --range`
// of the same contract, bars, fee and --top) into the answer of the union of
// their ranges, as pure functions of answers already verified
// (documents/sweep_answer_view.h); the command layer reads the files.
//
// The pieces must share every input member and benchmark (sweep-inputs) and
// --top (sweep-top), and their ranges must not overlap (sweep-ranges); ranges
// that leave a gap are refused unless gaps are allowed, and the merged answer
// then lists the ranges it covers. candidatesEvaluated is summed;
// bestGlobalIndex is the worker's rule over the union in global-index order
// (BestSelection, offered each piece's best as the piece holds
// it); the candidates are the full lists in global-index order or the K best
// in the sweep's rank order (candidate_ranks_before). When the ranges cover [a, b)
// without a gap the merged answer is byte for byte the answer of one sweep
// over [a, b).
//
// A seal catches mix-ups, not a dishonest machine: recompute_sweep_pieces
// evaluates again a sample of each piece's listed candidates (or all of them)
// from the sweep's own input and refuses a piece whose candidate differs
// (sweep-recompute).
//
//   auto merged = merge_sweep_answers(std::move(pieces), {.allow_gaps = false});
//   // {"bestGlobalIndex":...,"range":[0,1000000],"sweepId":"TGSW-...",...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/sweep_answer_view.h"

namespace tilvar {

inline constexpr const char* kCheckSweepInputs = "sweep-inputs";
inline constexpr const char* kCheckSweepTop = "sweep-top";
inline constexpr const char* kCheckSweepRanges = "sweep-ranges";
inline constexpr const char* kCheckSweepRecompute = "sweep-recompute";

// A verified answer and the name it is reported under (its file).
struct SweepPiece {
  std::string label;
  SweepAnswer answer;
};

struct SweepMergeOptions {
  bool allow_gaps = false;
};

// The checks merge_sweep_answers makes before it merges: sweep-inputs,
// sweep-top and sweep-ranges.
[[nodiscard]] tl::expected<void, std::string> check_sweep_pieces(
    const std::vector<SweepPiece>& pieces, const SweepMergeOptions& options);

// The sealed answer of the union of the pieces' ranges. Failures read
// "<label>: check <name> failed: ..." (the label "sweep" for a gap).
[[nodiscard]] tl::expected<qjson::Value, std::string> merge_sweep_answers(
    std::vector<SweepPiece> pieces, const SweepMergeOptions& options);

struct SweepRecomputeRequest {
  // The sweep's input document as `tilvar sweep` reads it (contract, bars,
  // feeBps, from, to, external); its universe and range are the pieces'.
  const qjson::Value& input;
  // The candidates recomputed of each piece, drawn at random with `seed`;
  // every listed one when absent.
  std::optional<std::size_t> per_piece;
  std::uint64_t seed = 0;
  std::size_t threads = 1;
};

// Checks that the input is the pieces' (its contract, bars, fee, window and
// series give their input members) and that each sampled candidate, evaluated
// again, is the piece's entry member for member.
[[nodiscard]] tl::expected<void, std::string> recompute_sweep_pieces(
    const std::vector<SweepPiece>& pieces, const SweepRecomputeRequest& request);

}  // namespace tilvar
