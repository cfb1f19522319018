#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qjson/canonical_json.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// A market whose closes and entry signals are set bar by bar. Every bar spans
// close ± 0.5 (so a flat stretch has an ATR of exactly 1); a signal bar opens at
// its close and so is a doji, every other bar has a body of half its range.
class Market {
 public:
  explicit Market(std::size_t n) : closes_(n, 100.0) {}

  Market& close(std::size_t i, double c) {
    closes_[i] = c;
    return *this;
  }
  // Closes from bar `first` on, one per value.
  Market& closes(std::size_t first, const std::vector<double>& values) {
    for (std::size_t k = 0; k < values.size(); ++k) closes_[first + k] = values[k];
    return *this;
  }
  Market& signal(std::size_t i) {
    signals_.insert(i);
    return *this;
  }

  std::vector<Bar> bars() const {
    std::vector<Bar> bars;
    for (std::size_t i = 0; i < closes_.size(); ++i) {
      const double c = closes_[i];
      const double open = signals_.count(i) ? c : c - 0.5;
      bars.push_back(Bar{{}, open, c + 0.5, c - 0.5, c, 1000.0});
    }
    return bars;
  }

 private:
  std::vector<double> closes_;
  std::set<std::size_t> signals_;
};

// Long entries on signal bars; the percent exits are far away, and their
// presence keeps positions from leaving when the signal fades.
TilvarScriptPlan signal_plan() {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"candle_doji"};
  plan.take_profit_pct = 50.0;
  plan.stop_loss_pct = 50.0;
  return plan;
}

BacktestMetrics run(const TilvarScriptPlan& plan, const Market& market, double fee_bps = 0.0) {
  BacktestRequest request{plan, market.bars(), fee_bps, ExecutionMode::CpuReference};
  EngineResult<BacktestMetrics> result = run_cpu_reference(request);
  EXPECT_TRUE(result.has_value()) << result.error().render();
  return result ? *result : BacktestMetrics{};
}

std::vector<std::uint64_t> entry_bars(const BacktestMetrics& m) {
  std::vector<std::uint64_t> entries;
  for (const Trade& trade : m.trade_log) entries.push_back(trade.entry_index);
  return entries;
}

TEST(BacktestTest, NeedsSixtyBarsAndVisitsFromBar55) {
  const std::vector<Bar> short_list = Market(59).bars();
  EngineResult<BacktestMetrics> refused = run_cpu_reference(
      BacktestRequest{signal_plan(), short_list, 0.0, ExecutionMode::CpuReference});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().render(), "not enough bars: need at least 60, got 59");

  // A signal at bar 54 is never looked at; the one at 57 opens a position that
  // the end of the data closes.
  const BacktestMetrics m = run(signal_plan(), Market(60).signal(54).signal(57));
  EXPECT_EQ(m.bars_processed, 60u);
  ASSERT_EQ(m.trades, 1u);
  EXPECT_EQ(m.trade_log[0], (Trade{"long", 57, 59, 100.0, 100.0, 0.0, "final_close"}));
}

TEST(BacktestTest, ExitsInPriorityOrder) {
  struct Case {
    std::string_view name;
    std::function<void(TilvarScriptPlan&)> configure;
    std::vector<double> closes_after_entry;
    std::string_view reason;
    std::uint64_t exit_index;
    std::function<void(Market&)> market = nullptr;  // changes before the entry's closes
  };
  const std::optional<double> none;
  const Case cases[] = {
      {"take profit at exactly +5",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = 5.0;
         p.stop_loss_pct = 3.0;
       },
       {103.0, 105.0},
       "take_profit",
       102},
      {"stop loss at exactly -3",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = 5.0;
         p.stop_loss_pct = 3.0;
       },
       {98.0, 97.0},
       "stop_loss",
       102},
      // The ATR at entry is 1: the target lies at 102, below the 5 % target.
      {"ATR take profit before the percent target",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = 5.0;
         p.take_profit_atr_multiple = 2.0;
       },
       {101.0, 102.0},
       "take_profit",
       102},
      {"ATR stop loss before the percent stop",
       [&](TilvarScriptPlan& p) {
         p.stop_loss_pct = 3.0;
         p.stop_loss_atr_multiple = 1.5;
       },
       {99.0, 98.5},
       "stop_loss",
       102},
      {"take profit before timeout",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = 5.0;
         p.timeout_bars = 1;
       },
       {105.0},
       "take_profit",
       101},
      {"trailing stop in profit",
       [&](TilvarScriptPlan& p) { p.trailing_stop_pct = 2.0; },
       {104.0, 101.9},
       "trailing_stop",
       102},
      // 2.08 % below the high mark, but under water.
      {"no trailing stop at a loss",
       [&](TilvarScriptPlan& p) {
         p.trailing_stop_pct = 2.0;
         p.timeout_bars = 4;
       },
       {101.0, 98.9, 100.0},
       "timeout",
       104},
      {"timeout", [&](TilvarScriptPlan& p) { p.timeout_bars = 3; }, {}, "timeout", 103},
      {"entry failure without a profit-taking exit",
       [&](TilvarScriptPlan& p) { p.take_profit_pct = none; },
       {},
       "signal",
       101},
      {"a zero timeout takes no profit",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = none;
         p.timeout_bars = 0;
       },
       {},
       "signal",
       101},
      {"entry failure on request",
       [&](TilvarScriptPlan& p) { p.signal_exit_on_entry_failure = true; },
       {},
       "signal",
       101},
      // The return is (c - entry) / entry * 100, exactly 1.5 here; c / entry - 1
      // would fall short of it.
      {"take profit at exactly +1.5",
       [&](TilvarScriptPlan& p) { p.take_profit_pct = 1.5; },
       {101.5},
       "take_profit",
       101},
      {"trailing stop at exactly its distance",
       [&](TilvarScriptPlan& p) { p.trailing_stop_pct = 2.0; },
       {125.0, 122.52, 122.5},
       "trailing_stop",
       103},
      // A short's retreat is measured from its low mark: 1.2 / 60 = 2 %.
      {"short trailing stop",
       [&](TilvarScriptPlan& p) {
         p.short_entry_conditions = {"candle_doji"};
         p.entry_conditions.clear();
         p.trailing_stop_pct = 2.0;
       },
       {60.0, 61.2},
       "trailing_stop",
       102,
       [](Market& m) { m.signal(101).signal(102).signal(103); }},
      {"no trailing stop at break-even",
       [&](TilvarScriptPlan& p) {
         p.trailing_stop_pct = 2.0;
         p.timeout_bars = 2;
       },
       {110.0, 100.0},
       "timeout",
       102},
      {"a zero trailing stop does not apply",
       [&](TilvarScriptPlan& p) {
         p.trailing_stop_pct = 0.0;
         p.timeout_bars = 2;
       },
       {101.0, 102.0},
       "timeout",
       102},
      // A range spike before the entry lifts the 14-bar ATR to 33 / 14 while the
      // 1-bar ATR of the stop stays 1: the target lies above 104.7, not at 102.
      {"ATR take profit with its own period",
       [&](TilvarScriptPlan& p) {
         p.take_profit_atr_multiple = 2.0;
         p.stop_loss_atr_period = 1;
         p.timeout_bars = 1;
       },
       {103.0},
       "timeout",
       101,
       [](Market& m) { m.close(95, 110.0); }},
      {"a timeout takes profit",
       [&](TilvarScriptPlan& p) {
         p.take_profit_pct = none;
         p.timeout_bars = 3;
       },
       {},
       "timeout",
       103},
      {"a zero take profit takes profit",
       [&](TilvarScriptPlan& p) { p.take_profit_pct = 0.0; },
       {99.0, 100.0},
       "take_profit",
       102},
      // ema(2) crosses below ema(3) at bar 102 while the entry still holds; only
      // the entry's failure at bar 103 closes the position.
      {"entry-failure mode asks no reversal",
       [&](TilvarScriptPlan& p) {
         p.entry_conditions = {"candle_doji", "or ema(2) crosses above ema(3)"};
         p.signal_exit_on_entry_failure = true;
       },
       {100.0, 95.0, 95.0},
       "signal",
       103,
       [](Market& m) { m.signal(101).signal(102); }},
  };
  for (const Case& c : cases) {
    TilvarScriptPlan plan = signal_plan();
    c.configure(plan);
    Market market(150);
    if (c.market) c.market(market);
    const BacktestMetrics m = run(plan, market.signal(100).closes(101, c.closes_after_entry));
    ASSERT_GE(m.trades, 1u) << c.name;
    EXPECT_EQ(m.trade_log[0].entry_index, 100u) << c.name;
    EXPECT_EQ(m.trade_log[0].reason, c.reason) << c.name;
    EXPECT_EQ(m.trade_log[0].exit_index, c.exit_index) << c.name;
  }
}

TEST(BacktestTest, FeesAdjustBothFills) {
  TilvarScriptPlan plan = signal_plan();
  plan.take_profit_pct = 5.0;
  const BacktestMetrics m = run(plan, Market(150).signal(100).closes(101, {110.0}), 10.0);
  ASSERT_EQ(m.trades, 1u);
  const Trade& trade = m.trade_log[0];
  EXPECT_DOUBLE_EQ(trade.entry_price, 100.1);
  EXPECT_DOUBLE_EQ(trade.exit_price, 109.89);
  EXPECT_DOUBLE_EQ(trade.pnl_pct, (109.89 - 100.1) / 100.1 * 100.0);
  EXPECT_EQ(m.equity_final, 10978.02);  // 10000 / 100.1 units sold at 109.89
  EXPECT_EQ(m.pnl_pct, 9.78);
}

TEST(BacktestTest, ShortEntriesWithoutLongConditions) {
  TilvarScriptPlan plan = signal_plan();
  plan.entry_conditions.clear();
  plan.short_entry_conditions = {"candle_doji"};
  const BacktestMetrics m =
      run(plan, Market(150).signal(100).signal(101).signal(102).close(103, 90.0), 10.0);
  ASSERT_EQ(m.trades, 1u);
  const Trade& trade = m.trade_log[0];
  EXPECT_EQ(trade.side, "short");
  EXPECT_EQ(trade.entry_index, 100u);
  EXPECT_EQ(trade.exit_index, 103u);
  EXPECT_EQ(trade.reason, "signal");
  EXPECT_DOUBLE_EQ(trade.entry_price, 99.9);
  EXPECT_DOUBLE_EQ(trade.exit_price, 90.09);
  EXPECT_NEAR(trade.pnl_pct, (99.9 - 90.09) / 99.9 * 100.0, 1e-12);
  // The sale proceeds stay in cash; the buy-back of 10000 / 99.9 units is paid from it.
  EXPECT_EQ(m.equity_final, 10981.98);
}

TEST(BacktestTest, FinalCloseAtTheLastBar) {
  const BacktestMetrics held = run(signal_plan(), Market(150).signal(100).close(149, 101.0));
  ASSERT_EQ(held.trades, 1u);
  EXPECT_EQ(held.trade_log[0].exit_index, 149u);
  EXPECT_EQ(held.trade_log[0].reason, "final_close");
  EXPECT_EQ(held.equity_final, 10100.0);

  // Opened on the last bar, closed on it at the same price: no win.
  const BacktestMetrics last = run(signal_plan(), Market(150).signal(149));
  ASSERT_EQ(last.trades, 1u);
  EXPECT_EQ(last.trade_log[0].entry_index, 149u);
  EXPECT_EQ(last.trade_log[0].exit_index, 149u);
  EXPECT_EQ(last.trade_log[0].pnl_pct, 0.0);
  EXPECT_EQ(last.win_rate_pct, 0.0);
}

TEST(BacktestTest, CooldownCountsBarsAfterAnExit) {
  struct Case {
    std::optional<std::uint64_t> cooldown;
    std::vector<std::size_t> signals;
    std::vector<std::uint64_t> entries;
  };
  // Every position times out one bar after its entry: the first one at bar 200.
  const Case cases[] = {
      {2, {199, 201, 202, 203}, {199, 203}},
      // The exit bar itself may open again; that position's exit at 201 blocks 202 and 203.
      {2, {199, 200, 202, 203, 204}, {199, 200, 204}},
      {std::nullopt, {199, 201}, {199, 201}},
      {0, {199, 200, 201}, {199, 200, 201}},
  };
  for (const Case& c : cases) {
    TilvarScriptPlan plan = signal_plan();
    plan.timeout_bars = 1;
    plan.cooldown_bars = c.cooldown;
    Market market(260);
    for (std::size_t i : c.signals) market.signal(i);
    EXPECT_EQ(entry_bars(run(plan, market)), c.entries) << c.cooldown.value_or(99);
  }
}

TEST(BacktestTest, SizeFractionIsClampedToOne) {
  TilvarScriptPlan plan = signal_plan();
  plan.take_profit_pct = 5.0;
  const Market market = Market(150).signal(100).closes(101, {105.0});
  const auto with_size = [&](double f) {
    plan.size_fraction = f;
    return run(plan, market);
  };
  EXPECT_EQ(with_size(1.0).equity_final, 10500.0);
  EXPECT_EQ(with_size(0.5).equity_final, 10250.0);
  const BacktestMetrics none = with_size(0.0);
  EXPECT_EQ(none.trades, 0u);
  EXPECT_EQ(none.equity_final, 10000.0);
  EXPECT_EQ(qjson::canonical_json::write(metrics_to_json(with_size(1.5))),
            qjson::canonical_json::write(metrics_to_json(with_size(1.0))));
}

TEST(BacktestTest, Metrics) {
  // A +5 % trade, a trade of exactly 0 at the last bar, and a 10 % dip while held.
  TilvarScriptPlan plan = signal_plan();
  plan.take_profit_pct = 5.0;
  Market market(150);
  market.signal(100).closes(101, {90.0, 100.0, 105.0});
  for (std::size_t i = 104; i < 150; ++i) market.close(i, 105.0);
  const BacktestMetrics m = run(plan, market.signal(149));
  ASSERT_EQ(m.trades, 2u);
  EXPECT_EQ(m.trade_log[0].reason, "take_profit");
  EXPECT_EQ(m.trade_log[1].pnl_pct, 0.0);
  EXPECT_EQ(m.win_rate_pct, 50.0);
  EXPECT_EQ(m.pnl_pct, 5.0);
  EXPECT_EQ(m.max_drawdown_pct, 10.0);
  EXPECT_EQ(m.strategy_name, "TilvarScript Strategy");
  EXPECT_EQ(m.asset, "BTC");
  EXPECT_EQ(m.mode, ExecutionMode::CpuReference);

  const BacktestMetrics idle = run(plan, Market(150));
  EXPECT_EQ(idle.trades, 0u);
  EXPECT_EQ(idle.win_rate_pct, 0.0);
  EXPECT_EQ(idle.max_drawdown_pct, 0.0);

  // Without capital nothing opens and the return is undefined.
  plan.capital = 0.0;
  const BacktestMetrics broke = run(plan, Market(150).signal(100));
  EXPECT_EQ(broke.trades, 0u);
  EXPECT_TRUE(std::isnan(broke.pnl_pct));
  EXPECT_EQ(broke.max_drawdown_pct, 0.0);
  plan.capital = -1000.0;
  EXPECT_EQ(run(plan, Market(150).signal(100)).trades, 0u);

  // Two-decimal rounding takes halves away from zero: 10000.125 is exact.
  plan.capital = 10000.125;
  EXPECT_EQ(run(plan, Market(150)).equity_final, 10000.13);

  // The marks of the held position lose the entry fee (0.99 %); the final cash
  // after the closing fee, 10000 / 101 * 99, is what deepens the drawdown.
  const BacktestMetrics fees = run(signal_plan(), Market(150).signal(100), 100.0);
  EXPECT_EQ(fees.equity_final, 9801.98);
  EXPECT_EQ(fees.max_drawdown_pct, 1.98);
}

// A wavy market for the reversal exit, with uneven volume so that volume
// weighting changes the crossings.
std::vector<Bar> wave_bars() {
  std::vector<Bar> bars;
  for (int i = 0; i < 140; ++i) {
    const double x = static_cast<double>(i);
    const double c = 100.0 + 6.0 * std::sin(x / 6.0) + 2.5 * std::sin(x * 1.7);
    bars.push_back(Bar{{}, c, c + 1.0, c - 1.0, c, 1000.0 + 800.0 * std::sin(x * 0.9)});
  }
  return bars;
}

bool crosses_down(MovingAverage ma, Bars b, std::size_t i, std::uint64_t p1, std::uint64_t p2) {
  return i > 0 && ma(b, i - 1, p1) >= ma(b, i - 1, p2) && ma(b, i, p1) < ma(b, i, p2);
}

TEST(ReversalExitTest, AgreesWithTheTurnedCrossingAtEveryBar) {
  using Truth = bool (*)(Bars, std::size_t);
  struct Case {
    std::vector<std::string> lines;
    Truth expected;
    Truth decoy = nullptr;  // must differ from `expected` somewhere in the fixture
  };
  const Truth never = [](Bars, std::size_t) { return false; };
  const Truth ema_5_10 = [](Bars b, std::size_t i) { return crosses_down(ema, b, i, 5, 10); };
  const Case cases[] = {
      {{"ema(5) crosses above ema(10)"}, ema_5_10},
      {{"and and EMA(5) crosses above ema(10) and rsi(14) < 70"}, ema_5_10},
      {{"rsi(14) < 30", "or ema(5) crosses above ema(10)"}, ema_5_10},
      {{"vwma(3) crosses above vwma(8)"},
       [](Bars b, std::size_t i) { return crosses_down(vwma, b, i, 3, 8); },
       [](Bars b, std::size_t i) { return crosses_down(wma, b, i, 3, 8); }},
      // The first average that applies decides its line.
      {{"sma(5) crosses above sma(10) and ema(3) crosses above ema(8)"},
       [](Bars b, std::size_t i) { return crosses_down(sma, b, i, 5, 10); },
       [](Bars b, std::size_t i) {
         return crosses_down(sma, b, i, 5, 10) || crosses_down(ema, b, i, 3, 8);
       }},
      {{"price crosses above ema(10)"},
       never,
       [](Bars b, std::size_t i) { return price_crosses_ma(b, i, 10, ema, false); }},
      {{"ema(5) > ema(10)"}, never, ema_5_10},
      {{}, never},
  };
  const std::vector<Bar> bars = wave_bars();
  for (const Case& c : cases) {
    bool decoy_differs = false;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const bool expected = c.expected(bars, i);
      ASSERT_EQ(should_exit_on_signal(c.lines, bars, i, nullptr), expected)
          << (c.lines.empty() ? "" : c.lines.back()) << " at bar " << i;
      if (c.decoy != nullptr && c.decoy(bars, i) != expected) decoy_differs = true;
    }
    if (c.decoy != nullptr) {
      EXPECT_TRUE(decoy_differs) << "fixture does not separate " << c.lines.back();
    }
  }
}

TEST(ReversalExitTest, ExternalLinesAreTurnedAround) {
  ExternalSeriesContext context;
  context.series["x"] = {std::nullopt, 1.0, -1.0};
  const std::vector<Bar> bars = wave_bars();
  struct Case {
    std::string_view line;
    bool expected;
  };
  const Case cases[] = {
      {"external(x) crosses above 0", true},
      {"and and or external(X) crosses above 0", true},
      // Only exact lower-case prefixes are removed, "and " before "or ".
      {"And external(x) crosses above 0", false},
      {"or and external(x) crosses above 0", false},
      {"external(x) crosses below 0", false},  // turned into "crosses above"
      {"external(x) < 0", false},              // no crossing: nothing to turn
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_exit_on_signal({std::string(c.line)}, bars, 2, &context), c.expected)
        << c.line;
  }
  EXPECT_FALSE(should_exit_on_signal({"external(x) crosses above 0"}, bars, 2, nullptr));
}

double cents(double x) { return std::round(x * 100.0) / 100.0; }

// 300 bars of a drifting wave with two sharp drops. Prices are rounded to cents
// so that the last bit of the platform's sin and cos cannot reach them.
std::vector<Bar> golden_bars() {
  std::vector<Bar> bars;
  double previous = 100.0;
  for (int i = 0; i < 300; ++i) {
    const double x = static_cast<double>(i);
    double base = 100.0 + 0.04 * x + 7.0 * std::sin(x / 11.0) + 2.5 * std::cos(x / 3.7) +
                  1.2 * std::sin(x * 1.9);
    if (i >= 120 && i < 135) base -= 6.0;
    if (i >= 210 && i < 216) base -= 9.0;
    Bar bar;
    bar.close = cents(base);
    bar.open = i == 0 ? cents(base - 0.2) : previous;
    bar.high = cents(std::max(bar.open, bar.close) + 0.3 + 0.4 * std::fabs(std::sin(x * 0.7)));
    bar.low = cents(std::min(bar.open, bar.close) - 0.3 - 0.4 * std::fabs(std::cos(x * 1.3)));
    bar.volume = cents(1000.0 + 400.0 * std::sin(x / 5.0) + 150.0 * std::cos(x * 2.3));
    previous = bar.close;
    bars.push_back(bar);
  }
  return bars;
}

struct GoldenPlan {
  std::string_view file;
  TilvarScriptPlan plan;
};

std::vector<GoldenPlan> golden_plans() {
  std::vector<GoldenPlan> plans;
  TilvarScriptPlan crossover;
  crossover.name = "EMA crossover with RSI filter";
  crossover.entry_conditions = {"ema(5) crosses above ema(13)", "and rsi(14) < 70"};
  crossover.take_profit_pct = 4.0;
  crossover.stop_loss_pct = 2.0;
  plans.push_back({"ema_crossover_rsi.json", crossover});

  TilvarScriptPlan short_side;
  short_side.name = "Short below the average";
  short_side.short_entry_conditions = {"price < sma(20)", "and rsi(14) < 50"};
  short_side.take_profit_pct = 3.0;
  short_side.stop_loss_pct = 2.0;
  short_side.size_fraction = 0.5;
  plans.push_back({"short_below_sma.json", short_side});

  TilvarScriptPlan atr;
  atr.name = "ATR exits with trailing stop";
  atr.entry_conditions = {"price crosses above sma(20)"};
  atr.take_profit_pct.reset();
  atr.stop_loss_pct.reset();
  atr.take_profit_atr_multiple = 3.0;
  atr.take_profit_atr_period = 14;
  atr.stop_loss_atr_multiple = 1.5;
  atr.stop_loss_atr_period = 10;
  atr.trailing_stop_pct = 1.5;
  atr.cooldown_bars = 5;
  plans.push_back({"atr_trailing_cooldown.json", atr});

  TilvarScriptPlan failure;
  failure.name = "Exit on entry failure";
  failure.entry_conditions = {"price > ema(20)", "and rsi(14) < 65"};
  failure.signal_exit_on_entry_failure = true;
  failure.take_profit_pct = 6.0;
  failure.stop_loss_pct = 3.0;
  failure.timeout_bars = 30;
  plans.push_back({"entry_failure_exit.json", failure});
  return plans;
}

std::string golden_path(std::string_view file) {
  return std::string(TILVAR_SOURCE_DIR) + "/tilvarscript_cuda_engine/tests/golden/" +
         std::string(file);
}

// TILVAR_WRITE_GOLDEN=1 rewrites the files instead of comparing with them.
TEST(BacktestGoldenTest, MetricsMatchCommittedDocuments) {
  const char* write = std::getenv("TILVAR_WRITE_GOLDEN");
  const bool rewrite = write != nullptr && std::string_view(write) == "1";
  const std::vector<Bar> bars = golden_bars();
  for (const GoldenPlan& golden : golden_plans()) {
    EngineResult<BacktestMetrics> metrics =
        run_cpu_reference(BacktestRequest{golden.plan, bars, 10.0, ExecutionMode::CpuReference});
    ASSERT_TRUE(metrics.has_value()) << golden.file;
    EXPECT_GT(metrics->trades, 1u) << golden.file;
    const std::string text = qjson::canonical_json::write(metrics_to_json(*metrics)) + "\n";
    if (rewrite) {
      std::ofstream(golden_path(golden.file), std::ios::binary) << text;
      continue;
    }
    std::ifstream in(golden_path(golden.file), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << golden_path(golden.file);
    std::stringstream committed;
    committed << in.rdbuf();
    EXPECT_EQ(committed.str(), text) << golden.file;
  }
}

// Everything the loop reports, in order.
struct Recorder final : EquityObserver {
  std::vector<std::pair<std::size_t, double>> marks;
  std::vector<std::pair<std::size_t, double>> exits;
  void on_bar(std::size_t bar, double equity) override { marks.emplace_back(bar, equity); }
  void on_exit(std::size_t bar, double equity) override { exits.emplace_back(bar, equity); }
};

TEST(EquityObserverTest, ReportsTheLoopsOwnEquityAndChangesNothing) {
  const std::vector<Bar> bars = golden_bars();
  std::vector<GoldenPlan> plans = golden_plans();
  // Sizes that the loop takes as they are, and one that it clamps to 100 %.
  for (const double size : {0.25, 1.0, 1.5}) {
    for (std::size_t k : {0, 1}) {
      GoldenPlan sized = plans[k];
      sized.plan.size_fraction = size;
      plans.push_back(sized);
    }
  }
  for (const GoldenPlan& golden : plans) {
    const TilvarScriptPlan& plan = golden.plan;
    const std::string label =
        std::string(golden.file) + " at " + std::to_string(plan.size_fraction);
    const BacktestRequest request{plan, bars, 10.0, ExecutionMode::CpuReference};
    Recorder seen;
    const EngineResult<BacktestMetrics> watched =
        run_reference_from_entry(request, nullptr, kFirstEntryBar, &seen);
    const EngineResult<BacktestMetrics> plain = run_cpu_reference(request);
    ASSERT_TRUE(watched.has_value() && plain.has_value()) << label;
    EXPECT_EQ(qjson::canonical_json::write(metrics_to_json(*watched)),
              qjson::canonical_json::write(metrics_to_json(*plain)))
        << label;

    // One report per trade, at its exit bar, with the cash that the trade log
    // gives when each entry commits the clamped share of the cash.
    ASSERT_EQ(seen.exits.size(), plain->trades) << label;
    const double share = std::clamp(plan.size_fraction, 0.0, 1.0);
    double cash = plan.capital;
    for (std::size_t k = 0; k < plain->trade_log.size(); ++k) {
      const Trade& trade = plain->trade_log[k];
      const double alloc = share * cash;
      if (trade.side == "long") {
        cash = (cash - alloc) + alloc / trade.entry_price * trade.exit_price;
      } else {
        cash = (cash + alloc) + -alloc / trade.entry_price * trade.exit_price;
      }
      EXPECT_EQ(seen.exits[k], (std::pair<std::size_t, double>{trade.exit_index, cash}))
          << label << ", trade " << k;
    }
    EXPECT_EQ(cents(cash), plain->equity_final) << label;

    // Every visited bar once, in order; their marks and the final cash give the
    // run's drawdown.
    ASSERT_EQ(seen.marks.size(), bars.size() - kFirstEntryBar) << label;
    double peak = plan.capital;
    double worst = 0.0;
    for (std::size_t k = 0; k < seen.marks.size(); ++k) {
      const auto [bar, equity] = seen.marks[k];
      EXPECT_EQ(bar, kFirstEntryBar + k) << label;
      peak = std::max(peak, equity);
      worst = std::max(worst, (peak - equity) / peak * 100.0);
    }
    worst = std::max(worst, (peak - cash) / peak * 100.0);
    EXPECT_EQ(cents(worst), plain->max_drawdown_pct) << label;
  }
}

TEST(EquityObserverTest, TheLastBarCanCloseTwice) {
  // Each position times out one bar after its entry: 147 -> 148 (100 to 110,
  // all of the cash, as 150 % is clamped), 148 -> 149 (110 to 121), and the
  // position opened at 149 is closed there by the end of the data.
  TilvarScriptPlan plan = signal_plan();
  plan.timeout_bars = 1;
  plan.size_fraction = 1.5;
  const Market market =
      Market(150).signal(147).signal(148).signal(149).close(148, 110.0).close(149, 121.0);
  Recorder seen;
  const EngineResult<BacktestMetrics> m = run_reference_from_entry(
      BacktestRequest{plan, market.bars(), 0.0, ExecutionMode::CpuReference}, nullptr,
      kFirstEntryBar, &seen);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->trade_log.back().reason, "final_close");
  EXPECT_EQ(seen.exits, (std::vector<std::pair<std::size_t, double>>{
                            {148, 11000.0}, {149, 12100.0}, {149, 12100.0}}));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
