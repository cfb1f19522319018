// The one order of quality scores, and of candidates by their scores, that
// every ranking of the tool uses: the worker's selection of the best, a
// sweep's K best, the merge of split sweeps, the holdout rank of a verdict,
// the probability of overfitting and the report's heatmap cells.
//
//   score_ranks_above(1.5, NaN);            // true: a number above every NaN
//   candidate_ranks_before(2.0, 7, 2.0, 9); // true: equal scores, lower index first
#pragma once

#include <cmath>
#include <cstdint>

namespace tilvar {

// A number ranks above every NaN, numbers by IEEE comparison (so 0.0 and -0.0
// tie); true when `a` ranks strictly above `b`.
inline bool score_ranks_above(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// Candidates: the higher score first, then (equal scores, or both NaN) the
// lower global index.
inline bool candidate_ranks_before(double a_score, std::uint64_t a_index, double b_score,
                                   std::uint64_t b_index) {
  if (score_ranks_above(a_score, b_score)) return true;
  if (score_ranks_above(b_score, a_score)) return false;
  return a_index < b_index;
}

}  // namespace tilvar
