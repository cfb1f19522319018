/*
 * Exercises the functions that pull numeric arguments out of strategy condition text, giving them
 * literal strings and comparing exact results. Two kinds of failure are told apart: the readers
 * that collect periods return an empty list when nothing reads, while the readers of a single call
 * return nullopt. The tables and assertions also pin how odd input is treated, such as zero
 * periods, pieces that are not numbers and calls without a closing parenthesis. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/readers.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

using Periods = std::vector<std::uint64_t>;

TEST(ReadersTest, PeriodsIn) {
  struct Case {
    std::string_view text;
    std::string_view name;
    Periods expected;
  };
  // The whole text between "name(" and the next ")" must read as one unsigned integer, so "12, 26"
  // and "12.0" give nothing, and a zero is raised to 1. In "ema(ema(3)) > ema(4)" the first
  // argument is "ema(3", which does not read, so only 4 is found.
  const Case cases[] = {
      {"ema(12) crosses above ema(26)", "ema", {12, 26}},
      {"ema(0) > 1", "ema", {1}},
      {"ema( 12 ) > 1", "ema", {12}},
      {"ema(\xC2\xA0"
       "12\t) > 1",
       "ema",
       {12}},  // Unicode white space is trimmed too
      {"ema(+12) > 1", "ema", {12}},
      {"ema(-12) > ema(12.0)", "ema", {}},
      {"ema(12, 26) crosses above", "ema", {}},
      {"sma(close, 20) > 1", "sma", {}},
      {"macd(12, 26, 9) > signal", "macd", {}},
      {"vwma(10) > wma(30)", "wma", {10, 30}},  // "wma(" inside "vwma("
      {"ema(18446744073709551615)", "ema", {18446744073709551615U}},
      {"ema(18446744073709551616)", "ema", {}},  // beyond 64 bits
      {"ema (12) > ema12", "ema", {}},
      {"ema(12", "ema", {}},                 // no closing parenthesis
      {"ema(ema(3)) > ema(4)", "ema", {4}},  // the search goes on after the ")"
      {"EMA(12)", "ema", {}},                // names match case-sensitively
      {"tema(9) > 1", "ema", {9}},
  };
  for (const Case& c : cases) EXPECT_EQ(periods_in(c.text, c.name), c.expected) << c.text;
}

// Unlike periods_in, the argument list is split at commas and pieces that do not read are dropped:
// "adx(4, 5,)" adds 4 and 5, and the empty last piece adds nothing.
TEST(ReadersTest, IndicatorArgsIn) {
  EXPECT_EQ(indicator_args_in("adx(14, 20) > 25", "adx"), (Periods{14, 20}));
  EXPECT_EQ(indicator_args_in("adx(14, x)", "adx"), (Periods{14}));
  EXPECT_EQ(indicator_args_in("dmi_plus(0) > dmi_minus(5)", "dmi_plus"), (Periods{1}));
  EXPECT_EQ(indicator_args_in("adx(3) and adx(4, 5,)", "adx"), (Periods{3, 4, 5}));
  EXPECT_EQ(indicator_args_in("adx > 25", "adx"), Periods{});
}

TEST(ReadersTest, BandArgsIn) {
  using Band = std::optional<std::pair<std::uint64_t, double>>;
  struct Case {
    std::string_view text;
    Band expected;
  };
  // Both pieces must read as numbers, and only then are they bounded: a period of 0 becomes 1, and
  // a negative or NaN multiplier becomes 0.0.
  const Case cases[] = {
      {"price > bb_upper(30, 2.5)", std::pair{std::uint64_t{30}, 2.5}},
      {"price > bb_upper(30, -1)", std::pair{std::uint64_t{30}, 0.0}},
      {"price > bb_upper(30, nan)", std::pair{std::uint64_t{30}, 0.0}},
      {"price > bb_upper(0, 2, 7)", std::pair{std::uint64_t{1}, 2.0}},  // third piece ignored
      {"price > bb_upper(30)", std::nullopt},
      {"price > bb_upper(x, 2)", std::nullopt},
      {"price > bb_upper(30, two)", std::nullopt},
      {"price > bb_upper(30, 2) or bb_upper(40, 3)", std::pair{std::uint64_t{30}, 2.0}},
      {"price > bb_upper(30) or bb_upper(40, 3)", std::nullopt},  // only the first counts
      {"price > bb_lower(30, 2)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(band_args_in(c.text, "bb_upper"), c.expected) << c.text;
}

TEST(ReadersTest, PsarArgsIn) {
  using Sar = std::optional<std::tuple<double, double, double>>;
  EXPECT_EQ(psar_args_in("price > psar(0.02, 0.03, 0.2)"), (Sar{{0.02, 0.03, 0.2}}));
  // Negative and zero values come through unbounded here, and an unreadable fourth piece does not
  // spoil the first three.
  EXPECT_EQ(psar_args_in("price > psar(-1, 0, 1e0, junk)"), (Sar{{-1.0, 0.0, 1.0}}));
  EXPECT_EQ(psar_args_in("price > psar(0.02, 0.02)"), std::nullopt);
  EXPECT_EQ(psar_args_in("price > psar(0.02, x, 0.2)"), std::nullopt);
  EXPECT_EQ(psar_args_in("price > psar"), std::nullopt);
}

TEST(ReadersTest, LinregArgsIn) {
  using Fit = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(linreg_args_in("price > linreg(50)"), (Fit{{50, 0}}));
  EXPECT_EQ(linreg_args_in("price > linreg(50, 3)"), (Fit{{50, 3}}));
  // The second piece falls back to 0 when it is missing or unreadable, but an unreadable first
  // piece fails the whole call.
  EXPECT_EQ(linreg_args_in("price > linreg(0, x)"), (Fit{{0, 0}}));  // kept as written
  EXPECT_EQ(linreg_args_in("price > linreg(x, 5)"), std::nullopt);
  EXPECT_EQ(linreg_args_in("price > linreg(50"), std::nullopt);
}

TEST(ReadersTest, VolumeSmaPeriodIn) {
  EXPECT_EQ(volume_sma_period_in("volume > sma(volume, 30)"), 30U);
  EXPECT_EQ(volume_sma_period_in("volume > sma(volume,0)"), 1U);
  // A plain sma(20) is not a volume average, so it must not match even in a condition on volume.
  EXPECT_EQ(volume_sma_period_in("volume > sma(20)"), std::nullopt);
  EXPECT_EQ(volume_sma_period_in("volume > sma(volume, 3.5)"), std::nullopt);
  EXPECT_EQ(volume_sma_period_in("volume > sma(volume, 30"), std::nullopt);
}

TEST(ReadersTest, AtrMultiplierIn) {
  EXPECT_EQ(atr_multiplier_in("price > prev_close + atr(14) * 2.5"), 2.5);
  // The text after the last "*" counts, so this gives 3.0 and not 2.5.
  EXPECT_EQ(atr_multiplier_in("atr(14) * 2.5 * 3"), 3.0);
  // The literal is split because a hex escape takes every hex digit that follows, so "\x80" joined
  // to "1.5" would swallow the 1.
  EXPECT_EQ(atr_multiplier_in("atr(14) *\xE3\x80\x80"
                              "1.5 and more"),
            1.5);
  EXPECT_EQ(atr_multiplier_in("price > prev_close + atr(14)"), std::nullopt);
  EXPECT_EQ(atr_multiplier_in("atr(14) *   "), std::nullopt);
  EXPECT_EQ(atr_multiplier_in("atr(14) * 2.5x"), std::nullopt);
}

TEST(ReadersTest, LastNumber) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  // Runs made of digits, "." and "-" are tried, and the last one that reads wins. In "rsi(14) <
  // 1-2" the last run fails, so the result falls back to the 14 before it.
  const Case cases[] = {
      {"rsi(14) < 30", 30.0},          {"zscore(20) < -2", -2.0},
      {"rsi(14) crosses above", 14.0}, {"cci(20) < -100.5", -100.5},
      {"price > ema(20)", 20.0},       {"rsi(14) < 1-2", 14.0},  // "1-2" does not read
      {"rsi(14) < 1.2.3", 14.0},                                 // nor does "1.2.3"
      {"rsi(14) < 30.", 30.0},         {"rsi(14) < +5", 5.0},    // "+" separates runs
      {"x < - . --", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_number(c.text), c.expected) << c.text;
}

TEST(ReadersTest, LongTextsStayCheap) {
  // 256 KiB of openers without a closing parenthesis, and of short calls: each
  // reader walks the text a bounded number of times.
  const std::string openers(256 * 1024, '(');
  std::string calls;
  while (calls.size() < 256 * 1024) calls += "ema(";
  // No time limit is asserted; a reader that rescanned the rest of the text for each opener would
  // show up only as a very slow run.
  EXPECT_TRUE(periods_in(calls, "ema").empty());
  EXPECT_TRUE(indicator_args_in(calls, "ema").empty());
  EXPECT_FALSE(last_number(openers).has_value());
  std::string many;
  while (many.size() < 256 * 1024) many += "ema(7)";
  // The loop stops at the first multiple of 6 at or above 262144, which is 262146, so 43691
  // periods are expected and repeats are kept.
  EXPECT_EQ(periods_in(many, "ema").size(), many.size() / 6);
  EXPECT_EQ(last_number(std::string(256 * 1024, '-')), std::nullopt);
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
