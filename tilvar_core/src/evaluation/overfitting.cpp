#include "tilvar_core/evaluation/overfitting.h"

#include <cmath>

namespace tilvar {

namespace {

constexpr std::size_t kMaxBlocks = 32;

// The in-sample half of the first split, 0 to half - 1; false after the last.
bool next_half(std::vector<std::size_t>& chosen, std::size_t blocks) {
  const std::size_t half = chosen.size();
  std::size_t i = half;
  while (i > 0 && chosen[i - 1] == blocks - half + (i - 1)) --i;
  if (i == 0) return false;
  ++chosen[i - 1];
  for (std::size_t j = i; j < half; ++j) chosen[j] = chosen[j - 1] + 1;
  return true;
}

}  // namespace

std::vector<double> block_returns(const std::vector<tilvarscript_cuda_engine::Trade>& trades,
                                  std::size_t block_bars, std::size_t blocks) {
  std::vector<double> sums(blocks, 0.0);
  for (const tilvarscript_cuda_engine::Trade& trade : trades) {
    const std::uint64_t block = trade.exit_index / block_bars;
    if (block < blocks) sums[block] += trade.pnl_pct;
  }
  return sums;
}

tl::expected<OverfittingEstimate, std::string> estimate_overfitting(
    const std::vector<std::vector<double>>& returns) {
  if (returns.empty()) return tl::unexpected(std::string("there is no candidate to rank"));
  const std::size_t blocks = returns.front().size();
  if (blocks < 2 || blocks > kMaxBlocks || blocks % 2 != 0) {
    return tl::unexpected("the block count " + std::to_string(blocks) +
                          " is not even and from 2 to " + std::to_string(kMaxBlocks));
  }
  for (const std::vector<double>& row : returns) {
    if (row.size() != blocks) {
      return tl::unexpected(std::string("the candidates do not have the same blocks"));
    }
  }

  const std::size_t candidates = returns.size();
  std::vector<bool> in_sample(blocks);
  std::vector<std::size_t> chosen(blocks / 2);
  for (std::size_t j = 0; j < chosen.size(); ++j) chosen[j] = j;
  std::vector<double> outside(candidates);
  OverfittingEstimate estimate;
  do {
    in_sample.assign(blocks, false);
    for (std::size_t b : chosen) in_sample[b] = true;
    std::size_t winner = 0;
    double winner_in = 0.0;
    for (std::size_t c = 0; c < candidates; ++c) {
      double inside = 0.0;
      double out = 0.0;
      for (std::size_t b = 0; b < blocks; ++b) {
        if (in_sample[b]) {
          inside += returns[c][b];
        } else {
          out += returns[c][b];
        }
      }
      outside[c] = out;
      if (c == 0 || score_ranks_above(inside, winner_in)) {
        winner = c;
        winner_in = inside;
      }
    }
    std::uint64_t rank = 1;
    for (std::size_t c = 0; c < candidates; ++c) {
      if (score_ranks_above(outside[winner], outside[c])) ++rank;
    }
    // rank / (candidates + 1) <= 0.5, in whole numbers.
    if (2 * rank <= candidates + 1) ++estimate.overfit_splits;
    ++estimate.splits;
  } while (next_half(chosen, blocks));
  estimate.probability =
      static_cast<double>(estimate.overfit_splits) / static_cast<double>(estimate.splits);
  return estimate;
}

}  // namespace tilvar
