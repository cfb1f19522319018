// Applying a parameter set: condition rewriting, number texts and plan fields.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

// Pins down how the values of a parameter set end up in a plan: the exact text of rewritten
// conditions, the rounding and limits of numbers, and the exit fields. The early tests are tables
// of input and expected text for the condition rewriter and its replace helpers. The later ones
// apply sets to whole plans and compare every field. The last test takes apply_params as the
// reference and checks that one reused PlanApplier agrees with it over 3000 repeatable
// pseudo-random sets, comparing plans by their bits because a NaN never equals itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The set is an ordered list of name and value pairs, not a map, so a name may occur twice.
struct LineCase {
  std::string line;
  ParamSet set;
  std::string expected;
};

// A failed row prints its input line and the remaining rows still run.
void expect_rewrites(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    EXPECT_EQ(apply_condition_params(c.line, c.set), c.expected) << c.line;
  }
}

// Changing one argument rebuilds the call with bare commas, so macd(12, 26, 9) becomes
// macd(8,21,5), while an untouched call keeps its spaces. A call without the wanted argument stays
// as it is: macd(12, 26) has no third argument for macdSignal, and adx(14) has no second for
// adxSmoothing. In "EMA(10) > SMA(30)" both calls are the first of their name, so both take fast
// and slow finds nothing to change.
TEST(ApplyConditionParams, RewritesIndicatorCalls) {
  expect_rewrites({
      {"ema(12) crosses above ema(26) and rsi(14) < 35",
       {{"fast", 10}, {"slow", 30}, {"rsiLength", 21}, {"rsiThreshold", 27.5}},
       "ema(10) crosses above ema(30) and rsi(21) < 27.5"},
      // Occurrences are counted per indicator name.
      {"EMA(10) > SMA(30)", {{"fast", 12}, {"slow", 40}}, "EMA(12) > SMA(12)"},
      // A call with a comma is neither rewritten nor counted.
      {"EMA(close, 10) > EMA(20)", {{"fast", 12}}, "EMA(close, 10) > EMA(12)"},
      {"ema( 9 ) > sma(21)", {{"emaLength", 5}}, "ema(5) > sma(21)"},
      {"macd(12, 26, 9) > 0",
       {{"macdFast", 8}, {"macdSlow", 21}, {"macdSignal", 5}},
       "macd(8,21,5) > 0"},
      {"macd(12, 26) > 0", {{"macdSignal", 5}}, "macd(12, 26) > 0"},
      {"price > bb_upper(20, 2)",
       {{"bbLength", 25}, {"bbMultiplier", 2.25}},
       "price > bb_upper(25,2.25)"},
      {"adx(14) > 25", {{"adxSmoothing", 10}}, "adx(14) > 25"},
      {"adx(14) > 25", {{"adxLength", 20}}, "adx(20) > 25"},
      {"dmi_plus(14, 3) > dmi_minus(14, 3)",
       {{"adxSmoothing", 7}},
       "dmi_plus(14,7) > dmi_minus(14,7)"},
      {"psar(0.02, 0.02, 0.2) < close",
       {{"sarStart", 0.015}, {"sarIncrement", 0.0333333}, {"sarMax", 0.25}},
       "psar(0.015,0.033,0.25) < close"},
      {"linreg(close, 20, 2) > close", {{"linregLength", 30}}, "linreg(30,20,2) > close"},
      {"linreg(50, 0) > close", {{"linregOffset", 2.5}}, "linreg(50,3) > close"},
      {"kc_lower(20, 2) < close and close < kc_upper(20, 2)",
       {{"keltnerMultiplier", 1.75}},
       "kc_lower(20,1.75) < close and close < kc_upper(20,1.75)"},
      {"supertrend_lower(10, 3) < close",
       {{"supertrendLength", 10.6}},
       "supertrend_lower(11,3) < close"},
      {"wpr(14) < -80", {{"williamsLength", 21}}, "wpr(21) < -80"},
      {"price > prev_close + atr(14) * 1.5",
       {{"atrMultiplier", 2.5}, {"atrLength", 10}},
       "price > prev_close + atr(10) * 2.5"},
      // Only the last " * " takes the multiplier; the ATR period is a
      // single-argument call.
      {"price > ema(20) * 1.01 + atr(close, 5) + atr(14) * 1.5",
       {{"atrMultiplier", 2}, {"atrLength", 10}},
       "price > ema(20) * 1.01 + atr(close, 5) + atr(10) * 2"},
      {"price > prev_close + atr(14)*1.5",
       {{"atrMultiplier", 2.5}},
       "price > prev_close + atr(14)*1.5"},
      {"volume > sma(volume, 20)", {{"volumeLength", 30}}, "volume > sma(volume,30)"},
      {"volume > sma(volume , 20)", {{"volumeLength", 30}}, "volume > sma(volume , 20)"},
      {"close > donchian_high(20) or close < donchian_low(20)",
       {{"channelLength", 55}},
       "close > donchian_high(55) or close < donchian_low(55)"},
      // No closing parenthesis: nothing to replace.
      {"rsi(14 < 30", {{"rsiLength", 21}}, "rsi(14 < 30"},
      // A set naming nothing the line uses leaves it byte for byte.
      {"\xc2\xa0"
       "close  >  EMA(close,\t20)\xe2\x80\x83",
       {{"rsiLength", 9}, {"cciThreshold", 1}},
       "\xc2\xa0"
       "close  >  EMA(close,\t20)\xe2\x80\x83"},
  });
}

// The search for wma( also hits the tail of vwma(, so in the first row the vwma call is occurrence
// 0 and takes wmaLength, and wma(20) is left alone. In the second row fast and slow go to the
// first and second vwma call.
TEST(ApplyConditionParams, WmaSearchAlsoFindsVwmaCalls) {
  expect_rewrites({
      {"vwma(10) > wma(20)", {{"wmaLength", 7}}, "vwma(7) > wma(20)"},
      {"vwma(10) > vwma(30)", {{"fast", 5}, {"slow", 9}}, "vwma(5) > vwma(9)"},
  });
}

// A plain threshold goes to both signs, a lower one to < and an upper one to >, whichever
// indicator stands on the left. In the second row rsiThreshold first writes 25 after both signs,
// then cciUpperThreshold overwrites the one after > with 150. With <= no number follows the sign
// directly, so nothing changes.
TEST(ApplyConditionParams, RewritesThresholds) {
  expect_rewrites({
      // Thresholds look only at the comparison signs; the last one applied wins.
      {"rsi(14) < 30 and cci(20) > 100",
       {{"cciThreshold", 120}},
       "rsi(14) < 120 and cci(20) > 120"},
      {"rsi(14) < 30 and cci(20) > 100",
       {{"rsiThreshold", 25}, {"cciUpperThreshold", 150}},
       "rsi(14) < 25 and cci(20) > 150"},
      {"rsi(14) <= 30", {{"rsiThreshold", 25}}, "rsi(14) <= 30"},
      {"cci(20) > -100", {{"cciLowerThreshold", -150}}, "cci(20) > -100"},
      {"cci(20) > -100", {{"cciUpperThreshold", -150}}, "cci(20) > -150"},
      // The first sign without a number is skipped for a later one.
      {"close > ema(20) and rsi(14) >\t55",
       {{"rsiUpperThreshold", 60}},
       "close > ema(20) and rsi(14) >\t60"},
      {"close > ema(20)", {{"rsiUpperThreshold", 60}}, "close > ema(20)"},
      {"mfi(14) < 20", {{"mfiLength", 10}, {"mfiLowerThreshold", 15}}, "mfi(10) < 15"},
      {"obv > 1000", {{"obvUpperThreshold", 2500.5}}, "obv > 2500.5"},
      {"obv < 100 and obv > 200", {{"obvLowerThreshold", 50}}, "obv < 50 and obv > 200"},
  });
}

// One value has three spellings: a threshold keeps up to four decimals, an indicator argument up
// to three, and a period becomes a whole number that is not negative. Trailing zeros are dropped,
// so 99.99996 rounds to 100.0000 and prints as 100.
TEST(ApplyConditionParams, NumberTexts) {
  struct Case {
    double value;
    std::string threshold;  // after a comparison sign
    std::string argument;   // a real indicator argument
    std::string period;     // an integer period
  };
  // Whole numbers beyond the integer range stop at its end: 2^64 gives the largest signed 64-bit
  // value as a threshold or argument, and the largest unsigned one as a period. A NaN stays nan in
  // the first two and becomes 0 as a period.
  const std::vector<Case> cases = {
      {25, "25", "25", "25"},
      {27.5, "27.5", "27.5", "28"},
      {33.333333, "33.3333", "33.333", "33"},
      {99.99996, "100", "100", "100"},
      {0.00004, "0", "0", "0"},
      {2.0, "2", "2", "2"},
      {2.25, "2.25", "2.25", "2"},
      {1.23456, "1.2346", "1.235", "1"},
      {0.03125, "0.0312", "0.031", "0"},  // an exact tie goes to the even digit
      {0.09375, "0.0938", "0.094", "0"},
      {0.0005, "0.0005", "0.001", "0"},  // three decimals round half away from zero
      {9.5, "9.5", "9.5", "10"},
      {-3, "-3", "-3", "0"},
      {-2.5, "-2.5", "-2.5", "0"},
      // Integral means within 2^-52 of the value truncated, not rounded.
      {0.9999999999999999, "1", "1", "1"},
      {18446744073709551616.0, "9223372036854775807", "9223372036854775807",
       "18446744073709551615"},
      {1e300, "9223372036854775807", "9223372036854775807", "18446744073709551615"},
      {kNaN, "nan", "nan", "0"},
  };
  // Sends each value through all three routes, since each has its own rounding.
  for (const Case& c : cases) {
    EXPECT_EQ(replace_rhs_number("x < 1", '<', c.value), "x < " + c.threshold) << c.value;
    // Positions count from zero, so 1 is the second argument. The name is given in capitals and
    // the text in small letters, which also checks that case is ignored.
    EXPECT_EQ(replace_indicator_arg_float("bb_lower(20, 2)", "BB_LOWER", 1, c.value),
              "bb_lower(20," + c.argument + ")")
        << c.value;
    // The threshold 1 must survive, as the set names only the length.
    EXPECT_EQ(apply_condition_params("rsi(14) > 1", {{"rsiLength", c.value}}),
              "rsi(" + c.period + ") > 1")
        << c.value;
  }
}

// Occurrences count from zero and skip calls that contain a comma. In "SMA(close, 5) > Sma(10) >
// sma(20)" the first call is not counted, Sma(10) is number 0 and sma(20) is number 1, so only the
// last becomes 99. An occurrence past the end or a missing parenthesis leaves the text alone,
// while empty parentheses do count as a call.
TEST(ReplaceIndicatorPeriod, CountsSingleArgumentCalls) {
  struct Case {
    std::string text;
    std::uint64_t occurrence;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sma(10) > sma(20)", 0, "sma(99) > sma(20)"},
      {"sma(10) > sma(20)", 1, "sma(10) > sma(99)"},
      {"sma(10) > sma(20)", 2, "sma(10) > sma(20)"},
      {"SMA(close, 5) > Sma(10) > sma(20)", 1, "SMA(close, 5) > Sma(10) > sma(99)"},
      {"sma(10", 0, "sma(10"},
      {"sma() > 1", 0, "sma(99) > 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_indicator_period(c.text, "SMA", c.occurrence, 99), c.expected) << c.text;
  }
}

// Only the first call of the name is changed, even when a later one matches too. Its arguments are
// trimmed and joined again with bare commas, but if the position does not exist or the call is
// never closed, the text comes back with its original spacing.
TEST(ReplaceIndicatorArg, SplitsTheFirstCall) {
  struct Case {
    std::string text;
    std::size_t position;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"MACD(12, 26, 9) > 0", 1, "MACD(12,30,9) > 0"},
      {"macd(12, 26, 9) > macd(1, 2, 3)", 2, "macd(12,26,30) > macd(1, 2, 3)"},
      {"macd(12, 26,) > 0", 2, "macd(12,26,30) > 0"},  // an empty last piece counts
      {"macd(12, 26) > 0", 2, "macd(12, 26) > 0"},
      {"macd(12, 26 > 0", 0, "macd(12, 26 > 0"},
      {"ema(12) > 0", 0, "ema(12) > 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_indicator_arg(c.text, "MACD", c.position, 30), c.expected) << c.text;
  }
}

// Shared start for the plan tests, with conditions on both sides so that a rewrite has to reach
// both lists.
TilvarScriptPlan sample_plan() {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"ema(12) crosses above ema(26)", "rsi(14) < 35"};
  plan.short_entry_conditions = {"rsi(14) > 70"};
  // Set without a multiple, so a test can show that atr_stop fills in the multiple and leaves this
  // period alone.
  plan.stop_loss_atr_period = 21;
  // Each entry gives name, minimum, maximum, default and whether it is an integer. The names mix a
  // spelling with an underscore, one outside the sweep vocabulary and one that is already
  // canonical.
  plan.params = {
      ParamSpec{"rsi_length", 7, 21, 14, true},
      ParamSpec{"volatility", 1, 3, 2, false},
      ParamSpec{"fast", 5, 15, 10, true},
  };
  return plan;
}

TEST(ApplyParams, RewritesLinesDefaultsAndFields) {
  const TilvarScriptPlan plan = sample_plan();
  // Kept to show that applying a set leaves its input plan unchanged.
  const TilvarScriptPlan before = plan;
  // RSILENGTH and rsiLength are the same name in different case, and the earlier one wins with 21.
  // The other values test rounding (12.5), a negative count (-4) and a multiple below its floor
  // (0.05).
  const ParamSet set = {{"fast", 9},           {"RSILENGTH", 21},     {"rsiLength", 30},
                        {"VOLATILITY", 2.5},   {"timeoutBars", 12.5}, {"cooldownBars", -4},
                        {"stopLossPct", 1.75}, {"atr_stop", 0.05}};
  const TilvarScriptPlan got = apply_sweep_params_to_plan(plan, set);
  EXPECT_EQ(plan, before);
  // Both entry points have to give the same plan.
  EXPECT_EQ(got, apply_params(plan, set));

  // Starting from the input plan means that the final comparison also catches a change to any
  // field not listed below.
  TilvarScriptPlan expected = plan;
  // The set has no slow value, so the second ema keeps 26.
  expected.entry_conditions = {"ema(9) crosses above ema(26)", "rsi(21) < 35"};
  expected.short_entry_conditions = {"rsi(21) > 70"};
  // The first case-insensitive match supplies the value; a declaration
  // without a canonical name is matched by its own name.
  expected.params[0].default_value = 21;
  expected.params[1].default_value = 2.5;
  expected.params[2].default_value = 9;
  // Counts are rounded with halves going up, 12.5 to 13, and negative ones become 0.
  expected.timeout_bars = 13;
  expected.cooldown_bars = 0;
  expected.stop_loss_pct = 1.75;
  expected.stop_loss_atr_multiple = 0.1;  // the period stays as parsed
  EXPECT_EQ(got, expected);
}

TEST(ApplyParams, ExitFieldFloors) {
  struct Case {
    ParamSet set;
    std::optional<double> take_profit;
    std::optional<double> trailing;
    std::optional<double> atr_take;
    // Has a default so that only the row that changes the stop loss needs to give it.
    std::optional<double> stop_loss = 3.0;
  };
  const std::vector<Case> cases = {
      {{{"takeProfitPct", -1}}, 0.0, std::nullopt, std::nullopt},
      {{{"takeProfitPct", kNaN}}, 0.0, std::nullopt, std::nullopt},
      {{{"takeprofitpct", 4.5}, {"trailingStopPct", -0.5}}, 4.5, 0.0, std::nullopt},
      {{{"atr_take", kNaN}}, 5.0, std::nullopt, 0.1},
      {{{"ATR_TAKE", 2.5}}, 5.0, std::nullopt, 2.5},
      {{{"stopLossPct", -2}}, 5.0, std::nullopt, std::nullopt, 0.0},
      // A name of another length is not a match.
      {{{"take_profit_pct", 1}}, 5.0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const TilvarScriptPlan got = apply_params(TilvarScriptPlan{}, c.set);
    EXPECT_EQ(got.take_profit_pct, c.take_profit);
    EXPECT_EQ(got.trailing_stop_pct, c.trailing);
    EXPECT_EQ(got.take_profit_atr_multiple, c.atr_take);
    EXPECT_EQ(got.stop_loss_pct, c.stop_loss);
  }
}

// Plans compared bit for bit, so that NaN values compare equal to themselves.
std::string plan_bits(const TilvarScriptPlan& p) {
  // Writes the bit pattern as a whole number, so 0.0 and -0.0 differ and two NaN values match only
  // when their bits do.
  const auto bits = [](double d) { return std::to_string(std::bit_cast<std::uint64_t>(d)) + " "; };
  // A dash stands for an absent value, which keeps it apart from a present zero.
  const auto maybe = [&](const std::optional<double>& d) { return d ? bits(*d) : "- "; };
  const auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) + " " : "- ";
  };
  // Only what is written here is compared, so a new plan field has to be added or a difference in
  // it will pass unnoticed. The separators stop neighbouring numbers from running together.
  std::string out = p.name + "|" + p.asset + "|" + p.timeframe + "|" + bits(p.capital) +
                    bits(p.size_fraction) + maybe(p.take_profit_pct) + maybe(p.stop_loss_pct) +
                    count(p.timeout_bars) + maybe(p.trailing_stop_pct) + count(p.cooldown_bars) +
                    (p.signal_exit_on_entry_failure ? "x " : "- ") +
                    maybe(p.stop_loss_atr_multiple) + count(p.stop_loss_atr_period) +
                    maybe(p.take_profit_atr_multiple) + count(p.take_profit_atr_period);
  // The signs keep the two sides apart: a line moved from one list to the other changes the text.
  for (const std::string& line : p.entry_conditions) out += "\n+" + line;
  for (const std::string& line : p.short_entry_conditions) out += "\n-" + line;
  for (const ParamSpec& spec : p.params) {
    out += "\n" + spec.name + " " + bits(spec.min) + bits(spec.max) + bits(spec.default_value) +
           (spec.is_integer ? "i" : "r");
  }
  return out;
}

// The applier against apply_params over sets that vary values (NaN, infinite,
// negative, fractional), name spelling, order and repetition, on lines where
// one rewrite changes what a later one finds.
TEST(PlanApplier, EqualsApplyParamsForEverySet) {
  TilvarScriptPlan plan = sample_plan();
  // Beside ordinary lines there are an unclosed call, a volume average with a space before its
  // comma, WMA next to VWMA, and a number followed directly by a parenthesis, where the two
  // implementations could most easily disagree about what to replace.
  plan.entry_conditions = {
      "ema(12) crosses above ema(26) and rsi(14) < 35",
      "macd(12, 26, 9) > 0",
      "close > bb_lower(20, 2) and volume > sma(volume, 20)",
      "bb_upper(sma(volume , 20) > 1 and WMA(5) > VWMA(9)",
      "price > prev_close + 1.5 * atr(14) or rsi(14) > 70(x",
  };
  plan.short_entry_conditions = {"ema(12) crosses below ema(26)", "and price < donchian_low(20)"};
  // Also in the list of names below, so its default changes from round to round.
  plan.params.push_back(ParamSpec{"my_custom", 0.0, 1.0, 0.5, false});
  // fast and FAST are the same name in different case, so the order of the set decides which of
  // them supplies the value.
  const std::vector<std::string> names = {
      "fast",          "slow",        "rsiLength",    "rsiThreshold",  "macdFast",  "macdSlow",
      "bbMultiplier",  "bbLength",    "volumeLength", "atrMultiplier", "wmaLength", "channelLength",
      "takeProfitPct", "timeoutBars", "cooldownBars", "my_custom",     "atr_stop",  "FAST"};
  // Chosen at the edges of number formatting: 0.0004 survives four decimals but becomes 0 with
  // three, 1.9995 sits at a three-decimal rounding step, and 1e20 is beyond both 64-bit integer
  // ranges.
  const std::vector<double> values = {
      5.0,    26.0,  0.0,    -3.0, 2.5,
      1e20,   70.25, 0.0004, kNaN, std::numeric_limits<double>::infinity(),
      1.9995, 14.0};
  // One applier serves every round, so anything it remembers from an earlier set would show up as
  // a wrong answer in a later one. It is built only after the plan has its final lines and
  // parameters.
  PlanApplier applier(plan);
  // A fixed start makes every run produce the same sets, so a reported round can be repeated.
  std::uint64_t state = 1;
  const auto next = [&state](std::size_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Uses the upper bits because the low bits of such a generator repeat after short cycles.
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  std::vector<std::size_t> order(names.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  for (int round = 0; round < 3000; ++round) {
    if (round % 500 == 0) {
      // A Fisher-Yates shuffle from the end down, done every 500 rounds. The order matters because
      // a later rewrite works on the text an earlier one left.
      for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[next(k)]);
    }
    ParamSet set;
    for (const std::size_t k : order) {
      if (round < 1500) {
        // Every seventh round drops each name with a chance of one in three; the other rounds use
        // all the names. The second draw happens only in those rounds, since the condition stops
        // early.
        if (round % 7 != 0 || next(3) != 0) set.emplace_back(names[k], values[next(values.size())]);
      } else if (names[k] != "bbLength" || next(2) == 0) {
        // Few values, so that lines repeat and the applier answers from memory.
        set.emplace_back(names[k], next(2) == 0 ? 5.0 : 2.5);
      }
    }
    // apply_params starts from the unchanged plan each time, which makes it the reference for the
    // reused applier. The round number is printed on failure.
    EXPECT_EQ(plan_bits(applier.apply(set)), plan_bits(apply_params(plan, set))) << round;
  }
}

// The places a name rewrites are the spans its rewrites replace.
TEST(SweepRewritePlaces, NamesEveryPlaceARowTouches) {
  using Places = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::string_view line = "price > sma(200) and ema(10) > ema(30)";
  EXPECT_EQ(sweep_rewrite_places(line, "fast"), (Places{{12, 15}, {25, 27}}));
  EXPECT_EQ(sweep_rewrite_places(line, "slow"), (Places{{35, 37}}));
  EXPECT_EQ(sweep_rewrite_places("rsi(14) < 30", "rsiThreshold"), (Places{{10, 12}}));
  EXPECT_TRUE(sweep_rewrite_places("rsi(14) <= 30", "rsiThreshold").empty());
  EXPECT_TRUE(sweep_rewrite_places(line, "takeProfitPct").empty());
  const std::vector<SweepRewriteRow> rows = sweep_rewrite_rows();
  EXPECT_EQ(rows.size(), canonical_sweep_param_names().size());
  EXPECT_EQ(rows.front().rewrites.front(), "period 0 of SMA");
  EXPECT_EQ(sweep_param_aliases("rsiThreshold"),
            (std::vector<std::string_view>{"rsimin", "rsimax"}));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
