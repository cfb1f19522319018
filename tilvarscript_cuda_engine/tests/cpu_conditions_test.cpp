#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/catalogue_view.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

using Atoms = std::vector<std::pair<ConditionConnector, std::string>>;
constexpr ConditionConnector kAnd = ConditionConnector::And;
constexpr ConditionConnector kOr = ConditionConnector::Or;

// A wavy market with jitter, wicks and uneven volume, so that neighbouring
// readings of an atom (another period, another average, another indicator)
// disagree at some bars.
std::vector<Bar> wave_bars() {
  std::vector<Bar> bars;
  double previous = 100.0;
  for (int i = 0; i < 140; ++i) {
    const double x = static_cast<double>(i);
    Bar bar;
    bar.close = 100.0 + 6.0 * std::sin(x / 6.0) + 2.5 * std::sin(x * 1.7);
    bar.open = previous;
    bar.high = std::max(bar.open, bar.close) + 0.5 + 0.5 * std::fabs(std::sin(x * 0.7));
    bar.low = std::min(bar.open, bar.close) - 0.5 - 0.5 * std::fabs(std::cos(x * 1.3));
    bar.volume = 1000.0 + 800.0 * std::sin(x * 0.9);
    previous = bar.close;
    bars.push_back(bar);
  }
  return bars;
}

bool pair_cross_up(MovingAverage ma, Bars b, std::size_t i, std::uint64_t p1, std::uint64_t p2) {
  return i > 0 && ma(b, i - 1, p1) <= ma(b, i - 1, p2) && ma(b, i, p1) > ma(b, i, p2);
}

double close_at(Bars b, std::size_t i) { return b[i].close; }

using Truth = bool (*)(Bars, std::size_t);

struct AtomCase {
  std::string_view atom;
  Truth expected;
  // A plausible misreading of the atom; the fixture must tell it apart from the
  // expected reading at some bar, or the case would prove nothing.
  Truth decoy = nullptr;
};

bool never(Bars, std::size_t) { return false; }

// Each atom, evaluated through should_enter at every bar, agrees with the
// indicator reading its catalogue row stands for.
TEST(ConditionCatalogueTest, AtomsAgreeWithTheirIndicatorAtEveryBar) {
  const AtomCase cases[] = {
      {"rsi(14) < 45", [](Bars b, std::size_t i) { return rsi(b, i, 14) < 45.0; }},
      {"RSI(14) > 55", [](Bars b, std::size_t i) { return rsi(b, i, 14) > 55.0; }},
      // The level is the last number of the atom, here the period.
      {"rsi(14) >", [](Bars b, std::size_t i) { return rsi(b, i, 14) > 14.0; },
       [](Bars b, std::size_t i) { return rsi(b, i, 14) > 35.0; }},
      {"rsi(9) crosses above 50",
       [](Bars b, std::size_t i) { return i > 0 && rsi(b, i - 1, 9) <= 50.0 && rsi(b, i, 9) > 50.0; }},
      // "stochrsi" holds "rsi" and the RSI row comes first.
      {"stochrsi(14) < 40", [](Bars b, std::size_t i) { return rsi(b, i, 14) < 40.0; },
       [](Bars b, std::size_t i) { return stochastic_k(b, i, 14) < 40.0; }},
      {"stoch(5) > 70", [](Bars b, std::size_t i) { return stochastic_k(b, i, 5) > 70.0; }},
      // One period: passed over by the pair comparison, decided by the price row.
      {"price > ema(20)", [](Bars b, std::size_t i) { return close_at(b, i) > ema(b, i, 20); },
       never},
      {"price>ema(20)", never,
       [](Bars b, std::size_t i) { return close_at(b, i) > ema(b, i, 20); }},
      {"price   >   ema(20)",
       [](Bars b, std::size_t i) { return close_at(b, i) > ema(b, i, 20); }},
      // "tema(" holds "ema(": an EMA pair comparison.
      {"tema(5) > tema(10)", [](Bars b, std::size_t i) { return ema(b, i, 5) > ema(b, i, 10); },
       never},
      {"ema(5) crosses above ema(10)",
       [](Bars b, std::size_t i) { return pair_cross_up(ema, b, i, 5, 10); }},
      {"ema(12, 26) crosses above", never,
       [](Bars b, std::size_t i) { return pair_cross_up(ema, b, i, 12, 26); }},
      // One period: passed over by the SMA pair crossing, decided by the price crossing.
      {"price crosses above sma(8)",
       [](Bars b, std::size_t i) { return price_crosses_ma(b, i, 8, sma, true); }, never},
      {"price crosses below wma(6)",
       [](Bars b, std::size_t i) { return price_crosses_ma(b, i, 6, wma, false); }},
      // "vwma" holds "wma"; the WMA rows exclude it.
      {"vwma(3) > vwma(12)", [](Bars b, std::size_t i) { return vwma(b, i, 3) > vwma(b, i, 12); },
       [](Bars b, std::size_t i) { return wma(b, i, 3) > wma(b, i, 12); }},
      {"price > vwma(10)", [](Bars b, std::size_t i) { return close_at(b, i) > vwma(b, i, 10); },
       [](Bars b, std::size_t i) { return close_at(b, i) > wma(b, i, 10); }},
      {"macd(8) > signal",
       [](Bars b, std::size_t i) { return macd_line(b, i, 8, 26) > macd_signal_line(b, i, 8, 26, 9); },
       [](Bars b, std::size_t i) {
         return macd_line(b, i, 12, 26) > macd_signal_line(b, i, 12, 26, 9);
       }},
      {"macd(8) < signal",
       [](Bars b, std::size_t i) { return macd_line(b, i, 8, 26) < macd_signal_line(b, i, 8, 26, 9); }},
      // Several arguments in one call read as no period: the defaults apply.
      {"macd(5, 10, 3) > signal",
       [](Bars b, std::size_t i) {
         return macd_line(b, i, 12, 26) > macd_signal_line(b, i, 12, 26, 9);
       },
       [](Bars b, std::size_t i) { return macd_line(b, i, 5, 10) > macd_signal_line(b, i, 5, 10, 3); }},
      {"macd(8) < 0", [](Bars b, std::size_t i) { return macd_line(b, i, 8, 26) < 0.0; }},
      // One band argument reads as none: both defaults apply.
      {"price > bb_upper(30)",
       [](Bars b, std::size_t i) { return close_at(b, i) > bollinger_band(b, i, 20, false, 2.0); },
       [](Bars b, std::size_t i) { return close_at(b, i) > bollinger_band(b, i, 30, false, 2.0); }},
      {"price < bb_upper(30, 1.5)",
       [](Bars b, std::size_t i) { return close_at(b, i) < bollinger_band(b, i, 30, false, 1.5); }},
      {"price > bb_upper(30, -1)",
       [](Bars b, std::size_t i) { return close_at(b, i) > bollinger_band(b, i, 30, false, 0.0); },
       [](Bars b, std::size_t i) { return close_at(b, i) > bollinger_band(b, i, 30, false, -1.0); }},
      {"price < bb_lower(10, 1)",
       [](Bars b, std::size_t i) { return close_at(b, i) < bollinger_band(b, i, 10, true, 1.0); }},
      {"price > kc_upper(10, 0.5)",
       [](Bars b, std::size_t i) { return close_at(b, i) > keltner_channel(b, i, 10, false, 0.5); }},
      {"volume > sma(volume, 30)",
       [](Bars b, std::size_t i) { return b[i].volume > volume_sma(b, i, 30); },
       [](Bars b, std::size_t i) { return b[i].volume > volume_sma(b, i, 20); }},
      {"volume > sma(30)", [](Bars b, std::size_t i) { return b[i].volume > volume_sma(b, i, 20); },
       [](Bars b, std::size_t i) { return b[i].volume > volume_sma(b, i, 30); }},
      {"cci(20) < -50", [](Bars b, std::size_t i) { return cci(b, i, 20) < -50.0; }},
      {"wpr(14) < -70", [](Bars b, std::size_t i) { return williams_r(b, i, 14) < -70.0; }},
      {"mfi(14) < 40", [](Bars b, std::size_t i) { return mfi(b, i, 14) < 40.0; }},
      {"obv > 0", [](Bars b, std::size_t i) { return obv(b, i) > 0.0; }},
      {"adx(10) > 20", [](Bars b, std::size_t i) { return adx(b, i, 10, 10) > 20.0; }},
      {"adx(10, 3) > 20", [](Bars b, std::size_t i) { return adx(b, i, 10, 3) > 20.0; },
       [](Bars b, std::size_t i) { return adx(b, i, 10, 10) > 20.0; }},
      {"dmi_plus(10) > dmi_minus",
       [](Bars b, std::size_t i) {
         return directional_index(b, i, 10, 10, true) > directional_index(b, i, 10, 10, false);
       }},
      {"zscore(20) < -1", [](Bars b, std::size_t i) { return close_zscore(b, i, 20) < -1.0; }},
      {"price > psar",
       [](Bars b, std::size_t i) { return close_at(b, i) > parabolic_sar(b, i, 0.02, 0.02, 0.2); }},
      {"price > linreg(20, 2)",
       [](Bars b, std::size_t i) { return close_at(b, i) > linreg(b, i, 20, 2); }},
      {"price > vwap", [](Bars b, std::size_t i) { return close_at(b, i) > vwap(b, i); }},
      {"price > prev_close + atr(14) * 0.5",
       [](Bars b, std::size_t i) {
         const double prev = i == 0 ? b[0].close : b[i - 1].close;
         return close_at(b, i) > prev + 0.5 * atr(b, i, 14);
       }},
      {"price < donchian_low(10)",
       [](Bars b, std::size_t i) { return close_at(b, i) < donchian_low(b, i, 10); }},
      {"price matches nothing", never},
  };
  const std::vector<Bar> bars = wave_bars();
  for (const AtomCase& c : cases) {
    bool decoy_differs = false;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const bool expected = c.expected(bars, i);
      ASSERT_EQ(should_enter({std::string(c.atom)}, bars, i, nullptr), expected)
          << c.atom << " at bar " << i;
      if (c.decoy != nullptr && c.decoy(bars, i) != expected) decoy_differs = true;
    }
    if (c.decoy != nullptr) {
      EXPECT_TRUE(decoy_differs) << "fixture does not separate " << c.atom;
    }
  }
}

TEST(ConditionCatalogueTest, CandleShapes) {
  struct Case {
    std::string_view atom;
    Bar previous;
    Bar current;
    bool expected;
  };
  // Bar fields: timestamp, open, high, low, close, volume.
  const Case cases[] = {
      {"candle_doji", {}, {{}, 100.0, 100.0, 100.0, 100.0, 1.0}, false},  // no range
      {"candle_doji", {}, {{}, 100.0, 102.5, 97.5, 100.5, 1.0}, true},    // body = 0.1 range
      {"CANDLE_DOJI", {}, {{}, 100.0, 102.5, 97.5, 100.75, 1.0}, false},
      {"candle_hammer", {}, {{}, 100.0, 100.6, 98.0, 100.5, 1.0}, true},
      {"candle_hammer", {}, {{}, 100.0, 100.6, 98.0, 100.0, 1.0}, false},  // no body
      {"candle_hammer", {}, {{}, 100.0, 101.2, 98.0, 100.5, 1.0}, false},  // long upper shadow
      {"candle_hammer", {}, {{}, 100.0, 100.6, 99.5, 100.5, 1.0}, false},  // short lower shadow
      {"candle_engulfing",
       {{}, 101.0, 101.5, 98.5, 99.0, 1.0},
       {{}, 98.5, 102.0, 98.0, 101.5, 1.0},
       true},
      {"candle_engulfing",
       {{}, 101.0, 101.5, 98.5, 99.0, 1.0},
       {{}, 99.5, 102.0, 99.0, 101.5, 1.0},
       false},  // opens above the previous close
      {"candle_engulfing",
       {{}, 99.0, 101.5, 98.5, 101.0, 1.0},
       {{}, 98.5, 102.0, 98.0, 101.5, 1.0},
       false},  // the previous bar rose
  };
  for (const Case& c : cases) {
    const std::vector<Bar> bars = {c.previous, c.current};
    EXPECT_EQ(eval_condition(c.atom, bars, 1, nullptr), c.expected)
        << c.atom << " close " << c.current.close;
  }
  // At bar 0 there is no previous bar to be engulfed.
  const std::vector<Bar> one = {cases[7].current};
  EXPECT_FALSE(eval_condition("candle_engulfing", one, 0, nullptr));
}

TEST(ConditionAtomsTest, CutsLinesAtWholeConnectorWords) {
  struct Case {
    std::string_view line;
    Atoms expected;
  };
  const Case cases[] = {
      {"rsi(14) < 30 and price > sma(50) or candle_hammer",
       {{kAnd, "rsi(14) < 30"}, {kAnd, "price > sma(50)"}, {kOr, "candle_hammer"}}},
      // Parentheses do not group.
      {"(a or b) and c", {{kAnd, "(a"}, {kOr, "b)"}, {kAnd, "c"}}},
      {"  or  price   >   ema(20) ", {{kOr, "price > ema(20)"}}},
      {"a AND b oR c", {{kAnd, "a"}, {kAnd, "b"}, {kOr, "c"}}},
      {"rsi(14)<30and", {{kAnd, "rsi(14)<30and"}}},
      {"((rsi(14) < 30)) OR x", {{kAnd, "rsi(14) < 30"}, {kOr, "x"}}},
      // A connector with nothing before it only replaces the pending one.
      {"a and or b", {{kAnd, "a"}, {kOr, "b"}}},
      {"rsi(14)\xC2\xA0<\xE2\x80\x83"
       "30",
       {{kAnd, "rsi(14) < 30"}}},  // U+00A0, U+2003
      {"and", {}},
      {"or or", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(condition_atoms(c.line), c.expected) << c.line;
}

TEST(ConditionAtomsTest, LeadingConnectorAndNormalisation) {
  struct ConnectorCase {
    std::string_view text;
    ConditionConnector connector;
    std::string_view rest;
  };
  const ConnectorCase connectors[] = {
      {"  OR rsi(14) < 30", kOr, "rsi(14) < 30"},
      {"And  x ", kAnd, "x"},
      {"oR x", kAnd, "oR x"},  // only three spellings count
      {"order > 5", kAnd, "order > 5"},
      {"and", kAnd, "and"},
      {"or", kAnd, "or"},
  };
  for (const ConnectorCase& c : connectors) {
    const auto [connector, rest] = leading_connector(c.text);
    EXPECT_EQ(connector, c.connector) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
  const std::pair<std::string_view, std::string_view> atoms[] = {
      {"((rsi(14) < 30))", "rsi(14) < 30"},
      {" ( ( x ) ) ", "x"},
      {"(a) (b)", "(a) (b)"},
      {"(rsi(14) < 30", "(rsi(14) < 30"},
      {"(ema(12)) > (ema(26))", "(ema(12)) > (ema(26))"},
      {"()", ""},
  };
  for (const auto& [text, expected] : atoms) EXPECT_EQ(normalize_condition_atom(text), expected);
}

TEST(ShouldEnterTest, CombinesAtomsAndLines) {
  // Atoms of fixed truth: an RSI is never above 101.
  const std::string t = "rsi(14) < 101";
  const std::string f = "rsi(14) > 101";
  struct Case {
    std::vector<std::string> lines;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"and"}, false},
      {{"or", "and"}, false},
      {{t}, true},
      {{t + " and " + f + " or " + t}, true},
      {{f + " or " + t + " and " + f}, false},
      // "and" binds tighter than "or": t or (f and f).
      {{t + " or " + f + " and " + f}, true},
      {{f, "or " + t}, true},
      {{f, t}, false},
      {{t, f}, false},
      {{t, "or " + f}, true},
      {{"or " + t}, true},      // the first atom's connector is ignored
      {{f + " or", t}, false},  // a dangling "or" does not reach the next line
      {{t, "and"}, true},
      {{"external(funding) > 0"}, false},
      {{"external(funding) > 0", "or " + t}, true},
  };
  const std::vector<Bar> bars = wave_bars();
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& line : c.lines) shown += "[" + line + "]";
    EXPECT_EQ(should_enter(c.lines, bars, 50, nullptr), c.expected) << shown;
  }
}

TEST(ShouldEnterTest, ExternalAtomsUseTheContext) {
  ExternalSeriesContext context;
  context.series["funding"] = std::vector<std::optional<double>>(3, 0.5);
  const std::vector<Bar> bars = wave_bars();
  EXPECT_TRUE(eval_condition("external(Funding) > 0", bars, 2, &context));
  EXPECT_FALSE(eval_condition("external(Funding) > 0", bars, 2, nullptr));
  // Decided by the external evaluator alone, never by the catalogue.
  EXPECT_FALSE(eval_condition("external(funding) > 0 and rsi(14) < 101", bars, 2, &context));
}

// The catalogue's view of an atom names the row that decides it, the rows that
// pass it over and the defaults it leaves in force.
TEST(CatalogueViewTest, ReadsAtomsAsTheCatalogueDoes) {
  struct Case {
    std::string_view atom;
    std::size_t row;
    std::vector<std::size_t> passed_over;
    char comparison;
    std::vector<std::string> defaults;
  };
  const Case cases[] = {
      {"rsi(14) < 30", 38, {}, '<', {}},
      {"rsi < 30", 38, {}, '<', {"period 14"}},
      {"rsi(14) <= 30", 38, {}, '<', {}},
      {"price > ema(20)", 52, {31}, '>', {}},
      {"ema(12) crosses above ema(26)", 5, {}, 0, {}},
      {"ema(12, 26) crosses above", 0, {5}, 0, {}},
      {"close > sma(200)", 0, {32}, 0, {}},
      {"close > 0", 0, {}, 0, {}},
      {"price > bb_upper(30)", 60, {}, '>', {"period 20", "multiplier 2"}},
      {"macd(8) > signal", 50, {}, '>', {"slow 26", "signal 9"}},
      {"adx(20) > 25", 47, {}, '>', {"smoothing the period"}},
  };
  for (const Case& c : cases) {
    const AtomReading r = read_atom(c.atom);
    EXPECT_EQ(r.row, c.row) << c.atom;
    EXPECT_EQ(r.passed_over, c.passed_over) << c.atom;
    EXPECT_EQ(r.comparison, c.comparison) << c.atom;
    EXPECT_EQ(r.defaults, c.defaults) << c.atom;
  }
  EXPECT_TRUE(read_atom("external(x) > 1").external);
  const std::vector<CatalogueRowView> rows = catalogue_rows();
  ASSERT_EQ(rows.size(), 75U);
  EXPECT_EQ(rows[37].form, "level comparison");
  EXPECT_EQ(rows[37].defaults, "period 14, level 35");
  EXPECT_EQ(rows[4].needs, "two single-number periods");
  // Every row's example is decided by that row.
  for (const CatalogueRowView& row : rows) {
    EXPECT_EQ(read_atom(row.example).row, row.number) << row.example;
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
