/*
 * Tests the lookup of named external series and the small condition language built on it, from the
 * bottom layer up. A name is normalised to a key, the key and a bar index give an optional value,
 * an operand string resolves to a series entry, bar field, indicator or number, and a condition
 * compares two such operands. three_bars() and dominance() supply the data, so the numbers in the
 * tables change with them. A failed lookup surfaces as nullopt in the lower layers and as False in
 * a condition.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/external.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Bar make_bar(double open, double high, double low, double close, double volume) {
  Bar bar;
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  bar.volume = volume;
  return bar;
}

// The function returns a reference, so the vector has to be static to outlive the call.
const std::vector<Bar>& three_bars() {
  static const std::vector<Bar> bars = {make_bar(1, 4, 0.5, 2, 10), make_bar(2, 5, 1.5, 3, 20),
                                        make_bar(3, 7, 2.5, 6, 30)};
  return bars;
}

// Entries go straight into the map, so the keys are written in normalised form here. In "x" the
// NaN and the infinity sit at indexes 3 and 4, past the three bars, where only the direct value()
// test reads them.
ExternalSeriesContext dominance() {
  ExternalSeriesContext context;
  context.series["btc_dominance"] = {std::nullopt, 51.0, 52.5};
  context.series["x"] = {1.0, 2.0, 6.5, kNaN, kInf};
  return context;
}

// Surrounding white space goes, a no-break space included, and ASCII letters become lower case.
// Other characters turn into one underscore each, and runs are not merged: two spaces in "a  b"
// give two underscores.
TEST(ExternalTest, NormalizeKey) {
  struct Case {
    std::string_view name;
    std::string_view key;
  };
  // A hex escape swallows all hex digits that follow it. Text after an escape that starts with a
  // digit or a letter from a to f needs a split literal.
  const Case cases[] = {
      {"BTC-Dominance", "btc_dominance"},
      {"btc dominance", "btc_dominance"},
      {" \xC2\xA0 Funding Rate 8h\t", "funding_rate_8h"},
      {"a  b", "a__b"},
      {"caf\xC3\xA9", "caf_"},        // one character of two bytes
      {"\xF0\x9F\x93\x88up", "_up"},  // one character of four bytes
      {"\xE2\x82", "__"},             // a cut sequence: one per byte
      {"\xC0\xAFx", "__x"},           // an overlong form: one per byte
      {"a_b.c", "a_b_c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExternalSeriesContext::normalize_key(c.name), c.key) << c.name;
  }
}

// value() normalises the name itself, so callers may pass it as written. Indexes 3 and 4 exist in
// "x", so those two checks reach the finiteness rule and not the bounds rule.
TEST(ExternalTest, ValueIsFiniteAndInsideTheSeries) {
  const ExternalSeriesContext context = dominance();
  EXPECT_EQ(context.value("BTC Dominance", 1), 51.0);
  EXPECT_EQ(context.value(" btc-dominance ", 2), 52.5);
  EXPECT_EQ(context.value("btc_dominance", 0), std::nullopt);  // absent entry
  EXPECT_EQ(context.value("btc_dominance", 3), std::nullopt);  // past the end
  EXPECT_EQ(context.value("x", 3), std::nullopt);              // NaN
  EXPECT_EQ(context.value("x", 4), std::nullopt);              // infinity
  EXPECT_EQ(context.value("eth", 0), std::nullopt);
}

// Outer parentheses and spaces are stripped before an operand is read. Rows that call ema, rma,
// hma, alma or rsi check that the text reaches the right function with bar index and period in
// that order, not the arithmetic itself. sma(2) at bar 2 is (3 + 6) / 2 = 4.5.
TEST(ExternalTest, OperandValue) {
  const ExternalSeriesContext context = dominance();
  const Bars bars = three_bars();
  struct Case {
    std::string_view operand;
    std::size_t n;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"external(btc dominance)", 2, 52.5},
      {" ((external( BTC-dominance )) ) ", 1, 51.0},
      {"external(btc dominance)", 0, std::nullopt},
      {"external(", 1, std::nullopt},
      {"external()", 1, std::nullopt},
      {"open", 1, 2.0},
      {"high", 1, 5.0},
      {"low", 1, 1.5},
      {"close", 1, 3.0},
      {"price", 2, 6.0},
      {"volume", 2, 30.0},
      {"prev_close", 2, 3.0},
      {"prev_close", 0, std::nullopt},
      {"Close", 1, std::nullopt},  // bar fields are case-sensitive
      {"close", 3, std::nullopt},  // outside the bar list
      {"sma(2)", 2, 4.5},
      {"sma( +2 )", 2, 4.5},
      {"sma(0)", 2, 6.0},
      {"ema(2)", 2, ema(bars, 2, 2)},
      {"rma(2)", 2, rma(bars, 2, 2)},
      {"wma(2)", 2, 5.0},  // (3 + 2 * 6) / 3
      {"hma(2)", 2, hma(bars, 2, 2)},
      {"alma(3)", 2, alma(bars, 2, 3)},
      {"vwma(2)", 2, 4.8},  // (3*20 + 6*30) / 50
      {"rsi(2)", 2, rsi(bars, 2, 2)},
      {"sma(close, 20)", 2, std::nullopt},
      {"sma(2", 2, std::nullopt},
      {"sma(2)", 3, std::nullopt},
      {"SMA(2)", 2, std::nullopt},
      {"-1.5e1", 0, -15.0},
      {"(42)", 0, 42.0},
      {"()", 0, std::nullopt},  // too short to strip, and no number
      {"( )", 0, std::nullopt},
      {"inf", 0, std::nullopt},
      {"nan", 0, std::nullopt},
      {"1,5", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(external_operand_value(c.operand, bars, c.n, &context), c.expected)
        << c.operand << " at " << c.n;
  }
  // A missing context only takes the value from external operands; bar fields resolve without one.
  EXPECT_EQ(external_operand_value("external(x)", bars, 0, nullptr), std::nullopt);
  EXPECT_EQ(external_operand_value("close", bars, 0, nullptr), 2.0);
}

// An atom that names an external series is answered False when no context exists, so it stays
// distinct from NotExternal, which depends on the text alone.
TEST(ExternalTest, AtomsWithoutContextOrExternalOperand) {
  const Bars bars = three_bars();
  for (std::size_t n = 0; n < bars.size(); ++n) {
    EXPECT_EQ(eval_external_condition("external(funding) > 0", bars, n, nullptr),
              ExternalAnswer::False);
  }
  const ExternalSeriesContext context = dominance();
  EXPECT_EQ(eval_external_condition("rsi(14) < 30", bars, 1, nullptr), ExternalAnswer::NotExternal);
  EXPECT_EQ(eval_external_condition("rsi(14) < 30", bars, 1, &context),
            ExternalAnswer::NotExternal);
}

// Operators are recognised with a space on both sides, and an operand without a value makes the
// atom False. A cross needs two bars: at bar 2 close falls below x because 3 >= 2 held at bar 1
// and 6 < 6.5 holds now.
TEST(ExternalTest, AtomEvaluation) {
  const ExternalSeriesContext context = dominance();
  const Bars bars = three_bars();
  struct Case {
    std::string_view atom;
    std::size_t n;
    bool expected;
  };
  // x = 1, 2, 6.5; close = 2, 3, 6.
  const Case cases[] = {
      {"external(BTC Dominance) > 52", 0, false},  // absent entry
      {"external(BTC Dominance) > 52", 1, false},
      {"external(BTC Dominance) > 52", 2, true},
      {"external(btc dominance) < 52", 1, true},
      {"(external(x)) > (close)", 2, true},
      {"(external(x)) > (close)", 1, false},
      {"external(x) crosses above close", 2, true},  // 2 <= 3, then 6.5 > 6
      {"external(x) crosses above close", 1, false},
      {"external(x) crosses above 0", 0, false},  // no bar before
      {"close crosses below external(x)", 2, true},
      {"external(x) crosses above 2", 2, true},  // touches 2 at bar 1, then above
      {"external(x) crosses below 7", 1, false},
      {"external(x) >= 1", 2, false},     // no separator
      {"external(x) > 1 < 9", 2, false},  // splits at " > ": "1 < 9" is no operand
      {"external(x)>1", 2, false},
      {"external(x) > external(missing)", 2, false},
      {"external(x) < sma(3)", 0, true},  // 1 < 2
  };
  for (const Case& c : cases) {
    // Each atom in the table mentions an external operand, so even the malformed ones must answer
    // False and not NotExternal.
    EXPECT_EQ(eval_external_condition(c.atom, bars, c.n, &context),
              c.expected ? ExternalAnswer::True : ExternalAnswer::False)
        << c.atom << " at " << c.n;
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::cpu
