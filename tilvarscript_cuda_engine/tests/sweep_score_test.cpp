// The strategy quality score.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

BacktestMetrics metrics(std::uint64_t trades, double pnl, double drawdown, double win_rate) {
  BacktestMetrics m;
  m.trades = trades;
  m.pnl_pct = pnl;
  m.max_drawdown_pct = drawdown;
  m.win_rate_pct = win_rate;
  return m;
}

TEST(StrategyQualityScore, Examples) {
  struct Case {
    BacktestMetrics m;
    double benchmark;
    double expected;
  };
  const std::vector<Case> cases = {
      {metrics(10, 12.0, 20.0, 60.0), 5.0, 16.483},
      {metrics(3, -2.0, 5.0, 33.3333), 1.0, -12.783},
      {metrics(20, 0, 0, 0), 0, 2.75},
      // Activity credit stops at 15 trades.
      {metrics(15, 0, 0, 45), 0, 5.0},
      {metrics(40, 0, 0, 45), 0, 5.0},
      // 4 trades pay the thin-sample penalty, 5 do not.
      {metrics(4, 0, 0, 45), 0, -8.667},
      {metrics(5, 0, 0, 45), 0, 1.667},
      // The drawdown allowance is 18 %.
      {metrics(20, 0, 18.0, 45), 0, 5.0},
      {metrics(20, 0, 18.5, 45), 0, 4.4},
      // A NaN drawdown costs nothing.
      {metrics(20, 0, kNaN, 45), 0, 5.0},
      // Totals of exactly x.5 thousandths round away from zero: 5.0625 and
      // -5.0625 (the benchmark equals the return, so the return term is exact).
      {metrics(20, 0.0625, 0, 45), 0.0625, 5.063},
      {metrics(20, -10.0625, 0, 45), -10.0625, -5.063},
      // Thousandfold totals near a half, where the order of the operations
      // decides the last bit: w + (d + s) rather than (w + d) + s, and
      // (pnl - benchmark) * 0.4 + pnl rather than pnl * 1.4 - benchmark * 0.4.
      {metrics(22, -14.52, 39.69, 59.09), 0.0, -40.651},
      {metrics(18, -11.82, 14.15, 38.89), 0.0, -11.854},
      {metrics(0, kNaN, kNaN, kNaN), kNaN, -10000.0},
      {metrics(0, 50, 0, 100), 0, -10000.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strategy_quality_score_v2_for_metrics(c.m, c.benchmark), c.expected)
        << c.m.trades << " trades, pnl " << c.m.pnl_pct << ", drawdown " << c.m.max_drawdown_pct;
  }
}

TEST(StrategyQualityScore, NaNReturnGivesNaN) {
  EXPECT_TRUE(std::isnan(strategy_quality_score_v2_for_metrics(metrics(7, kNaN, 1, 50), 0)));
  EXPECT_TRUE(std::isnan(strategy_quality_score_v2_for_metrics(metrics(7, 1, 1, 50), kNaN)));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
