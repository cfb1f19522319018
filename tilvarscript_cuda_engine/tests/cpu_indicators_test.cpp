/*
 * Tests the indicator functions on small price histories, where a call takes the bars, a bar index
 * to look back from and usually a period. Hand-worked tables are compared within a tolerance,
 * while clipping, fallback and rounding rules are compared exactly. Five fixed bars serve the hand
 * calculations, and generated series serve the tests of which bars a result depends on. Tests that
 * alter bars work on their own copies, because the five bars are shared by the whole run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// The largest period the type can hold. Unsigned arithmetic on it wraps, for example p + 1 becomes
// 0, so a function has to clip it before use.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// All five arguments are doubles, so a swapped pair still compiles. Keep the order open, high,
// low, close, volume.
Bar make_bar(double open, double high, double low, double close, double volume) {
  Bar bar;
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  bar.volume = volume;
  return bar;
}

// Five bars worked through by hand below.
//   j  open high low close volume   tp      TR (pc = close[j-1], close[0] at 0)
//   0  10   15   9   10    100      34/3    max(6, 5, 1) = 6
//   1  10   12   10  11    200      11      max(2, 2, 0) = 2
//   2  11   13   11  12    100      12      max(2, 2, 0) = 2
//   3  12   12   9   10    300      31/3    max(3, 0, 3) = 3
//   4  9    9    8   9     50       26/3    max(1, 1, 2) = 2   (gap below the previous close)
Bars five() {
  // The returned Bars refers to this storage, which therefore must be static. It also lets later
  // tests take begin() from one call and end() from another, since both point into the same
  // vector.
  static const std::vector<Bar> bars = {
      make_bar(10, 15, 9, 10, 100), make_bar(10, 12, 10, 11, 200), make_bar(11, 13, 11, 12, 100),
      make_bar(12, 12, 9, 10, 300), make_bar(9, 9, 8, 9, 50),
  };
  return bars;
}

// Closes only; open = high = low = close, volume 1.
std::vector<Bar> from_closes(const std::vector<double>& closes) {
  std::vector<Bar> bars;
  for (const double c : closes) bars.push_back(make_bar(c, c, c, c, 1.0));
  return bars;
}

// A deterministic wandering series with real ranges, for dependence tests.
std::vector<Bar> wandering(std::size_t count) {
  // The result depends on count alone, and a longer series begins with the same bars as a shorter
  // one.
  std::vector<Bar> bars;
  double price = 100.0;
  for (std::size_t j = 0; j < count; ++j) {
    // The step runs from -5 to 5. At j = 0 it is -5, so the price goes from 100 to 96.5; at j = 1
    // it is 37 % 11 - 5 = -1, giving 95.8.
    const double step = static_cast<double>((j * 37) % 11) - 5.0;
    const double open = price;
    price += step * 0.7;
    const double spread = 1.0 + static_cast<double>(j % 3);
    bars.push_back(make_bar(open, std::max(open, price) + spread, std::min(open, price) - spread,
                            price, 10.0 + static_cast<double>(j % 7)));
  }
  return bars;
}

struct ValueCase {
  const char* what;
  // A plain function pointer, so only lambdas without captures fit. A case has to fetch its bars
  // through five() and cannot use a local vector.
  double (*compute)();
  double expected;
};

// The tolerance covers rounding in the hand-made fractions. A NaN result still fails, because it
// is not within any distance of the expected value.
void expect_values(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) EXPECT_NEAR(c.compute(), c.expected, 1e-9) << c.what;
}

// With period 3 at bar 4 the closes are 12, 10 and 9. The rows fix several conventions: ema is
// seeded with the oldest close of its window, rma with the mean of the first p closes of the
// history, rsi takes plain means of the changes, and deviations divide by p, not p - 1. For zscore
// the squares sum to 42/9, and a third of that is 14/9.
TEST(IndicatorsTest, HandComputedValuesOnFiveBars) {
  // The bool in the band functions selects the lower band. Bands reuse other results: Keltner is
  // ema 3 = 10 plus or minus a multiple of atr 3 = 7/3, and the supertrend envelope starts from
  // the midpoint (9 + 8) / 2 = 8.5. A change to atr therefore shows up in several rows.
  expect_values({
      {"sma 3 = (12 + 10 + 9) / 3", [] { return sma(five(), 4, 3); }, 31.0 / 3.0},
      // alpha 0.5: seed 12, then 12/2 + 10/2 = 11, then 11/2 + 9/2 = 10.
      {"ema 3", [] { return ema(five(), 4, 3); }, 10.0},
      // seed mean(10, 11, 12) = 11; (11*2 + 10)/3 = 32/3; (32/3*2 + 9)/3 = 91/9.
      {"rma 3", [] { return rma(five(), 4, 3); }, 91.0 / 9.0},
      {"wma 3 = (12 + 2*10 + 3*9) / 6", [] { return wma(five(), 4, 3); }, 59.0 / 6.0},
      // half 2, sqrt 2: raw3 = 2*32/3 - 10.8 = 158/15, raw4 = 2*28/3 - 10.1 = 257/30;
      // (158/15 + 2 * 257/30) / 3 = 83/9.
      {"hma 4", [] { return hma(five(), 4, 4); }, 83.0 / 9.0},
      {"vwma 2 = (10*300 + 9*50) / 350", [] { return vwma(five(), 4, 2); }, 3450.0 / 350.0},
      // (34/3*100 + 11*200 + 12*100 + 31/3*300 + 26/3*50) / 750 = (24200/3) / 750.
      {"vwap", [] { return vwap(five(), 4); }, 24200.0 / 2250.0},
      {"volume_sma 2", [] { return volume_sma(five(), 4, 2); }, 175.0},
      // changes +1, -2, -1: G = 1, L = 3 -> 100 - 100 / (1/3 + 1) = 25.
      {"rsi 3", [] { return rsi(five(), 4, 3); }, 25.0},
      // changes +1, +1, -2, -1: avgG 0.5, avgL 0.75 -> 100 - 100 / (5/3) = 40.
      {"rsi 4", [] { return rsi(five(), 4, 4); }, 40.0},
      {"cmo 3 = (1 - 3) / 4 * 100", [] { return cmo(five(), 4, 3); }, -50.0},
      {"roc 1 = (9 - 10) / 10 * 100", [] { return roc(five(), 4, 1); }, -10.0},
      {"price_change 2 = 9 - 12", [] { return price_change(five(), 4, 2); }, -3.0},
      // tp 12, 31/3, 26/3: mean 31/3, md 10/9; (-5/3) / (10/9 * 0.015) = -100.
      {"cci 3", [] { return cci(five(), 4, 3); }, -100.0},
      // j=2 up: P = 100*12; j=3, j=4 down: N = 300*31/3 + 50*26/3 = 10600/3;
      // 100 - 100 / (18/53 + 1) = 1800/71.
      {"mfi 3", [] { return mfi(five(), 4, 3); }, 1800.0 / 71.0},
      {"obv = +200 +100 -300 -50", [] { return obv(five(), 4); }, -50.0},
      {"obv at 2", [] { return obv(five(), 2); }, 300.0},
      // bars 2..4: HH 13, LL 8.
      {"stochastic 3 = (9 - 8) / 5 * 100", [] { return stochastic_k(five(), 4, 3); }, 20.0},
      {"williams 3 = (13 - 9) / 5 * -100", [] { return williams_r(five(), 4, 3); }, -80.0},
      // closes 12, 10, 9: mean 31/3, sd sqrt(14)/3.
      {"zscore 3", [] { return close_zscore(five(), 4, 3); }, -4.0 / std::sqrt(14.0)},
      // y 12, 10, 9: b = -3/2; 31/3 + 1.5 - 3.
      {"linreg 3", [] { return linreg(five(), 4, 3, 0); }, 31.0 / 3.0 - 1.5},
      // Offset 1 moves the window to closes 11, 12, 10: b = -1/2; 11 + 0.5 - 1.
      {"linreg 3 offset 1", [] { return linreg(five(), 4, 3, 1); }, 10.5},
      {"atr 3 = (2 + 3 + 2) / 3", [] { return atr(five(), 4, 3); }, 7.0 / 3.0},
      {"atr at bar 0 = high - low", [] { return atr(five(), 0, 14); }, 6.0},
      {"atr 2 at bar 1 includes TR[0] = high - low", [] { return atr(five(), 1, 2); }, 4.0},
      {"bollinger upper 3", [] { return bollinger_band(five(), 4, 3, false, 2.0); },
       31.0 / 3.0 + 2.0 * std::sqrt(14.0) / 3.0},
      {"bollinger lower 3", [] { return bollinger_band(five(), 4, 3, true, 2.0); },
       31.0 / 3.0 - 2.0 * std::sqrt(14.0) / 3.0},
      {"keltner upper = 10 + 1.5 * 7/3", [] { return keltner_channel(five(), 4, 3, false, 1.5); },
       13.5},
      {"keltner negative multiplier counts as 0",
       [] { return keltner_channel(five(), 4, 3, false, -4.0); }, 10.0},
      {"keltner NaN multiplier counts as 0",
       [] { return keltner_channel(five(), 4, 3, true, kNaN); }, 10.0},
      {"supertrend lower = 8.5 - 2 * 7/3",
       [] { return supertrend_envelope(five(), 4, 3, true, 2.0); }, 8.5 - 14.0 / 3.0},
      {"donchian high 2 = max(13, 12), not bar 4", [] { return donchian_high(five(), 4, 2); },
       13.0},
      {"donchian high 10 reaches bar 0", [] { return donchian_high(five(), 4, 10); }, 15.0},
      {"donchian low 2 = min(11, 9), not bar 4's 8", [] { return donchian_low(five(), 4, 2); },
       9.0},
      {"donchian at bar 0", [] { return donchian_high(five(), 0, 5); }, 15.0},
      {"donchian low at bar 0", [] { return donchian_low(five(), 0, 5); }, 9.0},
  });
}

// Two kinds of behaviour meet here. Some functions wait for a full window and return the close,
// the volume or a neutral 50 or 0 until then; others shorten the window to the five bars that
// exist and compute normally.
TEST(IndicatorsTest, PeriodLongerThanTheHistory) {
  // Warm-up values where the period is not reached, the five bars otherwise.
  expect_values({
      {"sma", [] { return sma(five(), 4, 10); }, 9.0},
      {"ema", [] { return ema(five(), 4, 10); }, 9.0},
      {"rma", [] { return rma(five(), 4, 10); }, 9.0},
      {"bollinger", [] { return bollinger_band(five(), 4, 10, false, 2.0); }, 9.0},
      {"volume_sma", [] { return volume_sma(five(), 4, 10); }, 50.0},
      {"rsi", [] { return rsi(five(), 4, 10); }, 50.0},
      {"cci", [] { return cci(five(), 4, 10); }, 0.0},
      {"cmo", [] { return cmo(five(), 4, 10); }, 0.0},
      {"roc", [] { return roc(five(), 4, 10); }, 0.0},
      {"wma = (10 + 22 + 36 + 40 + 45) / 15", [] { return wma(five(), 4, 10); }, 10.2},
      {"vwma = 7850 / 750", [] { return vwma(five(), 4, 10); }, 7850.0 / 750.0},
      {"stochastic = (9 - 8) / 7 * 100", [] { return stochastic_k(five(), 4, 10); }, 100.0 / 7.0},
      {"atr = (6 + 2 + 2 + 3 + 2) / 5", [] { return atr(five(), 4, 10); }, 3.0},
      {"alma over five bars", [] { return alma(five(), 4, 10); }, alma(five(), 4, 5)},
      // half 12 and 25, sqrt 5: every window is cut to the history, as with 36.
      {"hma over five bars", [] { return hma(five(), 4, 25); }, hma(five(), 4, 36)},
  });
  // The alma row alone would also pass if both of its calls returned the close, so this shows that
  // the shortened window really is averaged.
  EXPECT_NE(alma(five(), 4, 10), five()[4].close);
}

// Where a window is shortened, a period of n + 1 already covers the whole history, so a larger one
// must give exactly the same bits.
TEST(IndicatorsTest, HugePeriodsAreClippedToTheHistory) {
  const Bars bars = five();
  // Bar 0 leaves a single bar to work with, bar 4 the full fixture.
  for (const std::size_t n : {std::size_t{0}, std::size_t{4}}) {
    EXPECT_EQ(sma(bars, n, kHuge), bars[n].close);
    EXPECT_EQ(ema(bars, n, kHuge), bars[n].close);
    EXPECT_EQ(ema_f32(bars, n, kHuge), static_cast<float>(bars[n].close));
    EXPECT_EQ(rma(bars, n, kHuge), bars[n].close);
    EXPECT_EQ(wma(bars, n, kHuge), wma(bars, n, n + 1));
    // The half and root windows of hma come from the period before it is clipped. Period n + 1 = 5
    // would use windows of 2 and give another result, so the comparison is with another huge
    // period.
    EXPECT_EQ(hma(bars, n, kHuge), hma(bars, n, kHuge - 1));
    EXPECT_EQ(alma(bars, n, kHuge), alma(bars, n, n + 1));
    EXPECT_EQ(vwma(bars, n, kHuge), vwma(bars, n, n + 1));
    EXPECT_EQ(volume_sma(bars, n, kHuge), bars[n].volume);
    EXPECT_EQ(rsi(bars, n, kHuge), 50.0);
    EXPECT_EQ(cmo(bars, n, kHuge), 0.0);
    EXPECT_EQ(roc(bars, n, kHuge), 0.0);
    EXPECT_EQ(price_change(bars, n, kHuge), 0.0);
    EXPECT_EQ(cci(bars, n, kHuge), 0.0);
    EXPECT_EQ(mfi(bars, n, kHuge), mfi(bars, n, n + 1));
    EXPECT_EQ(stochastic_k(bars, n, kHuge), stochastic_k(bars, n, n + 1));
    EXPECT_EQ(williams_r(bars, n, kHuge), williams_r(bars, n, n + 1));
    EXPECT_EQ(close_zscore(bars, n, kHuge), close_zscore(bars, n, n + 1));
    EXPECT_EQ(linreg(bars, n, kHuge, 0), bars[n].close);
    // A huge offset is clipped too: the window slides back until only bar 0 is left, and a line
    // through one point is that close.
    EXPECT_EQ(linreg(bars, n, 2, kHuge), bars[0].close);
    EXPECT_EQ(atr(bars, n, kHuge), atr(bars, n, n + 1));
    EXPECT_EQ(adx(bars, n, kHuge, kHuge), adx(bars, n, n + 1, n + 1));
    EXPECT_EQ(directional_index(bars, n, kHuge, kHuge, true),
              directional_index(bars, n, n + 1, n + 1, true));
    EXPECT_EQ(bollinger_band(bars, n, kHuge, true, 2.0), bars[n].close);
    // The middle line falls back to the close while atr only shortens its window. At bar 4 this
    // gives 9 + 1 * 15/5 = 12.
    EXPECT_EQ(keltner_channel(bars, n, kHuge, false, 1.0), bars[n].close + atr(bars, n, n + 1));
    EXPECT_EQ(donchian_high(bars, n, kHuge), donchian_high(bars, n, n + 1));
    // Both averages fall back to the same close, so their difference is exactly zero.
    EXPECT_EQ(macd_line(bars, n, kHuge, kHuge), 0.0);
    EXPECT_EQ(macd_signal_line(bars, n, kHuge, kHuge, kHuge), 0.0);
    // The average equals the close here, and a cross needs the price strictly beyond it.
    EXPECT_FALSE(price_crosses_ma(bars, n, kHuge, sma, true));
  }
}

// Period zero is raised to the smallest usable one. That is 1 for the averages and ranges, but 2
// for close_zscore and linreg.
TEST(IndicatorsTest, PeriodZeroCountsAsOne) {
  const Bars bars = five();
  EXPECT_EQ(rma(bars, 4, 0), rma(bars, 4, 1));
  EXPECT_EQ(wma(bars, 4, 0), bars[4].close);
  EXPECT_EQ(hma(bars, 4, 0), bars[4].close);
  EXPECT_EQ(alma(bars, 4, 0), bars[4].close);
  EXPECT_EQ(vwma(bars, 4, 0), bars[4].close);
  EXPECT_EQ(roc(bars, 4, 0), roc(bars, 4, 1));
  // One true range, that of bar 4: the gap from the previous close 10 down to the low 8.
  EXPECT_EQ(atr(bars, 4, 0), 2.0);
  // The channel leaves out the current bar, so a period of one reads the high of bar 3.
  EXPECT_EQ(donchian_high(bars, 4, 0), 12.0);
  EXPECT_EQ(close_zscore(bars, 4, 0), close_zscore(bars, 4, 2));
  EXPECT_EQ(linreg(bars, 4, 1, 0), linreg(bars, 4, 2, 0));
  EXPECT_EQ(linreg(bars, 4, 0, 0), linreg(bars, 4, 2, 0));
}

TEST(IndicatorsTest, FlatAndEmptyWindowsGiveTheirFixedValues) {
  // Equal closes make changes, deviation and range all zero, which would turn several formulas
  // into 0/0. rsi ends at 0 here, unlike the neutral 50 it returns while the window is not full.
  const std::vector<Bar> flat = from_closes({5, 5, 5, 5, 5});
  EXPECT_EQ(rsi(flat, 4, 3), 0.0);  // no move at all: avgG = 0
  EXPECT_EQ(cmo(flat, 4, 3), 0.0);
  EXPECT_EQ(close_zscore(flat, 4, 3), 0.0);
  EXPECT_EQ(stochastic_k(flat, 4, 3), 0.0);  // zero range: the guard divides 0
  EXPECT_EQ(linreg(flat, 4, 3, 0), 5.0);
  // At bar 0 there is one close and hence no spread to divide by.
  EXPECT_EQ(close_zscore(five(), 0, 20), 0.0);

  const std::vector<Bar> rising = from_closes({1, 2, 3, 4});
  EXPECT_NEAR(rsi(rising, 3, 3), 100.0, 1e-9);
  // A zero loss average is replaced by a tiny divisor, so the result approaches 100 without a
  // special case that returns it.
  EXPECT_LT(rsi(rising, 3, 3), 100.0);  // just below: the losses are the guard

  // Prices still move in this series; only the volume sums that serve as divisors are zero.
  std::vector<Bar> silent = wandering(6);
  for (Bar& bar : silent) bar.volume = 0.0;
  EXPECT_EQ(mfi(silent, 5, 3), 50.0);
  // Bar 0 has no earlier typical price to compare with, so no flow is counted in either direction.
  EXPECT_EQ(mfi(five(), 0, 3), 50.0);
  EXPECT_EQ(vwma(silent, 5, 3), silent[5].close);
  EXPECT_EQ(vwap(silent, 5), silent[5].close);
  EXPECT_EQ(obv(silent, 5), 0.0);
  EXPECT_EQ(obv(five(), 0), 0.0);
}

TEST(IndicatorsTest, NegativeVolumeCountsAsNothingExceptInVwma) {
  // A copy, since the shared fixture must keep its volumes for the other tests.
  std::vector<Bar> bars(five().begin(), five().end());
  bars[4].volume = -50.0;
  EXPECT_EQ(obv(bars, 4), 0.0);  // -max(-50, 0) adds nothing to 0
  // The last bar drops out of both sums: its 26/3 * 50 = 1300/3 leaves the numerator, and the
  // volume falls from 750 to 700.
  EXPECT_NEAR(vwap(bars, 4), (24200.0 / 3.0 - 1300.0 / 3.0) / 700.0, 1e-9);
  // vwma keeps the sign: (10 * 300 - 9 * 50) / (300 - 50) = 10.2.
  EXPECT_NEAR(vwma(bars, 4, 2), (3000.0 - 450.0) / 250.0, 1e-9);
  // Only bar 3 still counts as falling flow, 300 * 31/3 = 3100, against the rising 100 * 12 =
  // 1200.
  EXPECT_NEAR(mfi(bars, 4, 3), 100.0 - 100.0 / (1200.0 / 3100.0 + 1.0), 1e-9);
}

// A NaN is skipped by the running maximum and minimum instead of replacing them, so one missing
// high or low does not spoil the window.
TEST(IndicatorsTest, MaximumAndMinimumIgnoreNaN) {
  std::vector<Bar> bars(five().begin(), five().end());
  bars[2].high = kNaN;
  bars[3].low = kNaN;
  // Bars 2..4 now have highs (NaN, 12, 9) and lows (11, NaN, 8).
  EXPECT_NEAR(stochastic_k(bars, 4, 3), (9.0 - 8.0) / 4.0 * 100.0, 1e-9);
  // The window holds only bar 2, whose high is NaN, so the starting value of the search comes
  // through unchanged. The next check does the same with the low of bar 3.
  EXPECT_EQ(donchian_high(bars, 3, 1), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(donchian_low(bars, 4, 1), std::numeric_limits<double>::infinity());
  // TR[2] = max(NaN, NaN, |11 - 11|) = 0.
  EXPECT_NEAR(atr(bars, 2, 1), 0.0, 1e-12);
  // A NaN close is no maximum or minimum: the clamped oscillators stay NaN.
  bars[4].close = kNaN;
  EXPECT_TRUE(std::isnan(stochastic_k(bars, 4, 3)));
  EXPECT_TRUE(std::isnan(williams_r(bars, 4, 3)));
}

// Period 3 at bar 20 covers bars 18 to 20.
TEST(IndicatorsTest, WindowedAveragesReadOnlyTheirWindow) {
  std::vector<Bar> bars = wandering(21);
  const double before = ema(bars, 20, 3);
  const float before_f32 = ema_f32(bars, 20, 3);
  // Bars 0 to 17 get closes near a million, so reading even one of them would shift the average
  // visibly.
  for (std::size_t j = 0; j < 18; ++j) bars[j].close = 1e6 + static_cast<double>(j);
  EXPECT_EQ(ema(bars, 20, 3), before);
  EXPECT_EQ(ema_f32(bars, 20, 3), before_f32);
  // Bar 18 is the seed of the window. It keeps a weight of 0.5 * 0.5, so the average moves by
  // about 0.25.
  bars[18].close += 1.0;
  EXPECT_NE(ema(bars, 20, 3), before);
  // rma carries its whole history.
  std::vector<Bar> other = wandering(21);
  const double rma_before = rma(other, 20, 3);
  // The first close enters through the seed with weight 1/3 and is then scaled by 2/3 eighteen
  // times. About 0.0002 of the change survives, which a double still resolves.
  other[0].close += 1.0;
  EXPECT_NE(rma(other, 20, 3), rma_before);
}

// The 32-bit average narrows each close first and then multiplies and adds in float. Doing any
// step in double and rounding later can change the last bits.
TEST(IndicatorsTest, Ema32ComputesEveryStepInFloat) {
  const std::vector<Bar> bars = from_closes({0.1, 0.7, 0.3, 1.9, 0.45, 2.2, 0.05, 1.3, 0.77, 0.01});
  const std::uint64_t p = 4;
  const float alpha = 2.0f / 5.0f;
  const float keep = 1.0f - alpha;
  // Period 4 at bar 9 starts at bar 6, whose close is the seed.
  float r = static_cast<float>(bars[6].close);
  for (std::size_t j = 7; j <= 9; ++j) r = r * keep + static_cast<float>(bars[j].close) * alpha;
  EXPECT_EQ(ema_f32(bars, 9, p), r);
  // Not the 64-bit average rounded at the end (0.386800021 against 0.386799991).
  EXPECT_NE(ema_f32(bars, 9, p), static_cast<float>(ema(bars, 9, p)));
  // Two bars are fewer than the period, so the narrowed close of bar 1 is returned.
  EXPECT_EQ(ema_f32(bars, 1, p), static_cast<float>(0.7));

  // The MACD line subtracts while both averages are still float and widens the difference only
  // afterwards.
  const float line = ema_f32(bars, 9, 2) - ema_f32(bars, 9, 4);
  EXPECT_EQ(macd_line(bars, 9, 2, 4), static_cast<double>(line));
  EXPECT_EQ(macd_line(bars, 9, 0, 4), macd_line(bars, 9, 1, 4));
}

TEST(IndicatorsTest, ArithmeticFollowsItsWrittenOrder) {
  // Each value is recomputed here in its fixed order and compared exactly. The
  // decoy regroups the same formula in a way that rounds differently on this
  // fixture, so a rewrite of that kind cannot pass unnoticed.
  const std::vector<Bar> bars = from_closes({0.1, 0.7, 0.3, 1.9, 0.45, 2.2, 0.05, 1.3, 0.77, 0.01});
  const auto c = [&bars](std::size_t j) { return bars[j].close; };
  struct Case {
    const char* what;
    double actual;
    double expected;
    // The same formula regrouped. On paper it equals expected, but on this data it rounds to
    // another double.
    double decoy;
  };
  std::vector<Case> cases;

  double sum = 0.0;
  for (std::size_t j = 5; j <= 9; ++j) sum += c(j);
  cases.push_back({"sma: sum / p", sma(bars, 9, 5), sum / 5.0, sum * (1.0 / 5.0)});

  const double alpha = 2.0 / 6.0;
  double r = c(5);
  double decoy = c(5);
  for (std::size_t j = 6; j <= 9; ++j) {
    r = r * (1.0 - alpha) + c(j) * alpha;
    decoy = decoy + alpha * (c(j) - decoy);
  }
  cases.push_back({"ema: r * (1 - a) + close * a", ema(bars, 9, 5), r, decoy});

  // The seed is the mean of bars 0 to 4, from the start of the history and not from the window
  // that ends at bar 9.
  double seed = 0.0;
  for (std::size_t j = 0; j < 5; ++j) seed += c(j);
  r = seed / 5.0;
  decoy = r;
  for (std::size_t j = 5; j <= 9; ++j) {
    r = (r * 4.0 + c(j)) / 5.0;
    decoy = decoy + (c(j) - decoy) / 5.0;
  }
  cases.push_back({"rma: (r * (p - 1) + close) / p", rma(bars, 9, 5), r, decoy});

  const double y_mean = sum / 5.0;
  double sxy = 0.0;
  double sxx = 0.0;
  for (std::size_t j = 5; j <= 9; ++j) {
    // Positions run from 0 to 4 with mean 2, so dx is -2 to 2 and sxx is 10.
    const double dx = static_cast<double>(j - 5) - 2.0;
    sxy += dx * (c(j) - y_mean);
    sxx += dx * dx;
  }
  const double slope = sxy / sxx;
  cases.push_back({"linreg: mean - x_mean * b + b * (L - 1)", linreg(bars, 9, 5, 0),
                   y_mean - 2.0 * slope + slope * 4.0, y_mean + slope * (4.0 - 2.0)});

  double gains = 0.0;
  double losses = 0.0;
  // Five changes need six closes, which is why the first difference reaches back to bar 4.
  for (std::size_t j = 5; j <= 9; ++j) {
    const double d = c(j) - c(j - 1);
    if (d >= 0.0) gains += d;
    if (d < 0.0) losses += -d;
  }
  const double rs = (gains / 5.0) / (losses / 5.0);
  cases.push_back({"rsi: 100 - 100 / (rs + 1)", rsi(bars, 9, 5), 100.0 - 100.0 / (rs + 1.0),
                   100.0 * rs / (rs + 1.0)});

  double sum6 = 0.0;
  for (std::size_t j = 4; j <= 9; ++j) sum6 += c(j);
  const double mean6 = sum6 / 6.0;
  double squares = 0.0;
  for (std::size_t j = 4; j <= 9; ++j) squares += (c(j) - mean6) * (c(j) - mean6);
  cases.push_back({"bollinger: sqrt(squares / p)", bollinger_band(bars, 9, 6, false, 2.0),
                   mean6 + 2.0 * std::sqrt(squares / 6.0),
                   mean6 + 2.0 * (std::sqrt(squares) / std::sqrt(6.0))});

  // vwap at bar 0 with volume 1 is the typical price itself.
  const std::vector<Bar> one = {make_bar(0.1, 0.2, 0.1, 2.2, 1.0)};
  cases.push_back({"typical price: ((high + low) + close) / 3", vwap(one, 0),
                   ((0.2 + 0.1) + 2.2) / 3.0, (0.2 + 0.1 + 2.2) * (1.0 / 3.0)});

  // Oldest to newest: 1 is absorbed by 1e16 before -1e16 cancels it.
  const std::vector<Bar> cancelling = from_closes({1.0, 1e16, -1e16});
  // Doubles near 1e16 are 2 apart, so 1 + 1e16 rounds back to 1e16 and the sum ends at 0. Adding
  // from the newest bar would keep the 1 and give 1/3.
  cases.push_back({"sums run oldest to newest", sma(cancelling, 2, 3), 0.0, 1.0 / 3.0});

  for (const Case& k : cases) {
    EXPECT_EQ(k.actual, k.expected) << k.what;
    // This checks the fixture, not the library. If both groupings rounded alike, the exact match
    // above would prove nothing, so new closes may require another look at the decoys.
    EXPECT_NE(k.expected, k.decoy) << "fixture does not separate " << k.what;
  }
}

TEST(IndicatorsTest, MacdSignalLine) {
  const std::vector<Bar> bars = wandering(40);
  for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{39}}) {
    // A signal period of 0 counts as 1, and a period of 1 has smoothing factor 2 / 2 = 1, which
    // leaves the line as it is.
    EXPECT_EQ(macd_signal_line(bars, n, 12, 26, 0), macd_line(bars, n, 12, 26));
    EXPECT_EQ(macd_signal_line(bars, n, 12, 26, 1), macd_line(bars, n, 12, 26));
  }
  // Warm-up: fewer bars than the signal period gives the line itself.
  EXPECT_EQ(macd_signal_line(bars, 7, 3, 6, 9), macd_line(bars, 7, 3, 6));
  // Three steps of the 32-bit recurrence, seeded with the oldest line value.
  const auto macd = [&bars](std::size_t j) { return ema_f32(bars, j, 3) - ema_f32(bars, j, 6); };
  const float beta = 2.0f / 4.0f;
  const float keep = 1.0f - beta;
  // Signal period 3 at bar 39 covers the line values of bars 37 to 39.
  float r = macd(37);
  // The new value's product comes first and everything stays in float; the result is widened once,
  // at the end.
  for (std::size_t j = 38; j <= 39; ++j) r = macd(j) * beta + r * keep;
  EXPECT_EQ(macd_signal_line(bars, 39, 3, 6, 3), static_cast<double>(r));
}

TEST(IndicatorsTest, DirectionalMovement) {
  // up/down moves: bar 1 +DM 2 (TR 3), bar 2 -DM 2 (TR 4).
  const std::vector<Bar> bars = {make_bar(9, 10, 8, 9, 1), make_bar(9, 12, 9, 11, 1),
                                 make_bar(11, 11, 7, 8, 1)};
  struct Case {
    // Number of bars whose directional movement and true range are summed for one DI value.
    std::uint64_t p;
    // Number of successive DI or DX values that are averaged into the result.
    std::uint64_t s;
    double adx;
    double plus;
    double minus;
  };
  // For p = 2, s = 2: at k = 1 only bar 1 has a predecessor, so +DI is 2/3 and DX 100. At k = 2
  // both moves are 2 over a range of 7, so DX is 0 and ADX is 50. The huge periods clip to this
  // same case.
  const Case cases[] = {
      // k = 1: +DI 200/3, -DI 0, DX 100; k = 2: +DI 0, -DI 50, DX 100.
      {1, 2, 100.0, 100.0 / 3.0, 25.0},
      // k = 2 over bars 1..2: +DI = -DI = 200/7, DX 0.
      {2, 1, 0.0, 200.0 / 7.0, 200.0 / 7.0},
      {2, 2, 50.0, (200.0 / 3.0 + 200.0 / 7.0) / 2.0, 100.0 / 7.0},
      {kHuge, kHuge, 50.0, (200.0 / 3.0 + 200.0 / 7.0) / 2.0, 100.0 / 7.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(adx(bars, 2, c.p, c.s), c.adx, 1e-9) << c.p << "," << c.s;
    EXPECT_NEAR(directional_index(bars, 2, c.p, c.s, true), c.plus, 1e-9) << c.p << "," << c.s;
    EXPECT_NEAR(directional_index(bars, 2, c.p, c.s, false), c.minus, 1e-9) << c.p << "," << c.s;
  }
  // Bar 0 has no predecessor and therefore no movement, which gives 0 for both functions.
  EXPECT_EQ(adx(bars, 0, 14, 14), 0.0);
  EXPECT_EQ(directional_index(bars, 0, 14, 14, true), 0.0);
}

TEST(IndicatorsTest, ParabolicSar) {
  // Up from bar 0 (close >= open): SAR 9, EP 11. Bar 1: candidate 9.04 capped by
  // low[0] = 9, new high -> EP 12. Bar 2: capped at 9 again, EP 13. Bar 3: the
  // candidate 9.24 lies above its low 8.5: reversal, SAR = EP = 13.
  const std::vector<Bar> bars = {make_bar(10, 11, 9, 10.5, 1), make_bar(10.5, 12, 10, 11.5, 1),
                                 make_bar(11.5, 13, 11, 12.5, 1), make_bar(12, 12, 8.5, 9, 1)};
  EXPECT_EQ(parabolic_sar(bars, 0, 0.02, 0.02, 0.2), 9.0);
  EXPECT_EQ(parabolic_sar(bars, 1, 0.02, 0.02, 0.2), 9.0);
  // The factor has grown to 0.04, so the candidate is 9 + 0.04 * (12 - 9) = 9.12 before the cap.
  EXPECT_EQ(parabolic_sar(bars, 2, 0.02, 0.02, 0.2), 9.0);
  // With factor 0.06 the candidate is 9 + 0.06 * (13 - 9) = 9.24.
  EXPECT_EQ(parabolic_sar(bars, 3, 0.02, 0.02, 0.2), 13.0);
  // Settings below the floor or NaN behave as the floor values.
  EXPECT_EQ(parabolic_sar(bars, 3, kNaN, 0.0, kNaN), parabolic_sar(bars, 3, 0.001, 0.001, 0.001));

  std::vector<Bar> long_history = wandering(201);
  const double at_200 = parabolic_sar(long_history, 200, 0.02, 0.02, 0.2);
  // Bars 0 to 78 are overwritten with extreme ranges and the value at bar 200 must not move. The
  // calculation may thus start no earlier than bar 79, at most 122 bars in all.
  for (std::size_t j = 0; j < 79; ++j) {
    long_history[j].high = 1e9;
    long_history[j].low = -1e9;
  }
  EXPECT_EQ(parabolic_sar(long_history, 200, 0.02, 0.02, 0.2), at_200);
}

// A cross compares each of two bars with its own average. Closes 10, 10, 12 give averages 10 and
// 11, so 10 <= 10 and then 12 > 11. With 10, 11, 13 the middle close already exceeds 10.5.
TEST(IndicatorsTest, PriceCrossesMovingAverage) {
  struct Case {
    std::vector<double> closes;
    bool above;
    bool expected;
  };
  // sma(2): the middle bar sits exactly on its average (10 = (10 + 10) / 2).
  const Case cases[] = {
      {{10, 10, 12}, true, true},    // touch, then above
      {{10, 10, 8}, false, true},    // touch, then below
      {{10, 11, 13}, true, false},   // was already above
      {{10, 10, 12}, false, false},  // wrong direction
  };
  for (const Case& c : cases) {
    const std::vector<Bar> bars = from_closes(c.closes);
    EXPECT_EQ(price_crosses_ma(bars, 2, 2, sma, c.above), c.expected)
        << c.closes[1] << " " << c.closes[2] << " " << c.above;
  }
  const std::vector<Bar> bars = from_closes({10, 12});
  // Bar 0 has no previous bar, so neither direction can be a cross.
  EXPECT_FALSE(price_crosses_ma(bars, 0, 1, ema, true));
  EXPECT_FALSE(price_crosses_ma(bars, 0, 1, ema, false));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
