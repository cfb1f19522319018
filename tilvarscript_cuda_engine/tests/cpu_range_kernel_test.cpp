/*
 * Holds the range kernel to the results of simpler code on generated input. One test runs whole
 * plans through the kernel and through the reference backtest, another compares single indicator
 * series with the library functions bar by bar, which narrows down where a difference arises. The
 * seed drives the choices from which plans and bars are made, and failure messages print it so
 * that a case can be run again. The last test covers histories that are too short.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cpu/series.h"
#include "range_cases.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

using range_cases::Case;
using range_cases::Choices;
using range_cases::difference;

// Builds the failure text for one plan of a case, listing its long and short entry conditions. The
// index k must lie inside c.plans.
std::string describe(const Case& c, std::size_t k) {
  std::string text = "plan " + std::to_string(k) + ", " + std::to_string(c.bars.size()) +
                     " bars, first entry " + std::to_string(c.first_entry_bar) +
                     (c.context ? ", context" : "") + "\n  entry:";
  for (const std::string& line : c.plans[k].entry_conditions) text += "\n    " + line;
  text += "\n  short:";
  for (const std::string& line : c.plans[k].short_entry_conditions) text += "\n    " + line;
  return text;
}

// Kernel and reference over generated plans and markets, bit for bit. The
// number of cases can be raised with TILVAR_RANGE_CASES for longer runs.
TEST(RangeKernelTest, MatchesTheReferenceOnGeneratedCases) {
  std::uint64_t cases = 2000;
  // Text that does not start with a number yields 0 cases. The final check then compares 0 with 0
  // and fails, so a mistyped value cannot pass as a successful run.
  if (const char* text = std::getenv("TILVAR_RANGE_CASES"))
    cases = std::strtoull(text, nullptr, 10);
  std::uint64_t trades = 0;
  for (std::uint64_t seed = 0; seed < cases; ++seed) {
    Choices choices(seed);
    const Case c = range_cases::make_case(choices);
    // Points into c, so c has to stay alive through both runs below.
    const ExternalSeriesContext* context = c.context ? &*c.context : nullptr;
    // One call evaluates all plans of the case and returns their results in plan order, which the
    // comparison by index relies on.
    auto all = run_candidate_range({.plans = c.plans,
                                    .bars = c.bars,
                                    .fee_bps = c.fee_bps,
                                    .context = context,
                                    .first_entry_bar = c.first_entry_bar});
    ASSERT_TRUE(all.has_value()) << seed;
    ASSERT_EQ(all->size(), c.plans.size());
    for (std::size_t k = 0; k < c.plans.size(); ++k) {
      // The reference takes one plan at a time, with the same fee, context and first entry bar. A
      // setting passed to only one side would show up as a false mismatch.
      auto one = run_reference_from_entry(
          BacktestRequest{c.plans[k], c.bars, c.fee_bps, ExecutionMode::CpuReference}, context,
          c.first_entry_bar);
      ASSERT_TRUE(one.has_value());
      // Counts trades of the reference, so the activity check at the end does not depend on the
      // kernel.
      trades += one->trades;
      // difference() returns an empty string for equal results and otherwise text that says what
      // differs.
      ASSERT_EQ(difference((*all)[k], *one), "") << "seed " << seed << ", " << describe(c, k);
    }
  }
  // The generator must produce trading plans, not only idle ones.
  EXPECT_GT(trades, cases);
}

// Every series builder against the library's value at every bar, bit for bit
// (any NaN for a NaN), for periods below, at and beyond the number of bars.
TEST(RangeKernelTest, EverySeriesEqualsTheLibraryAtEveryBar) {
  using program::Indicator;
  using program::series;
  using program::series_with_reals;
  constexpr std::uint64_t kHuge = ~std::uint64_t{0};
  // Pairs a series description with the library call it must equal. Fixed settings have to agree
  // in both lambdas, such as offset 3 for linreg or smoothing 5 for adx.
  struct Row {
    const char* name;
    std::function<program::SeriesSpec(std::uint64_t)> spec;
    std::function<double(Bars, std::size_t, std::uint64_t)> value;
  };
  // The varied period p goes into different slots: the second for "+di", both for "-di", the
  // signal for "macd signal" and the first for "macd signal slow". Rows without a period ignore
  // it, and Keltner replaces 0 by 1 on both sides.
  const std::vector<Row> rows = {
      {"sma", [](auto p) { return series(Indicator::Sma, p); },
       [](auto b, auto i, auto p) { return sma(b, i, p); }},
      {"ema", [](auto p) { return series(Indicator::Ema, p); },
       [](auto b, auto i, auto p) { return ema(b, i, p); }},
      {"rma", [](auto p) { return series(Indicator::Rma, p); },
       [](auto b, auto i, auto p) { return rma(b, i, p); }},
      {"wma", [](auto p) { return series(Indicator::Wma, p); },
       [](auto b, auto i, auto p) { return wma(b, i, p); }},
      {"hma", [](auto p) { return series(Indicator::Hma, p); },
       [](auto b, auto i, auto p) { return hma(b, i, p); }},
      {"alma", [](auto p) { return series(Indicator::Alma, p); },
       [](auto b, auto i, auto p) { return alma(b, i, p); }},
      {"vwma", [](auto p) { return series(Indicator::Vwma, p); },
       [](auto b, auto i, auto p) { return vwma(b, i, p); }},
      {"vwap", [](auto) { return series(Indicator::Vwap); },
       [](auto b, auto i, auto) { return vwap(b, i); }},
      {"volume sma", [](auto p) { return series(Indicator::VolumeSma, p); },
       [](auto b, auto i, auto p) { return volume_sma(b, i, p); }},
      {"rsi", [](auto p) { return series(Indicator::Rsi, p); },
       [](auto b, auto i, auto p) { return rsi(b, i, p); }},
      {"cmo", [](auto p) { return series(Indicator::Cmo, p); },
       [](auto b, auto i, auto p) { return cmo(b, i, p); }},
      {"mfi", [](auto p) { return series(Indicator::Mfi, p); },
       [](auto b, auto i, auto p) { return mfi(b, i, p); }},
      {"obv", [](auto) { return series(Indicator::Obv); },
       [](auto b, auto i, auto) { return obv(b, i); }},
      {"stoch", [](auto p) { return series(Indicator::Stochastic, p); },
       [](auto b, auto i, auto p) { return stochastic_k(b, i, p); }},
      {"zscore", [](auto p) { return series(Indicator::Zscore, p); },
       [](auto b, auto i, auto p) { return close_zscore(b, i, p); }},
      {"linreg", [](auto p) { return series(Indicator::Linreg, p, 3); },
       [](auto b, auto i, auto p) { return linreg(b, i, p, 3); }},
      {"atr", [](auto p) { return series(Indicator::Atr, p); },
       [](auto b, auto i, auto p) { return atr(b, i, p); }},
      {"adx", [](auto p) { return series(Indicator::Adx, p, 5); },
       [](auto b, auto i, auto p) { return adx(b, i, p, 5); }},
      {"+di", [](auto p) { return series(Indicator::PlusDi, 7, p); },
       [](auto b, auto i, auto p) { return directional_index(b, i, 7, p, true); }},
      {"-di", [](auto p) { return series(Indicator::MinusDi, p, p); },
       [](auto b, auto i, auto p) { return directional_index(b, i, p, p, false); }},
      {"keltner",
       [](auto p) { return series_with_reals(Indicator::Keltner, p == 0 ? 1 : p, 1, 1.5); },
       [](auto b, auto i, auto p) { return keltner_channel(b, i, p == 0 ? 1 : p, true, 1.5); }},
      {"donchian", [](auto p) { return series(Indicator::DonchianHigh, p); },
       [](auto b, auto i, auto p) { return donchian_high(b, i, p); }},
      {"sar", [](auto) { return series_with_reals(Indicator::Sar, 0, 0, 0.02, 0.02, 0.2); },
       [](auto b, auto i, auto) { return parabolic_sar(b, i, 0.02, 0.02, 0.2); }},
      {"macd", [](auto p) { return series(Indicator::MacdLine, 3, p); },
       [](auto b, auto i, auto p) { return macd_line(b, i, 3, p); }},
      {"macd signal", [](auto p) { return series(Indicator::MacdSignal, 5, 13, p); },
       [](auto b, auto i, auto p) { return macd_signal_line(b, i, 5, 13, p); }},
      {"macd signal slow", [](auto p) { return series(Indicator::MacdSignal, p, 2, 4); },
       [](auto b, auto i, auto p) { return macd_signal_line(b, i, p, 2, 4); }},
  };
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    Choices choices(seed);
    const std::vector<Bar> bars = range_cases::bars(choices);
    const std::uint64_t n = bars.size();
    for (const Row& row : rows) {
      // Period n is filled only at the last bar and n + 1 at none, so the switch between warm-up
      // and full window is tested from both sides. The largest value exposes arithmetic that
      // wraps.
      for (const std::uint64_t p : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                    std::uint64_t{5}, std::uint64_t{14}, n - 1, n, n + 1, kHuge}) {
        // The builder produces the whole series in one call, while the library is asked again for
        // each bar. State carried wrongly from bar to bar would appear as a difference. No row
        // reads an external series, so no context is passed.
        const std::vector<double> built = series::build(row.spec(p), bars, nullptr);
        ASSERT_EQ(built.size(), bars.size());
        for (std::size_t i = 0; i < bars.size(); ++i) {
          const double expected = row.value(bars, i, p);
          // Stops at the first mismatch, since an error in a running value would repeat at the
          // bars after it.
          ASSERT_TRUE(range_cases::same_value(built[i], expected))
              << row.name << " p=" << p << " bar " << i << " seed " << seed << ": " << built[i]
              << " vs " << expected;
        }
      }
    }
  }
}

// The smallest accepted history is 60 bars, and the error carries both the required and the actual
// count.
TEST(RangeKernelTest, TooFewBarsFailsAsTheReferenceDoes) {
  Choices choices(7);
  std::vector<Bar> bars = range_cases::bars(choices);
  // One bar short of the minimum, whatever number the generator returned.
  bars.resize(59);
  const std::vector<TilvarScriptPlan> plans(2);
  auto all = run_candidate_range({.plans = plans, .bars = bars});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), EngineError::not_enough_bars(60, 59));
  bars.resize(0);
  // With no plans at all the short history is still reported, so an empty plan list does not
  // bypass the check.
  EXPECT_EQ(run_candidate_range({.plans = {}, .bars = bars}).error(),
            EngineError::not_enough_bars(60, 0));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
