// The probability of backtest overfitting on matrices small enough to work out
// by hand, on one where a candidate dominates every block, and the sums per
// block of a trade log.
#include "tilvar_core/evaluation/overfitting.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tilvar {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SplitCase {
  const char* name;
  std::vector<std::vector<double>> returns;  // [candidate][block]
  std::uint64_t splits;
  std::uint64_t overfit_splits;
};

TEST(OverfittingTest, CountsOverfitSplitsOfHandWorkedMatrices) {
  const SplitCase cases[] = {
      // Four candidates, four blocks, overfit when rank <= 2 (rank / 5 <= 0.5).
      //   c0 4 0 0 0   c1 0 3 0 0   c2 0 0 2 1   c3 2 2 2 2
      //   J {0,1}: IS 4 3 0 4, c0 wins the tie with c3; OOS 0 0 3 4, rank 1: overfit
      //   J {0,2}: IS 4 0 2 4, c0; OOS 0 3 1 4, rank 1: overfit
      //   J {0,3}: IS 4 0 1 4, c0; OOS 0 3 2 4, rank 1: overfit
      //   J {1,2}: IS 0 3 2 4, c3; OOS 4 0 1 4, rank 3 (c0's equal 4 is not below)
      //   J {1,3}: IS 0 3 1 4, c3; OOS 4 0 2 4, rank 3
      //   J {2,3}: IS 0 0 3 4, c3; OOS 4 3 0 4, rank 3
      // Ties going to the higher index would make it 0 of 6.
      {"four_by_four", {{4, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 2, 1}, {2, 2, 2, 2}}, 6, 3},
      // Three candidates, overfit when rank <= 2 (rank / 4 <= 0.5, the boundary).
      //   J {0}: IS 2 0 0, c0; OOS 1 1 0: only c2 is strictly below, rank 2: overfit
      //   J {1}: IS 1 1 0, c0 wins the tie; OOS 2 0 0, rank 3
      // Counting equal OOS as below gives 0 of 2; ties to c1 give 2 of 2.
      {"boundary_and_strictness", {{2, 1}, {0, 1}, {0, 0}}, 2, 1},
      // A NaN never wins in sample:
      //   J {0}: IS NaN 1, c1; OOS 5 1, rank 1 of 2 (1 / 3): overfit
      //   J {1}: IS 5 1, c0; OOS NaN 1, nothing below a NaN, rank 1: overfit
      // Keeping a NaN first candidate as the winner gives 1 of 2.
      {"nan_in_sample", {{kNaN, 5}, {1, 1}}, 2, 2},
  };
  for (const SplitCase& c : cases) {
    auto estimate = estimate_overfitting(c.returns);
    ASSERT_TRUE(estimate.has_value()) << c.name << ": " << estimate.error();
    EXPECT_EQ(estimate->splits, c.splits) << c.name;
    EXPECT_EQ(estimate->overfit_splits, c.overfit_splits) << c.name;
    EXPECT_EQ(estimate->probability,
              static_cast<double>(c.overfit_splits) / static_cast<double>(c.splits))
        << c.name;
  }
}

TEST(OverfittingTest, ACandidateThatDominatesEveryBlockIsNeverOverfit) {
  // Sixteen blocks, as the round's training bars are cut: c0 is best in every
  // block, so it wins every in-sample half and tops every out-of-sample half.
  std::vector<std::vector<double>> returns(5, std::vector<double>(16));
  for (std::size_t b = 0; b < 16; ++b) {
    returns[0][b] = 3.0;
    returns[1][b] = b % 2 == 0 ? 2.0 : -1.0;
    returns[2][b] = b % 2 == 0 ? -1.0 : 2.5;
    returns[3][b] = 0.0;
    returns[4][b] = b < 8 ? 2.9 : -4.0;
  }
  auto estimate = estimate_overfitting(returns);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_EQ(estimate->splits, 12870u);
  EXPECT_EQ(estimate->overfit_splits, 0u);
  EXPECT_EQ(estimate->probability, 0.0);

  // The mirror image: the dominated candidate is the only one that never wins,
  // and the in-sample winner of each half is no longer best out of sample in
  // every split.
  returns[0].assign(16, -3.0);
  estimate = estimate_overfitting(returns);
  ASSERT_TRUE(estimate.has_value());
  EXPECT_GT(estimate->overfit_splits, 0u);
}

TEST(OverfittingTest, RefusesMatricesItCannotSplit) {
  const std::vector<std::vector<std::vector<double>>> malformed = {
      {}, {{1.0}}, {{1.0, 2.0, 3.0}}, {{1.0, 2.0}, {1.0}}, {std::vector<double>(34, 0.0)},
  };
  for (const auto& returns : malformed) {
    EXPECT_FALSE(estimate_overfitting(returns).has_value()) << returns.size();
  }
}

TEST(OverfittingTest, BlockReturnsSumEachBlockInTradeLogOrder) {
  using tilvarscript_cuda_engine::Trade;
  auto trade = [](std::uint64_t exit_index, double pnl_pct) {
    Trade t;
    t.exit_index = exit_index;
    t.entry_index = exit_index;
    t.pnl_pct = pnl_pct;
    return t;
  };
  // Block 0 adds 1, 1e16 and -1e16 in that order, giving 0 (the reverse order
  // would give 1); bar 50 starts block 1; bar 800 lies past the last block.
  const std::vector<Trade> trades = {trade(0, 1.0),    trade(10, 1e16), trade(49, -1e16),
                                     trade(50, 2.5),   trade(99, 0.25), trade(799, -7.0),
                                     trade(800, 100.0)};
  std::vector<double> expected(16, 0.0);
  expected[1] = 2.75;
  expected[15] = -7.0;
  EXPECT_EQ(block_returns(trades, 50, 16), expected);
}

}  // namespace
}  // namespace tilvar
