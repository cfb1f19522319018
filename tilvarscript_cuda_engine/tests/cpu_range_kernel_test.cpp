#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// Bit-level equality, so that NaN equals NaN and 0.0 differs from -0.0.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Empty when the two results are identical, else the first difference.
std::string difference(const BacktestMetrics& a, const BacktestMetrics& b) {
  if (a.mode != b.mode) return "mode";
  if (!same_bits(a.equity_final, b.equity_final)) return "equity_final";
  if (!same_bits(a.pnl_pct, b.pnl_pct)) return "pnl_pct";
  if (!same_bits(a.max_drawdown_pct, b.max_drawdown_pct)) return "max_drawdown_pct";
  if (a.trades != b.trades) return "trades";
  if (!same_bits(a.win_rate_pct, b.win_rate_pct)) return "win_rate_pct";
  if (a.bars_processed != b.bars_processed) return "bars_processed";
  if (a.strategy_name != b.strategy_name || a.asset != b.asset) return "names";
  if (a.trade_log.size() != b.trade_log.size()) return "trade count";
  for (std::size_t k = 0; k < a.trade_log.size(); ++k) {
    const Trade& x = a.trade_log[k];
    const Trade& y = b.trade_log[k];
    if (x.side != y.side || x.entry_index != y.entry_index || x.exit_index != y.exit_index ||
        x.reason != y.reason || !same_bits(x.entry_price, y.entry_price) ||
        !same_bits(x.exit_price, y.exit_price) || !same_bits(x.pnl_pct, y.pnl_pct)) {
      return "trade " + std::to_string(k);
    }
  }
  return {};
}

std::vector<Bar> wave(std::size_t n) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double c = 100.0 + 6.0 * std::sin(x / 9.0) + 2.0 * std::cos(x / 2.3);
    bars.push_back(Bar{{}, c - 0.3, c + 0.8, c - 0.9, c, 900.0 + 50.0 * std::sin(x)});
  }
  return bars;
}

TEST(RangeKernelTest, EachCandidateMatchesItsReferenceRun) {
  const std::vector<Bar> bars = wave(240);
  std::vector<TilvarScriptPlan> plans;
  for (int fast = 3; fast < 9; ++fast) {
    TilvarScriptPlan plan;
    plan.entry_conditions = {"ema(" + std::to_string(fast) + ") crosses above sma(12)",
                             "and rsi(14) < 70"};
    plan.short_entry_conditions = {"price < wma(" + std::to_string(fast * 3) + ")"};
    plan.trailing_stop_pct = 1.0;
    plans.push_back(plan);
  }
  ExternalSeriesContext context;
  context.series["flow"] = std::vector<std::optional<double>>(240, 1.5);
  for (const ExternalSeriesContext* ctx : {static_cast<const ExternalSeriesContext*>(nullptr),
                                           static_cast<const ExternalSeriesContext*>(&context)}) {
    auto all = run_candidate_range(
        {.plans = plans, .bars = bars, .fee_bps = 7.5, .context = ctx, .first_entry_bar = 70});
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), plans.size());
    for (std::size_t k = 0; k < plans.size(); ++k) {
      auto one = run_reference_from_entry(
          BacktestRequest{plans[k], bars, 7.5, ExecutionMode::CpuReference}, ctx, 70);
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(difference((*all)[k], *one), "") << k;
    }
  }
}

TEST(RangeKernelTest, TooFewBarsFailsAsTheReferenceDoes) {
  const std::vector<Bar> bars = wave(59);
  const std::vector<TilvarScriptPlan> plans(2);
  auto all = run_candidate_range({.plans = plans, .bars = bars});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), EngineError::not_enough_bars(60, 59));
  auto none = run_candidate_range({.plans = {}, .bars = wave(60)});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
