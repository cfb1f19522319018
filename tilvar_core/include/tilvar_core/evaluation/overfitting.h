// How likely the best of a sweep on its training bars is luck: the probability
// of backtest overfitting by combinatorially symmetric cross-validation. The
// training bars are cut into blocks, each candidate's returns summed per block;
// every way of choosing half of the blocks is one split, whose in-sample half
// picks the candidate with the highest sum and whose out-of-sample half ranks
// that candidate among all. A split is overfit when the in-sample winner ranks
// in the lower half out of sample; the probability is the share of such splits.
//
//   auto m = block_returns(metrics.trade_log, 50, 16);  // one row per candidate
//   auto estimate = estimate_overfitting(matrix);       // 12870 splits for 16 blocks
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "tilvar_core/rules/score_order.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

// The sum of the pnl_pct of the trades in each block, in trade-log order: a
// trade belongs to the block of its exit bar, block b holding bars
// b * block_bars to (b + 1) * block_bars - 1. A trade exiting at or after
// block_bars * blocks belongs to no block.
std::vector<double> block_returns(const std::vector<tilvarscript_cuda_engine::Trade>& trades,
                                  std::size_t block_bars, std::size_t blocks);

struct OverfittingEstimate {
  std::uint64_t splits = 0;  // C(blocks, blocks / 2)
  std::uint64_t overfit_splits = 0;
  double probability = 0.0;  // overfit_splits / splits
};

// `returns[c][b]` is candidate c's sum over block b; every row has the same even
// number of blocks, 2 to 32. For every set J of half the blocks, in
// lexicographic order: IS[c] and OOS[c] are the sums over J and over the other
// blocks, each added in increasing block; c* is the highest IS (the lowest c on
// ties, a NaN only when every IS is one); its rank is 1 + the number of
// candidates whose OOS ranks strictly below OOS[c*], and the split is overfit
// when rank / (candidates + 1) <= 0.5. Fails on an empty matrix, ragged rows or
// a block count outside that range.
[[nodiscard]] tl::expected<OverfittingEstimate, std::string> estimate_overfitting(
    const std::vector<std::vector<double>>& returns);

}  // namespace tilvar
