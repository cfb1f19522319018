// The compiled form of condition text, shared by the rules that read the text
// (catalogue, external operands, reversal exits) and the candidate-range kernel
// that evaluates it. An atom compiles to one comparison of two operands, each a
// number or a series named by a SeriesSpec; every series value is the value the
// reference computes at that bar, so comparing the two operands gives the atom's
// truth value at any bar i with 1 <= i < bars.size().
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tilvarscript_cuda_engine/cpu/external.h"

namespace tilvarscript_cuda_engine::cpu::program {

// Every series an operand can name. The comment gives the settings used.
enum class Indicator : std::uint8_t {
  Open,
  High,
  Low,
  Close,
  Volume,
  PrevClose,  // NaN at bar 0
  External,   // name: the normalised key; NaN where the context has no finite value
  Sma,        // a: period (and so on for the single-period rows)
  Ema,
  Rma,
  Wma,
  Hma,
  Alma,
  Vwma,
  Vwap,
  VolumeSma,
  Rsi,
  Cmo,
  Roc,
  Change,
  Cci,
  Mfi,
  Obv,
  Stochastic,
  WilliamsR,
  Zscore,
  Linreg,        // a: period, b: offset
  Atr,           // a: period
  Adx,           // a: period, b: smoothing
  PlusDi,        // a: period, b: smoothing
  MinusDi,       // a: period, b: smoothing
  Bollinger,     // a: period, b: 1 for the lower band, x: multiplier
  Keltner,       // as Bollinger
  Supertrend,    // as Bollinger
  DonchianHigh,  // a: period
  DonchianLow,
  Sar,               // x, y, z: start, increment, maximum
  MacdLine,          // a, b: fast, slow
  MacdSignal,        // a, b, c: fast, slow, signal
  BreakoutUpper,     // previous close + x * atr(a)
  BreakoutLower,     // previous close - x * atr(a)
  BullishEngulfing,  // 1 where the candle holds, else 0
  Hammer,
  Doji,
};

// One series: an indicator and its settings. Reals are kept as their bits so
// that a NaN setting is a key like any other.
struct SeriesSpec {
  Indicator indicator = Indicator::Close;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::uint64_t x_bits = 0;
  std::uint64_t y_bits = 0;
  std::uint64_t z_bits = 0;
  std::string name;

  double x() const { return std::bit_cast<double>(x_bits); }
  double y() const { return std::bit_cast<double>(y_bits); }
  double z() const { return std::bit_cast<double>(z_bits); }

  friend auto operator<=>(const SeriesSpec&, const SeriesSpec&) = default;
  friend bool operator==(const SeriesSpec&, const SeriesSpec&) = default;
};

inline SeriesSpec series(Indicator indicator, std::uint64_t a = 0, std::uint64_t b = 0,
                         std::uint64_t c = 0) {
  SeriesSpec spec;
  spec.indicator = indicator;
  spec.a = a;
  spec.b = b;
  spec.c = c;
  return spec;
}

inline SeriesSpec series_with_reals(Indicator indicator, std::uint64_t a, std::uint64_t b, double x,
                                    double y = 0.0, double z = 0.0) {
  SeriesSpec spec = series(indicator, a, b);
  spec.x_bits = std::bit_cast<std::uint64_t>(x);
  spec.y_bits = std::bit_cast<std::uint64_t>(y);
  spec.z_bits = std::bit_cast<std::uint64_t>(z);
  return spec;
}

// A number or a series. A missing operand is the number NaN: it fails every
// comparison, as a missing value does.
struct Operand {
  bool is_series = false;
  double number = std::numeric_limits<double>::quiet_NaN();
  SeriesSpec spec;
};

inline Operand number(double value) {
  Operand operand;
  operand.number = value;
  return operand;
}

inline Operand of(SeriesSpec spec) {
  Operand operand;
  operand.is_series = true;
  operand.spec = std::move(spec);
  return operand;
}

enum class Op : std::uint8_t {
  False,    // never holds
  Greater,  // x[i] > y[i]
  CrossUp,  // x[i - 1] <= y[i - 1] && x[i] > y[i]
};

// "a < b" is written Greater(b, a) and "crosses below" CrossUp with the operands
// swapped: for doubles the two readings agree, NaN included.
struct Atom {
  Op op = Op::False;
  Operand x;
  Operand y;
};

inline Atom never() { return {}; }
inline Atom greater(Operand x, Operand y) { return {Op::Greater, std::move(x), std::move(y)}; }
inline Atom cross_up(Operand x, Operand y) { return {Op::CrossUp, std::move(x), std::move(y)}; }

// The external form of an atom (see eval_external_condition): nullopt when the
// atom holds no "external(", never() without a context.
std::optional<Atom> compile_external(std::string_view atom, const ExternalSeriesContext* context);

// The reversal exit of one long entry line (see should_exit_on_signal).
Atom compile_reversal(std::string_view line, const ExternalSeriesContext* context);

}  // namespace tilvarscript_cuda_engine::cpu::program
