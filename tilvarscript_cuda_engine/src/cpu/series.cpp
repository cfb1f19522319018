/*
 * Turns one SeriesSpec into a vector of values and keeps such vectors in a cache keyed by the
 * spec. build chooses the method by indicator: some go through per_bar, which asks for each bar's
 * value separately, while running totals, growing windows and multi-stage lines have builders that
 * reuse work between bars. Each result is as long as the bar list, so an index into it is a bar
 * index. Cache::get calls build on the first request for a spec and hands out a pointer into
 * storage the cache owns. The order of additions matters throughout, since floating-point sums
 * depend on it.
 */
#include "cpu/series.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "cpu/catalogue.h"
#include "cpu/indicator_parts.h"

namespace tilvarscript_cuda_engine::cpu::series {
namespace {

using program::Indicator;
using program::SeriesSpec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using parts::at_least_one;
using parts::nan_max;
using parts::window_start;

// Calls value(i) once per bar in ascending order; an empty bar list gives an empty vector.
template <typename F>
std::vector<double> per_bar(Bars bars, F value) {
  std::vector<double> out(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) out[i] = value(i);
  return out;
}

// rma: the mean of the first `period` closes, then one recursion step per bar.
std::vector<double> rma_series(Bars bars, std::uint64_t p) {
  // The clamp has to come first: with an unsigned period of 0, period - 1 below would wrap around
  // and len would be a zero divisor.
  const std::uint64_t period = at_least_one(p);
  std::vector<double> out(bars.size());
  const double len = static_cast<double>(period);
  const double carried = static_cast<double>(period - 1);
  double sum = 0.0;
  double r = 0.0;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // Bars before the seed report their own close. With period 3 and closes 1, 2, 6, 9 the output
    // is 1, 2, then 9 / 3 = 3, then (3 * 2 + 9) / 3 = 5.
    if (period > n + 1) {
      out[n] = bars[n].close;
      continue;
    }
    if (n + 1 == period) {
      // Adds oldest to newest; another order could change the last bits of the seed and of the
      // bars that follow from it.
      for (std::uint64_t j = 0; j < period; ++j) sum += bars[j].close;
      r = sum / len;
    } else {
      r = (r * carried + bars[n].close) / len;
    }
    out[n] = r;
  }
  return out;
}

// vwap sums from bar 0, so each bar's sums are the previous bar's plus one term.
std::vector<double> vwap_series(Bars bars) {
  std::vector<double> out(bars.size());
  double num = 0.0;
  double den = 0.0;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // Bounding the volume below at 0.0 keeps den from falling, so a negative volume cannot cancel
    // what earlier bars added.
    const double v = nan_max(bars[n].volume, 0.0);
    num += parts::typical_price(bars[n]) * v;
    den += v;
    // Until the summed volume exceeds kGuard the close is reported, which also avoids dividing 0
    // by 0 on bars without volume.
    out[n] = den <= kGuard ? bars[n].close : num / den;
  }
  return out;
}

std::vector<double> obv_series(Bars bars) {
  std::vector<double> out(bars.size());
  double total = 0.0;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // Bar 0 has no earlier close to compare with, so the total starts at 0; an unchanged close
    // leaves it as it is. Closes 10, 12, 12, 11 with volumes 5, 7, 3, 4 give 0, 7, 7, 3.
    if (n > 0) {
      const double v = nan_max(bars[n].volume, 0.0);
      if (bars[n].close > bars[n - 1].close) {
        total += v;
      } else if (bars[n].close < bars[n - 1].close) {
        total -= v;
      }
    }
    out[n] = total;
  }
  return out;
}

// wma over `len` bars (len >= 1). While the window still starts at bar 0 its
// sums are those of the bar before plus one term; after that each bar re-adds
// its window oldest to newest, as the library does.
std::vector<double> wma_series(Bars bars, std::uint64_t len) {
  std::vector<double> out(bars.size());
  double num = 0.0;
  double den = 0.0;
  double w = 0.0;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // Weights count up from the oldest bar, so while the window grows the earlier terms keep their
    // weights and one new term is enough. Closes 1, 2, 4 with len 3 give (1 + 4 + 12) / 6 at bar
    // 2. Once the window slides, each remaining bar's weight drops by one, so the sums cannot be
    // carried on.
    if (len >= n + 1) {
      w += 1.0;
      num += w * bars[n].close;
      den += w;
      out[n] = num / den;
    } else {
      out[n] = wma(bars, n, len);
    }
  }
  return out;
}

std::vector<double> hma_series(Bars bars, std::uint64_t p) {
  const std::uint64_t x = at_least_one(p);
  // Integer division makes this 0 for x = 1, hence the second clamp. For p = 9 the lengths are
  // half 4, full 9 and q 3.
  const std::uint64_t half = at_least_one(x / 2);
  const std::uint64_t q = at_least_one(parts::isqrt(x));
  const std::vector<double> fast = wma_series(bars, half);
  const std::vector<double> full = wma_series(bars, x);
  std::vector<double> raw(bars.size());
  // Twice the short average minus the long one; the loop below then smooths this line with a third
  // weighted average over q bars.
  for (std::size_t j = 0; j < bars.size(); ++j) raw[j] = 2.0 * fast[j] - full[j];
  std::vector<double> out(bars.size());
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // The weights restart at 1 for each window, so num, den and w must be local to the bar.
    const std::uint64_t start = window_start(n, q);
    double num = 0.0;
    double den = 0.0;
    double w = 0.0;
    for (std::uint64_t j = start; j <= n; ++j) {
      w += 1.0;
      num += w * raw[j];
      den += w;
    }
    out[n] = num / den;
  }
  return out;
}

// atr: the mean true range of the window; a window still growing from bar 0
// extends the previous bar's sum by one term.
std::vector<double> atr_series(Bars bars, std::uint64_t p) {
  const std::uint64_t period = at_least_one(p);
  std::vector<double> out(bars.size());
  double prefix = 0.0;
  for (std::size_t n = 0; n < bars.size(); ++n) {
    if (n == 0) {
      out[0] = bars[0].high - bars[0].low;
      // The prefix sum for later bars starts with bar 0's true range.
      prefix += parts::true_range(bars, 0);
      continue;
    }
    // The divisor is the number of bars seen so far. With period 3, bar 1 averages two true ranges
    // and bar 2 three; from bar 3 on the window slides and atr sums it anew.
    if (period >= n + 1) {
      prefix += parts::true_range(bars, n);
      out[n] = prefix / static_cast<double>(n + 1);
    } else {
      out[n] = atr(bars, n, period);
    }
  }
  return out;
}

// adx and the DI lines average per-bar lines that do not depend on the bar
// asked for, so each bar's line is computed once.
std::vector<double> directional_series(Bars bars, std::uint64_t p, std::uint64_t s,
                                       Indicator which) {
  const std::uint64_t period = at_least_one(p);
  const std::uint64_t smoothing = at_least_one(s);
  std::vector<parts::DirectionalLine> lines(bars.size());
  // Starts at bar 1, so lines[0] keeps its default value. The loop below starts there too, which
  // leaves out[0] at 0.0.
  for (std::size_t k = 1; k < bars.size(); ++k) lines[k] = parts::directional_line(bars, k, period);
  std::vector<double> out(bars.size());
  for (std::size_t n = 1; n < bars.size(); ++n) {
    const parts::DirectionalLine mean =
        parts::directional_mean(n, smoothing, [&](std::uint64_t k) { return lines[k]; });
    if (which == Indicator::PlusDi) {
      out[n] = mean.plus_di;
    } else if (which == Indicator::MinusDi) {
      out[n] = mean.minus_di;
    } else {
      // Adx ends up here, as the smoothed mean of the dx line.
      out[n] = mean.dx;
    }
  }
  return out;
}

// The MACD line in 32-bit floats, once per bar; the signal line is its EMA,
// seeded afresh at every bar as the library does.
std::vector<double> macd_signal_series(Bars bars, std::uint64_t fast, std::uint64_t slow,
                                       std::uint64_t signal) {
  const std::uint64_t f = at_least_one(fast);
  const std::uint64_t s = at_least_one(slow);
  const std::uint64_t g = at_least_one(signal);
  std::vector<float> line(bars.size());
  for (std::size_t j = 0; j < bars.size(); ++j) {
    // All arithmetic stays in float until the final cast to double; widening earlier would round
    // differently and change the values.
    const float a = ema_f32(bars, j, f);
    const float b = ema_f32(bars, j, s);
    line[j] = a - b;
  }
  // For a signal length of 9 this is 2 / 10, so beta is about 0.2 and keep about 0.8.
  const float beta = 2.0f / (static_cast<float>(g) + 1.0f);
  const float keep = 1.0f - beta;
  std::vector<double> out(bars.size());
  for (std::size_t n = 0; n < bars.size(); ++n) {
    // With fewer than g bars so far there is no seed, and the MACD line itself is reported.
    if (g > n + 1) {
      out[n] = static_cast<double>(line[n]);
      continue;
    }
    // Cannot wrap, because the check above ensures g <= n + 1. With g = 9 and n = 10 the seed is
    // line[2], and bars 3 to 10 are folded in.
    const std::uint64_t seed = n + 1 - g;
    float r = line[seed];
    for (std::uint64_t j = seed + 1; j <= n; ++j) r = line[j] * beta + r * keep;
    out[n] = static_cast<double>(r);
  }
  return out;
}

std::vector<double> breakout_series(Bars bars, std::uint64_t p, double k, bool upper) {
  const std::vector<double> a = atr_series(bars, p);
  std::vector<double> out(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Bar 0 has no previous close and uses its own. With a previous close of 100, an atr of 4 and
    // k = 1.5 the levels are 106 above and 94 below.
    const double prev = i == 0 ? bars[0].close : bars[i - 1].close;
    const double reach = k * a[i];
    out[i] = upper ? prev + reach : prev - reach;
  }
  return out;
}

// A candle row of the catalogue, as 1 where it holds and 0 elsewhere.
std::vector<double> candle_series(Bars bars, std::string_view atom) {
  return per_bar(bars, [&](std::size_t i) { return eval_catalogue(atom, bars, i) ? 1.0 : 0.0; });
}

}  // namespace

std::vector<double> build(const SeriesSpec& spec, Bars bars, const ExternalSeriesContext* context) {
  // The meaning of a and b depends on the indicator: a length for many, but b can also be a
  // smoothing length, an offset or an upper/lower choice, so read them per case.
  const std::uint64_t a = spec.a;
  const std::uint64_t b = spec.b;
  switch (spec.indicator) {
    case Indicator::Open:
      return per_bar(bars, [&](std::size_t i) { return bars[i].open; });
    case Indicator::High:
      return per_bar(bars, [&](std::size_t i) { return bars[i].high; });
    case Indicator::Low:
      return per_bar(bars, [&](std::size_t i) { return bars[i].low; });
    case Indicator::Close:
      return per_bar(bars, [&](std::size_t i) { return bars[i].close; });
    case Indicator::Volume:
      return per_bar(bars, [&](std::size_t i) { return bars[i].volume; });
    case Indicator::PrevClose:
      // NaN marks the missing value; ordered comparisons with NaN are false, so a test against it
      // does not hold at bar 0.
      return per_bar(bars, [&](std::size_t i) { return i == 0 ? kNaN : bars[i - 1].close; });
    case Indicator::External:
      return per_bar(bars, [&](std::size_t i) {
        // A missing context and a missing value both give NaN instead of an error.
        if (context == nullptr) return kNaN;
        return context->value(spec.name, i).value_or(kNaN);
      });
    case Indicator::Sma:
      // The period is clamped at the call here; where a case passes a unchanged, a period of 0 is
      // left to the called function.
      return per_bar(bars, [&](std::size_t i) { return sma(bars, i, at_least_one(a)); });
    case Indicator::Ema:
      return per_bar(bars, [&](std::size_t i) { return ema(bars, i, at_least_one(a)); });
    case Indicator::Rma:
      return rma_series(bars, a);
    case Indicator::Wma:
      return wma_series(bars, at_least_one(a));
    case Indicator::Hma:
      return hma_series(bars, a);
    case Indicator::Alma:
      return per_bar(bars, [&](std::size_t i) { return alma(bars, i, a); });
    case Indicator::Vwma:
      return per_bar(bars, [&](std::size_t i) { return vwma(bars, i, a); });
    case Indicator::Vwap:
      return vwap_series(bars);
    case Indicator::VolumeSma:
      return per_bar(bars, [&](std::size_t i) { return volume_sma(bars, i, a); });
    case Indicator::Rsi:
      return per_bar(bars, [&](std::size_t i) { return rsi(bars, i, at_least_one(a)); });
    case Indicator::Cmo:
      return per_bar(bars, [&](std::size_t i) { return cmo(bars, i, a); });
    case Indicator::Roc:
      return per_bar(bars, [&](std::size_t i) { return roc(bars, i, a); });
    case Indicator::Change:
      return per_bar(bars, [&](std::size_t i) { return price_change(bars, i, a); });
    case Indicator::Cci:
      return per_bar(bars, [&](std::size_t i) { return cci(bars, i, a); });
    case Indicator::Mfi:
      return per_bar(bars, [&](std::size_t i) { return mfi(bars, i, a); });
    case Indicator::Obv:
      return obv_series(bars);
    case Indicator::Stochastic:
      return per_bar(bars, [&](std::size_t i) { return stochastic_k(bars, i, a); });
    case Indicator::WilliamsR:
      return per_bar(bars, [&](std::size_t i) { return williams_r(bars, i, a); });
    case Indicator::Zscore:
      return per_bar(bars, [&](std::size_t i) { return close_zscore(bars, i, a); });
    case Indicator::Linreg:
      return per_bar(bars, [&](std::size_t i) { return linreg(bars, i, a, b); });
    case Indicator::Atr:
      return atr_series(bars, a);
    case Indicator::Adx:
    case Indicator::PlusDi:
    case Indicator::MinusDi:
      // Here b is the smoothing length, and the indicator is passed on so that one builder can
      // serve all three lines.
      return directional_series(bars, a, b, spec.indicator);
    case Indicator::Bollinger:
      return per_bar(bars,
                     [&](std::size_t i) { return bollinger_band(bars, i, a, b != 0, spec.x()); });
    case Indicator::Keltner:
      return per_bar(bars, [&](std::size_t i) {
        return keltner_channel(bars, i, at_least_one(a), b != 0, spec.x());
      });
    case Indicator::Supertrend:
      return per_bar(
          bars, [&](std::size_t i) { return supertrend_envelope(bars, i, a, b != 0, spec.x()); });
    case Indicator::DonchianHigh:
      return per_bar(bars, [&](std::size_t i) { return donchian_high(bars, i, a); });
    case Indicator::DonchianLow:
      return per_bar(bars, [&](std::size_t i) { return donchian_low(bars, i, a); });
    case Indicator::Sar:
      return per_bar(bars, [&](std::size_t i) {
        return parabolic_sar(bars, i, spec.x(), spec.y(), spec.z());
      });
    case Indicator::MacdLine:
      return per_bar(bars, [&](std::size_t i) { return macd_line(bars, i, a, b); });
    case Indicator::MacdSignal:
      // The signal length is the third integer setting, c; a and b are the fast and slow lengths.
      return macd_signal_series(bars, a, b, spec.c);
    case Indicator::BreakoutUpper:
      return breakout_series(bars, a, spec.x(), true);
    case Indicator::BreakoutLower:
      return breakout_series(bars, a, spec.x(), false);
    case Indicator::BullishEngulfing:
      return candle_series(bars, "candle_engulfing");
    case Indicator::Hammer:
      return candle_series(bars, "candle_hammer");
    case Indicator::Doji:
      return candle_series(bars, "candle_doji");
  }
  // Reached when no case matches. The switch has no default label, which lets a compiler warn
  // about an enumerator without a case, and the NaN vector still has one entry per bar.
  return std::vector<double>(bars.size(), kNaN);
}

// Returns a pointer to one value per bar, owned by the cache; for an empty bar list it must not be
// read. Each vector sits behind a unique_ptr, so later insertions do not move its data. The map is
// changed without a lock, so threads must not call this on one cache at the same time.
const double* Cache::get(const program::SeriesSpec& spec) {
  auto found = series_.find(spec);
  if (found == series_.end()) {
    // The series is complete before it enters the map, so if build throws, the cache holds no
    // half-made entry.
    auto built = std::make_unique<std::vector<double>>(build(spec, bars_, context_));
    found = series_.emplace(spec, std::move(built)).first;
  }
  return found->second->data();
}

}  // namespace tilvarscript_cuda_engine::cpu::series
