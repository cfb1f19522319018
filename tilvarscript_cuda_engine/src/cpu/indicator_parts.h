// Pieces of the indicator library that the series builders share with it, so
// that a series computes each bar's value with the library's own arithmetic.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu::parts {

// A period of 0 means 1.
inline std::uint64_t at_least_one(std::uint64_t p) { return p == 0 ? 1 : p; }

// First bar of the trailing window of `len` bars ending at n, clipped at bar 0.
// `len` may be any 64-bit value; nothing wraps.
inline std::uint64_t window_start(std::size_t n, std::uint64_t len) {
  return len >= n + 1 ? 0 : n + 1 - len;
}

// Maximum and minimum that ignore NaN: a NaN operand yields the other one, and
// two NaN operands a NaN. Written out rather than std::fmax so that the sign of
// zero is fixed too. The one pair for the indicators, the series and both
// backtest loops (stop and trailing levels), so that they cannot drift apart.
inline double nan_max(double a, double b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? b : a;
}

inline double nan_min(double a, double b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return b < a ? b : a;
}

inline double typical_price(const Bar& bar) { return ((bar.high + bar.low) + bar.close) / 3.0; }

// The true range of bar j; bar 0 measures against its own close.
inline double true_range(Bars bars, std::size_t j) {
  const Bar& bar = bars[j];
  const double pc = j == 0 ? bars[0].close : bars[j - 1].close;
  const double hl = bar.high - bar.low;
  const double hc = std::fabs(bar.high - pc);
  const double lc = std::fabs(bar.low - pc);
  return nan_max(nan_max(hl, hc), lc);
}

// Integer square root, rounded down, exact over the whole 64-bit range.
std::uint64_t isqrt(std::uint64_t x);

// +DI, -DI and DX of bar k (k >= 1) from simple sums over its period window
// (period >= 1, bar 0 excluded).
struct DirectionalLine {
  double plus_di = 0.0;
  double minus_di = 0.0;
  double dx = 0.0;
};
DirectionalLine directional_line(Bars bars, std::size_t k, std::uint64_t period);

// The plain means of +DI, -DI and DX over the bars k of the smoothing window
// ending at n (n >= 1, smoothing >= 1, bar 0 excluded), summed oldest first;
// `line_of(k)` gives bar k's line. The indicators compute each line where they
// need it, the series once per bar.
template <typename LineOf>
DirectionalLine directional_mean(std::size_t n, std::uint64_t smoothing, LineOf line_of) {
  std::uint64_t first_k = window_start(n, smoothing);
  if (first_k == 0) first_k = 1;
  double plus_total = 0.0;
  double minus_total = 0.0;
  double dx_total = 0.0;
  double count = 0.0;
  for (std::uint64_t k = first_k; k <= n; ++k) {
    const DirectionalLine line = line_of(k);
    plus_total += line.plus_di;
    minus_total += line.minus_di;
    dx_total += line.dx;
    count += 1.0;
  }
  return {plus_total / count, minus_total / count, dx_total / count};
}

}  // namespace tilvarscript_cuda_engine::cpu::parts
