/*
 * Computes technical indicators for a single bar n directly from the price bars, with no state
 * carried from one call to the next. Most functions turn a period of 0 into 1, pick a window
 * ending at or just before n, and sum it oldest first; early bars get either a fixed warm-up value
 * or a shorter window. The order of additions and the choice of float or double are part of the
 * result, since series builders share some of this arithmetic. Callers must pass n < bars.size(),
 * which is not checked here.
 */
#include "tilvarscript_cuda_engine/cpu/indicators.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "cpu/indicator_parts.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// Starting point for running maxima and minima, so that the first real price replaces it.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The machine epsilon of 64-bit floats, 2^-52.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

using parts::nan_max;
using parts::nan_min;

// Clamp that lets NaN through, so a NaN indicator stays NaN and fails every
// comparison instead of turning into a bound.
double clamp_keep_nan(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

using parts::at_least_one;
using parts::window_start;

// Fewer bars than the period: the warm-up value applies.
bool warming_up(std::size_t n, std::uint64_t p) { return p > n + 1; }

// The rises and the falls of the close over the `period` changes ending at bar n
// (n >= period), each summed oldest to newest. A NaN change counts as neither.
struct CloseMoves {
  // Both totals are kept as non-negative amounts; a fall of 2 adds 2 to down.
  double up = 0.0;
  double down = 0.0;
};

// With n = 5 and period = 3 the changes are those into bars 3, 4 and 5, so bar 2 is read as well.
// A smaller n than period would start at j = 0 and read before the first bar.
CloseMoves close_moves(Bars bars, std::size_t n, std::uint64_t period) {
  CloseMoves moves;
  for (std::uint64_t j = n + 1 - period; j <= n; ++j) {
    const double d = bars[j].close - bars[j - 1].close;
    if (d >= 0.0) {
      moves.up += d;
    } else if (d < 0.0) {
      moves.down += -d;
    }
  }
  return moves;
}

using parts::true_range;
using parts::typical_price;

// Linearly weighted mean of the close over the trailing window of `len` bars
// ending at j (partial near the start): weight 1 for the oldest bar.
double weighted_close(Bars bars, std::size_t j, std::uint64_t len) {
  // Closes 10, 11, 13 give (1*10 + 2*11 + 3*13) / 6, about 11.83. A clipped window has fewer
  // weights and a smaller den, so the result stays a proper mean.
  const std::uint64_t start = window_start(j, len);
  double num = 0.0;
  double den = 0.0;
  double w = 0.0;
  for (std::uint64_t i = start; i <= j; ++i) {
    w += 1.0;
    num += w * bars[i].close;
    den += w;
  }
  return num / den;
}

float close_f32(Bars bars, std::size_t j) { return static_cast<float>(bars[j].close); }

// Both averages are rounded to float before the subtraction. Doing this in double would change the
// low digits and could flip a close comparison.
float macd_f32(Bars bars, std::size_t j, std::uint64_t fast, std::uint64_t slow) {
  const float f = ema_f32(bars, j, fast);
  const float s = ema_f32(bars, j, slow);
  return f - s;
}

using parts::isqrt;

// The means of the DI lines and DX over the smoothing window ending at n,
// each bar's line computed from simple sums over the period window. Requires
// n >= 1.
parts::DirectionalLine directional_means(Bars bars, std::size_t n, std::uint64_t p,
                                         std::uint64_t s) {
  const std::uint64_t period = at_least_one(p);
  return parts::directional_mean(n, at_least_one(s), [&](std::uint64_t k) {
    return parts::directional_line(bars, k, period);
  });
}

// The plain mean of one field over the window of p bars ending at n, summed
// oldest first; the bar's own value while the window is not yet full.
template <double Bar::*Field>
double window_mean(Bars bars, std::size_t n, std::uint64_t p) {
  // The mean starts only when p bars exist: for p = 3, bars 0 and 1 return their own value and bar
  // 2 is the first to average.
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return bars[n].*Field;
  double sum = 0.0;
  for (std::uint64_t j = n + 1 - period; j <= n; ++j) sum += bars[j].*Field;
  return sum / static_cast<double>(period);
}

}  // namespace

namespace parts {

std::uint64_t isqrt(std::uint64_t x) {
  __extension__ typedef unsigned __int128 u128;
  // The double root is only an estimate, because large x do not fit a double exactly; the two
  // loops then move it to the true floor. For x = 2^64 - 1 the estimate is 2^32, whose square is
  // one above x, so r drops to 2^32 - 1. The squares are taken in 128 bits since that one would
  // overflow 64.
  std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(x)));
  while (r > 0 && static_cast<u128>(r) * r > x) --r;
  while (static_cast<u128>(r + 1) * (r + 1) <= x) ++r;
  return r;
}

// Sums are enough here: dividing movement and true range by the same bar count would cancel out.
// For a bar only the larger of the two moves counts, and only if positive: up 3 and down 1 adds 3
// to plus_dm and nothing to minus_dm, while equal moves add to neither.
DirectionalLine directional_line(Bars bars, std::size_t k, std::uint64_t period) {
  std::uint64_t first_j = window_start(k, period);
  // Each step compares with bar j - 1, so bar 0 cannot be part of the sum.
  if (first_j == 0) first_j = 1;
  double plus_dm = 0.0;
  double minus_dm = 0.0;
  double tr = 0.0;
  for (std::uint64_t j = first_j; j <= k; ++j) {
    const double up = bars[j].high - bars[j - 1].high;
    const double down = bars[j - 1].low - bars[j].low;
    plus_dm += (up > down && up > 0.0) ? up : 0.0;
    minus_dm += (down > up && down > 0.0) ? down : 0.0;
    tr += true_range(bars, j);
  }
  // Floors the divisor at kGuard, which also replaces a NaN sum. DX below does the same; lines of
  // 30 and 10 give 20 / 40 * 100 = 50.
  const double tr_guarded = nan_max(tr, kGuard);
  const double plus_di = 100.0 * plus_dm / tr_guarded;
  const double minus_di = 100.0 * minus_dm / tr_guarded;
  const double dx = std::fabs(plus_di - minus_di) / nan_max(plus_di + minus_di, kGuard) * 100.0;
  return {plus_di, minus_di, dx};
}

}  // namespace parts

double sma(Bars bars, std::size_t n, std::uint64_t p) {
  return window_mean<&Bar::close>(bars, n, p);
}

// Seeded with the oldest close in the window, not carried on from bar 0, so the value depends on
// the last p closes alone. With p = 3 alpha is 0.5, and closes 10, 12, 14 give 11 and then 12.5.
double ema(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return bars[n].close;
  const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
  const double keep = 1.0 - alpha;
  const std::uint64_t seed = n + 1 - period;
  double r = bars[seed].close;
  for (std::uint64_t j = seed + 1; j <= n; ++j) r = r * keep + bars[j].close * alpha;
  return r;
}

// The steps of ema with each operation in single precision, as the MACD functions need it.
float ema_f32(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return close_f32(bars, n);
  const float alpha = 2.0f / (static_cast<float>(period) + 1.0f);
  const float keep = 1.0f - alpha;
  const std::uint64_t seed = n + 1 - period;
  float r = close_f32(bars, seed);
  for (std::uint64_t j = seed + 1; j <= n; ++j) r = r * keep + close_f32(bars, j) * alpha;
  return r;
}

// Unlike ema, this is seeded with the mean of the first p closes and then walks forward to n, so
// the whole history counts. With p = 3, closes 3, 6, 9, 12 give a seed of 6 and then (6 * 2 + 12)
// / 3 = 8.
double rma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return bars[n].close;
  const double len = static_cast<double>(period);
  const double carried = static_cast<double>(period - 1);
  double sum = 0.0;
  for (std::uint64_t j = 0; j < period; ++j) sum += bars[j].close;
  double r = sum / len;
  for (std::uint64_t j = period; j <= n; ++j) r = (r * carried + bars[j].close) / len;
  return r;
}

// Has no warm-up value: near the start it weights the bars that exist.
double wma(Bars bars, std::size_t n, std::uint64_t p) {
  return weighted_close(bars, n, at_least_one(p));
}

// Takes twice the half-length weighted mean minus the full-length one, then smooths that with a
// weighted mean over the square root of the period. For p = 9 the lengths are 4, 9 and 3. For p =
// 1 the half would be 0 and is raised to 1.
double hma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t x = at_least_one(p);
  const std::uint64_t half = at_least_one(x / 2);
  const std::uint64_t q = at_least_one(isqrt(x));
  const std::uint64_t start = window_start(n, q);
  double num = 0.0;
  double den = 0.0;
  double w = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    const double fast = weighted_close(bars, j, half);
    const double full = weighted_close(bars, j, x);
    const double raw = 2.0 * fast - full;
    w += 1.0;
    num += w * raw;
    den += w;
  }
  return num / den;
}

// Gaussian weights centred 85% of the way towards the newest bar. Centre and width come from m,
// the number of bars really in the window, so the curve shrinks to fit near the start. For m = 10
// the centre is 7.65 and s is about 1.67; d is 2 * s * s.
double alma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t start = window_start(n, at_least_one(p));
  const double m = static_cast<double>(n + 1 - start);
  const double offset = 0.85 * (m - 1.0);
  const double s = nan_max(m / 6.0, kGuard);
  const double d = (s + s) * s;
  double num = 0.0;
  double den = 0.0;
  double k = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    const double t = k - offset;
    const double w = std::exp(-(t * t) / d);
    num += w * bars[j].close;
    den += w;
    k += 1.0;
  }
  if (den <= kGuard) return bars[n].close;
  return num / den;
}

// Volumes enter as they are, so den is tested by magnitude; a window with almost no net volume
// returns the close.
double vwma(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t start = window_start(n, at_least_one(p));
  double num = 0.0;
  double den = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    num += bars[j].close * bars[j].volume;
    den += bars[j].volume;
  }
  if (std::fabs(den) <= kGuard) return bars[n].close;
  return num / den;
}

// Accumulates from bar 0 without a reset, so the result depends on where the supplied bars begin.
double vwap(Bars bars, std::size_t n) {
  double num = 0.0;
  double den = 0.0;
  for (std::size_t j = 0; j <= n; ++j) {
    // A negative or NaN volume counts as 0, so it cannot cancel other volume or spoil the sums.
    const double v = nan_max(bars[j].volume, 0.0);
    num += typical_price(bars[j]) * v;
    den += v;
  }
  if (den <= kGuard) return bars[n].close;
  return num / den;
}

double volume_sma(Bars bars, std::size_t n, std::uint64_t p) {
  return window_mean<&Bar::volume>(bars, n, p);
}

// Needs p changes and therefore p + 1 bars; before that it returns the neutral 50. It uses plain
// sums over the window, not a smoothed average. Average gain 1.5 against average loss 0.5 gives a
// ratio of 3 and 100 - 100 / 4 = 75.
double rsi(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (n < period) return 50.0;
  const CloseMoves moves = close_moves(bars, n, period);
  const double len = static_cast<double>(period);
  const double avg_gain = moves.up / len;
  const double avg_loss = nan_max(moves.down / len, kGuard);
  return 100.0 - 100.0 / (avg_gain / avg_loss + 1.0);
}

// Uses the same sums as rsi on a scale from -100 to 100: rises of 3 and falls of 1 give 2 / 4 *
// 100 = 50. A total at or below kGuard returns 0 in place of dividing.
double cmo(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (n < period) return 0.0;
  const CloseMoves moves = close_moves(bars, n, period);
  const double total = moves.up + moves.down;
  if (total <= kGuard) return 0.0;
  return (moves.up - moves.down) / total * 100.0;
}

double roc(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (n < period) return 0.0;
  // The floored base is used in both the difference and the divisor, so a close below kGuard p
  // bars ago is treated as kGuard throughout.
  const double base = nan_max(bars[n - period].close, kGuard);
  return (bars[n].close - base) / base * 100.0;
}

double price_change(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (n < period) return 0.0;
  return bars[n].close - bars[n - period].close;
}

double cci(Bars bars, std::size_t n, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return 0.0;
  const std::uint64_t start = n + 1 - period;
  const double len = static_cast<double>(period);
  double sum = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) sum += typical_price(bars[j]);
  const double mean = sum / len;
  double deviation = 0.0;
  // A second pass is needed because the deviations are taken from the finished mean. They are
  // absolute, not squared, so md is a mean absolute deviation.
  for (std::uint64_t j = start; j <= n; ++j) deviation += std::fabs(typical_price(bars[j]) - mean);
  const double md = deviation / len;
  return (typical_price(bars[n]) - mean) / (nan_max(md, kGuard) * 0.015);
}

double mfi(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return 50.0;
  std::uint64_t start = window_start(n, at_least_one(p));
  // Each typical price is compared with the previous bar's, so the window cannot include bar 0.
  if (start == 0) start = 1;
  double positive = 0.0;
  double negative = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    const double tp = typical_price(bars[j]);
    const double flow = nan_max(bars[j].volume, 0.0) * tp;
    // An unchanged typical price counts as positive flow.
    if (tp >= typical_price(bars[j - 1])) {
      positive += flow;
    } else {
      negative += flow;
    }
  }
  // With no flow on either side the ratio would say nothing, so the neutral 50 is returned.
  if (positive <= kGuard && negative <= kGuard) return 50.0;
  const double value = 100.0 - 100.0 / (positive / nan_max(negative, kGuard) + 1.0);
  return clamp_keep_nan(value, 0.0, 100.0);
}

// Runs from 0 at bar 0, so only differences between bars carry meaning, not the level. An
// unchanged close leaves the total as it is.
double obv(Bars bars, std::size_t n) {
  double total = 0.0;
  for (std::size_t j = 1; j <= n; ++j) {
    const double v = nan_max(bars[j].volume, 0.0);
    if (bars[j].close > bars[j - 1].close) {
      total += v;
    } else if (bars[j].close < bars[j - 1].close) {
      total -= v;
    }
  }
  return total;
}

namespace {

struct HighLow {
  double highest = -kInf;
  double lowest = kInf;
};

// The window includes bar n itself, unlike the Donchian functions, and is clipped at bar 0. NaN
// highs and lows are passed over.
HighLow high_low(Bars bars, std::size_t n, std::uint64_t p) {
  HighLow hl;
  for (std::uint64_t j = window_start(n, at_least_one(p)); j <= n; ++j) {
    hl.highest = nan_max(hl.highest, bars[j].high);
    hl.lowest = nan_min(hl.lowest, bars[j].low);
  }
  return hl;
}

}  // namespace

// With a highest high of 110, a lowest low of 100 and a close of 107 this gives 70. The floor on
// the range avoids dividing by zero when the prices do not move.
double stochastic_k(Bars bars, std::size_t n, std::uint64_t p) {
  const HighLow hl = high_low(bars, n, p);
  const double range = nan_max(hl.highest - hl.lowest, kGuard);
  return clamp_keep_nan((bars[n].close - hl.lowest) / range * 100.0, 0.0, 100.0);
}

// Measures from the top of the same range: high 110, low 100 and close 107 give -30.
double williams_r(Bars bars, std::size_t n, std::uint64_t p) {
  const HighLow hl = high_low(bars, n, p);
  const double range = nan_max(hl.highest - hl.lowest, kGuard);
  return clamp_keep_nan((hl.highest - bars[n].close) / range * -100.0, -100.0, 0.0);
}

double close_zscore(Bars bars, std::size_t n, std::uint64_t p) {
  // A single bar has no spread, so the shortest length is 2. At bar 0 the clipped window still
  // holds one bar; its deviation is 0 and the function returns 0.
  const std::uint64_t len = p < 2 ? 2 : p;
  const std::uint64_t start = window_start(n, len);
  const double m = static_cast<double>(n + 1 - start);
  double sum = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) sum += bars[j].close;
  const double mean = sum / m;
  double squares = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    const double d = bars[j].close - mean;
    squares += d * d;
  }
  // Divides by m, not m - 1, so this is the population deviation.
  const double sd = std::sqrt(squares / m);
  if (sd <= kEpsilon) return 0.0;
  return (bars[n].close - mean) / sd;
}

// Fits a least-squares line to the closes ending at bar e and returns its height at e. The offset
// moves the whole window back; it does not extend the line. Closes 1, 2, 4 have mean 2.333 and
// slope 1.5, so the result is 2.333 - 1.5 + 3, about 3.833.
double linreg(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t offset) {
  const std::uint64_t len = p < 2 ? 2 : p;
  // An offset past the first bar settles on bar 0, which avoids wrapping n - offset.
  const std::size_t e = offset > n ? 0 : n - offset;
  if (warming_up(e, len)) return bars[e].close;
  const std::uint64_t start = e + 1 - len;
  const double l = static_cast<double>(len);
  const double last_x = static_cast<double>(len - 1);
  double sum = 0.0;
  for (std::uint64_t j = start; j <= e; ++j) sum += bars[j].close;
  const double y_mean = sum / l;
  const double x_mean = 0.5 * last_x;
  double sxy = 0.0;
  double sxx = 0.0;
  double x = 0.0;
  for (std::uint64_t j = start; j <= e; ++j) {
    const double dx = x - x_mean;
    const double dy = bars[j].close - y_mean;
    sxy += dx * dy;
    sxx += dx * dx;
    x += 1.0;
  }
  if (std::fabs(sxx) <= kGuard) return y_mean;
  const double b = sxy / sxx;
  return y_mean - x_mean * b + b * last_x;
}

// A plain mean of true ranges, divided by the number of bars in the clipped window, so early bars
// get an average of what exists.
double atr(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return bars[0].high - bars[0].low;
  const std::uint64_t start = window_start(n, at_least_one(p));
  double sum = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) sum += true_range(bars, j);
  return sum / static_cast<double>(n + 1 - start);
}

double adx(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t smoothing) {
  // Bar 0 has no previous bar to measure movement against, and directional_means requires n >= 1.
  if (n == 0) return 0.0;
  return directional_means(bars, n, p, smoothing).dx;
}

double directional_index(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t smoothing,
                         bool plus) {
  if (n == 0) return 0.0;
  const parts::DirectionalLine means = directional_means(bars, n, p, smoothing);
  return plus ? means.plus_di : means.minus_di;
}

// The band is k population deviations from the mean. Closes 2, 4, 6 with k = 2 have mean 4 and
// deviation about 1.633, so the bands lie near 0.73 and 7.27. During warm-up both bands equal the
// close.
double bollinger_band(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  const std::uint64_t period = at_least_one(p);
  if (warming_up(n, period)) return bars[n].close;
  const std::uint64_t start = n + 1 - period;
  const double len = static_cast<double>(period);
  double sum = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) sum += bars[j].close;
  const double mean = sum / len;
  double squares = 0.0;
  for (std::uint64_t j = start; j <= n; ++j) {
    const double d = bars[j].close - mean;
    squares += d * d;
  }
  const double sd = std::sqrt(squares / len);
  return lower ? mean - k * sd : mean + k * sd;
}

double keltner_channel(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  const double middle = ema(bars, n, p);
  // A negative or NaN k becomes width 0, so the lower band cannot end up above the upper one
  // through k.
  const double width = nan_max(k, 0.0) * atr(bars, n, p);
  return lower ? middle - width : middle + width;
}

// Computes the bands of this bar alone; no earlier band or trend direction is carried into it.
double supertrend_envelope(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k) {
  const double middle = (bars[n].high + bars[n].low) * 0.5;
  const double width = nan_max(k, 0.0) * atr(bars, n, p);
  return lower ? middle - width : middle + width;
}

// Bar n is left out, so that its price can be compared with the earlier highs; including it would
// keep its close from exceeding the result. For n = 10 and p = 3 the window is bars 7 to 9. Bar 0
// has no earlier bar and returns its own high.
double donchian_high(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return bars[0].high;
  const std::uint64_t period = at_least_one(p);
  const std::uint64_t start = period >= n ? 0 : n - period;
  double highest = -kInf;
  for (std::uint64_t j = start; j < n; ++j) highest = nan_max(highest, bars[j].high);
  return highest;
}

double donchian_low(Bars bars, std::size_t n, std::uint64_t p) {
  if (n == 0) return bars[0].low;
  const std::uint64_t period = at_least_one(p);
  // The window holds n - period to n - 1, as in donchian_high. Testing period >= n first keeps the
  // subtraction from wrapping for very large periods.
  const std::uint64_t start = period >= n ? 0 : n - period;
  double lowest = kInf;
  for (std::uint64_t j = start; j < n; ++j) lowest = nan_min(lowest, bars[j].low);
  return lowest;
}

// Replays the stop from a seed bar up to n, tracking the trend side, the extreme price ep and the
// acceleration af. The replay starts at most 120 bars back, which bounds the cost; the seed then
// moves along with n, so neighbouring bars may start from different states.
double parabolic_sar(Bars bars, std::size_t n, double start, double increment, double maximum) {
  if (n == 0) return bars[0].low;
  constexpr std::size_t kHistory = 120;
  const double af_start = nan_max(start, 0.001);
  const double af_step = nan_max(increment, 0.001);
  // Keeps the cap from falling below the starting acceleration.
  const double af_max = nan_max(maximum, af_start);
  const std::size_t seed = n < kHistory ? 0 : n - kHistory;
  bool up = bars[seed].close >= bars[seed].open;
  double sar = up ? bars[seed].low : bars[seed].high;
  double ep = up ? bars[seed].high : bars[seed].low;
  double af = af_start;
  for (std::size_t i = seed + 1; i <= n; ++i) {
    // Moves the stop a fraction af towards the extreme: sar 100, ep 110 and af 0.02 give 100.2.
    double candidate = (ep - sar) * af + sar;
    if (up) {
      // In an uptrend the stop may not rise above the lows of the two bars before i. The i >= 2
      // test only protects the index; the second bar may lie before the seed.
      candidate = nan_min(candidate, bars[i - 1].low);
      if (i >= 2) candidate = nan_min(candidate, bars[i - 2].low);
      if (candidate > bars[i].low) {
        // The low broke the stop, so the trend turns: the stop jumps to the old extreme, the
        // extreme restarts at this bar's low and the acceleration starts over.
        up = false;
        sar = ep;
        ep = bars[i].low;
        af = af_start;
      } else {
        sar = candidate;
        if (bars[i].high > ep) {
          ep = bars[i].high;
          // Acceleration grows only when a new extreme is made, up to af_max.
          af = nan_min(af + af_step, af_max);
        }
      }
    } else {
      // Mirror of the uptrend branch: the stop stays at or above the two previous highs, and a
      // high above it turns the trend up.
      candidate = nan_max(candidate, bars[i - 1].high);
      if (i >= 2) candidate = nan_max(candidate, bars[i - 2].high);
      if (bars[i].high > candidate) {
        up = true;
        sar = ep;
        ep = bars[i].high;
        af = af_start;
      } else {
        sar = candidate;
        if (bars[i].low < ep) {
          ep = bars[i].low;
          af = nan_min(af + af_step, af_max);
        }
      }
    }
  }
  return sar;
}

double macd_line(Bars bars, std::size_t n, std::uint64_t fast, std::uint64_t slow) {
  return static_cast<double>(macd_f32(bars, n, at_least_one(fast), at_least_one(slow)));
}

// Smooths the MACD line in single precision over the last g bars, seeded with the line at the
// oldest of them. The line is computed anew for each of these bars, so the cost grows with signal
// times the sum of fast and slow.
double macd_signal_line(Bars bars, std::size_t n, std::uint64_t fast, std::uint64_t slow,
                        std::uint64_t signal) {
  const std::uint64_t f = at_least_one(fast);
  const std::uint64_t s = at_least_one(slow);
  const std::uint64_t g = at_least_one(signal);
  // Until g bars exist the signal equals the MACD line, so the difference between them is 0.
  if (warming_up(n, g)) return static_cast<double>(macd_f32(bars, n, f, s));
  const float beta = 2.0f / (static_cast<float>(g) + 1.0f);
  const float keep = 1.0f - beta;
  const std::uint64_t seed = n + 1 - g;
  float r = macd_f32(bars, seed, f, s);
  for (std::uint64_t j = seed + 1; j <= n; ++j) {
    const float m = macd_f32(bars, j, f, s);
    r = m * beta + r * keep;
  }
  return static_cast<double>(r);
}

// The average is evaluated separately at both bars, so the earlier close is compared with the
// earlier average. Touching it on the earlier bar still allows a crossing; on the current bar the
// close must be strictly beyond. A NaN makes the answer false.
bool price_crosses_ma(Bars bars, std::size_t n, std::uint64_t p, MovingAverage ma, bool above) {
  if (n == 0) return false;
  const double prev_ma = ma(bars, n - 1, p);
  const double cur_ma = ma(bars, n, p);
  const double prev_close = bars[n - 1].close;
  const double cur_close = bars[n].close;
  if (above) return prev_close <= prev_ma && cur_close > cur_ma;
  return prev_close >= prev_ma && cur_close < cur_ma;
}

}  // namespace tilvarscript_cuda_engine::cpu
