// Sweep vocabulary and value grids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

using Values = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CanonicalSweepParamName, MapsDeclaredSpellings) {
  struct Case {
    std::string declared;
    std::optional<std::string> canonical;
  };
  const std::vector<Case> cases = {
      {"RSI_Length", "rsiLength"},
      {"rsi-length", "rsiLength"},
      {"rsilength", "rsiLength"},
      {"rsi\xc3\xa9length", "rsiLength"},  // non-ASCII letters are dropped
      {"rsi_period", "rsiLength"},         // the period rule
      {"ema_period", "emaLength"},
      {"bbPeriod", "bbLength"},
      {"rsi_min", "rsiThreshold"},
      {"Stoch Max", "stochThreshold"},
      {"fast_period", "fast"},
      {"slowPeriod", "slow"},
      {"take_profit", "takeProfitPct"},
      {"take_profit_pct", "takeProfitPct"},
      {"TakeProfitPct", "takeProfitPct"},
      {"take-profit %pct", "takeProfitPct"},
      {"stop_loss", "stopLossPct"},
      {"MACD.fast", "macdFast"},
      {"cooldown_bars", "cooldownBars"},
      {"period", std::nullopt},
      {"volatility", std::nullopt},
      {"trailing_stop", std::nullopt},
      {"macd_period", std::nullopt},  // "macdlength" is not a table entry
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = canonical_sweep_param_name(c.declared);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.canonical)
        << c.declared;
  }
}

ParamSpec spec(std::string name, double min, double max, double def, bool is_integer = false) {
  return ParamSpec{std::move(name), min, max, def, is_integer};
}

TEST(SelectSweepParams, OrdersByTableAndKeepsFirstDeclaration) {
  TilvarScriptPlan plan;
  plan.params = {
      spec("slow_period", 20, 40, 30),     spec("volatility", 1, 2, 1.5),
      spec("RSI_Length", 7, 21, 14, true), spec("fast", 5, 15, 10),
      spec("rsi-length", 1, 2, 1.5),  // same canonical name as RSI_Length: ignored
  };
  const std::vector<ParamSpec> got = select_sweep_params(plan);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], spec("fast", 5, 15, 10));
  EXPECT_EQ(got[1], spec("slow", 20, 40, 30));
  EXPECT_EQ(got[2], spec("rsiLength", 7, 21, 14, true));
}

std::vector<double> listed(const ParamSpec& s) {
  const ParamValues values = param_values(s);
  const auto list = values.list(64);
  EXPECT_TRUE(list.has_value());
  return list.value_or(std::vector<double>{});
}

TEST(ParamValues, RealGrids) {
  // The interior points are (j / 15.0) * (hi - lo) + lo, bit for bit: other
  // orders of the same operations differ in the last bit at j = 5, 10 and 13.
  const Values expected = {10.0,
                           12.666666666666666,
                           15.333333333333332,
                           18.0,
                           20.666666666666664,
                           23.333333333333332,
                           26.0,
                           28.666666666666668,
                           30.0,
                           31.333333333333332,
                           34.0,
                           36.666666666666664,
                           39.33333333333333,
                           42.0,
                           44.66666666666667,
                           47.333333333333336,
                           50.0};
  EXPECT_EQ(listed(spec("x", 10, 50, 30)), expected);
  // Reversed bounds give the same grid.
  EXPECT_EQ(listed(spec("x", 50, 10, 30)), listed(spec("x", 10, 50, 30)));
  EXPECT_EQ(listed(spec("x", 5, 20, 12.5)),
            (Values{5, 6, 7, 8, 9, 10, 11, 12, 12.5, 13, 14, 15, 16, 17, 18, 19, 20}));
  // Seventeen integers are still listed one by one.
  EXPECT_EQ(listed(spec("x", 0, 16, 8)),
            (Values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(listed(spec("x", 0.5, 0.9, 0.7)), (Values{0.5, 0.7, 0.9}));
  EXPECT_EQ(listed(spec("x", 3, 3, 3)), (Values{3.0}));
  // A default outside the range is clamped onto a bound and merges with it.
  EXPECT_EQ(listed(spec("x", 0.5, 0.9, 7)), (Values{0.5, 0.9}));
  // A default within 1e-9 of a value already held is dropped.
  EXPECT_EQ(listed(spec("x", 1.5, 3.5, 2.0 + 1e-10)), (Values{1.5, 2, 3, 3.5}));
}

TEST(ParamValues, NonFiniteRealBounds) {
  EXPECT_TRUE(listed(spec("x", kNaN, kNaN, kNaN)).empty());
  EXPECT_EQ(listed(spec("x", kNaN, 5, kNaN)), (Values{5.0}));
  EXPECT_EQ(listed(spec("x", 4, kNaN, kNaN)), (Values{4.0}));
  // Only finite values survive: the infinite bound and the interior points
  // computed from an infinite span are skipped.
  EXPECT_EQ(listed(spec("x", -kInf, 3, 1)), (Values{1.0, 3.0}));
  EXPECT_EQ(listed(spec("x", -kInf, kInf, 2)), (Values{2.0}));
}

TEST(ParamValues, IntegerGrids) {
  struct Case {
    double min;
    double max;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {5, 20, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {2.5, 7.5, {3, 4, 5, 6, 7, 8}},  // halves round away from zero
      {-2.5, -0.5, {-3, -2, -1}},
      {9, 4, {4, 5, 6, 7, 8, 9}},
      {3, 3, {3}},
      {kNaN, 2, {0, 1, 2}},  // a NaN bound reads as 0
      // 2^63 saturates to the largest int64, which converts back to 2^63.
      {9223372036854775808.0, 9223372036854775808.0, {9223372036854775808.0}},
  };
  for (const Case& c : cases) {
    const ParamValues values = param_values(spec("n", c.min, c.max, 123.0, true));
    EXPECT_TRUE(values.is_integer_range());
    EXPECT_EQ(values.list(64).value_or(Values{}), c.expected) << c.min << ".." << c.max;
  }
}

TEST(ParamValues, FullInt64RangeIsHeldByItsBounds) {
  const ParamValues values = param_values(spec("n", -1e30, 1e30, 0, true));
  EXPECT_TRUE(values.size() == static_cast<u128>(1) << 64);
  EXPECT_FALSE(values.list(1 << 20).has_value());
  EXPECT_EQ(values.at(0), -9223372036854775808.0);
  EXPECT_EQ(values.at(static_cast<u128>(1) << 63), 0.0);
  EXPECT_EQ(values.at((static_cast<u128>(1) << 63) + 12345), 12345.0);
  // The largest int64 converts to 2^63, as the listed values would.
  EXPECT_EQ(values.at((static_cast<u128>(1) << 64) - 1), 9223372036854775808.0);
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
