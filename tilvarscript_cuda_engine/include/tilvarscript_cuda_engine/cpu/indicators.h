// The indicator library of the CPU reference engine. Every indicator is a pure
// function of the bar list answering for one bar index n (n < bars.size()): no
// series is built and nothing is cached, each call reads its own window. Windows,
// seeds, warm-up values, the guard constant 1e-12 and the oldest-to-newest order
// of every sum are part of the contract: they decide which bars satisfy a
// condition. Everything is 64-bit except the MACD family, which computes in 32-bit
// floats and widens its result.
//
// Functions marked "p >= 1" have no period clamp of their own and expect p >= 1
// from their caller (they quietly read 0 as 1 rather than fail); the others treat
// a period of 0 as 1. Periods may be as large as 2^64 - 1: windows are cut to the
// bars that exist. A result clamped to a range stays NaN when it is NaN, so it
// fails every comparison rather than sitting on a bound.
//
//   double v = cpu::rsi(bars, i, 14);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine::cpu {

using Bars = std::span<const Bar>;

// A moving average of the close, as chosen by a condition row.
using MovingAverage = double (*)(Bars bars, std::size_t n, std::uint64_t p);

inline constexpr double kGuard = 1e-12;

double sma(Bars bars, std::size_t n, std::uint64_t p);     // p >= 1
double ema(Bars bars, std::size_t n, std::uint64_t p);     // p >= 1
float ema_f32(Bars bars, std::size_t n, std::uint64_t p);  // p >= 1
double rma(Bars bars, std::size_t n, std::uint64_t p);
double wma(Bars bars, std::size_t n, std::uint64_t p);
double hma(Bars bars, std::size_t n, std::uint64_t p);
double alma(Bars bars, std::size_t n, std::uint64_t p);
double vwma(Bars bars, std::size_t n, std::uint64_t p);
double vwap(Bars bars, std::size_t n);
double volume_sma(Bars bars, std::size_t n, std::uint64_t p);

double rsi(Bars bars, std::size_t n, std::uint64_t p);  // p >= 1
double cmo(Bars bars, std::size_t n, std::uint64_t p);
double roc(Bars bars, std::size_t n, std::uint64_t p);
double price_change(Bars bars, std::size_t n, std::uint64_t p);
double cci(Bars bars, std::size_t n, std::uint64_t p);
double mfi(Bars bars, std::size_t n, std::uint64_t p);
double obv(Bars bars, std::size_t n);
double stochastic_k(Bars bars, std::size_t n, std::uint64_t p);
double williams_r(Bars bars, std::size_t n, std::uint64_t p);
double close_zscore(Bars bars, std::size_t n, std::uint64_t p);

double linreg(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t offset);
double atr(Bars bars, std::size_t n, std::uint64_t p);
double adx(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t smoothing);
double directional_index(Bars bars, std::size_t n, std::uint64_t p, std::uint64_t smoothing,
                         bool plus);
double bollinger_band(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k);
double keltner_channel(Bars bars, std::size_t n, std::uint64_t p, bool lower,
                       double k);  // p >= 1
double supertrend_envelope(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k);
double donchian_high(Bars bars, std::size_t n, std::uint64_t p);
double donchian_low(Bars bars, std::size_t n, std::uint64_t p);
double parabolic_sar(Bars bars, std::size_t n, double start, double increment, double maximum);

double macd_line(Bars bars, std::size_t n, std::uint64_t fast, std::uint64_t slow);
double macd_signal_line(Bars bars, std::size_t n, std::uint64_t fast, std::uint64_t slow,
                        std::uint64_t signal);

// Whether the close crosses the average between bar n - 1 and bar n (false at
// n = 0). p >= 1.
bool price_crosses_ma(Bars bars, std::size_t n, std::uint64_t p, MovingAverage ma, bool above);

}  // namespace tilvarscript_cuda_engine::cpu
