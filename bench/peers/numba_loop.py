"""The pinned contract's strategy as a numba loop, the way a Python user who has
outgrown the popular backtesting libraries writes a grid: the indicator series
once, then one compiled pass over the bars per candidate. The same logic as
pinned_loop.cpp, read from the case that `peer_bench export` writes (the bars,
every candidate and the engine's results for them).

    python3 numba_loop.py CASE [REPS]

Checks every candidate's final equity, drawdown and trade count, and the
traced candidates' trades bit for bit, against the engine; then prints
`jit_s` (compile time, excluded from the timing) and `us_per_candidate`, the
median of REPS timed runs (default 5) of the series and every candidate.
"""

import math
import struct
import sys
import time

import numpy as np
from numba import njit

GUARD = 1e-12
FIRST_BAR = 55
REASONS = ["take_profit", "stop_loss", "trailing_stop", "timeout", "signal", "final_close"]


@njit(cache=False)
def nan_max(a, b):
    if math.isnan(b):
        return a
    if math.isnan(a):
        return b
    return b if a < b else a


@njit(cache=False)
def ema_series(close, period, out):
    alpha = 2.0 / (period + 1.0)
    keep = 1.0 - alpha
    for n in range(close.shape[0]):
        if period > n + 1:
            out[n] = close[n]
            continue
        seed = n + 1 - period
        r = close[seed]
        for j in range(seed + 1, n + 1):
            r = r * keep + close[j] * alpha
        out[n] = r


@njit(cache=False)
def rsi_series(close, period, out):
    length = float(period)
    for n in range(close.shape[0]):
        if n < period:
            out[n] = 50.0
            continue
        up = 0.0
        down = 0.0
        for j in range(n + 1 - period, n + 1):
            d = close[j] - close[j - 1]
            if d >= 0.0:
                up += d
            elif d < 0.0:
                down += -d
        avg_gain = up / length
        avg_loss = nan_max(down / length, GUARD)
        out[n] = 100.0 - 100.0 / (avg_gain / avg_loss + 1.0)


@njit(cache=False)
def true_range(high, low, close, j):
    pc = close[0] if j == 0 else close[j - 1]
    hl = high[j] - low[j]
    hc = abs(high[j] - pc)
    lc = abs(low[j] - pc)
    return nan_max(nan_max(hl, hc), lc)


@njit(cache=False)
def atr_series(high, low, close, period, out):
    out[0] = high[0] - low[0]
    for n in range(1, close.shape[0]):
        start = 0 if period >= n + 1 else n + 1 - period
        total = 0.0
        for j in range(start, n + 1):
            total += true_range(high, low, close, j)
        out[n] = total / (n + 1 - start)


@njit(cache=False)
def run_candidate(close, fast, slow, rsi, atr, threshold, take_profit, fee, log, keep_log):
    """One candidate; returns (cash, max drawdown, trades, wins)."""
    cash = 10000.0
    units = 0.0
    entry_price = 0.0
    entry_index = 0
    held = 0
    high_mark = 0.0
    stop_atr = 0.0
    peak = cash
    max_dd = 0.0
    cooldown = 0
    trades = 0
    wins = 0
    n = close.shape[0]
    for i in range(FIRST_BAR, n):
        c = close[i]
        cd = cooldown
        if cooldown > 0:
            cooldown -= 1
        equity = cash + units * c
        peak = nan_max(peak, equity)
        if peak > 0.0:
            dd = (peak - equity) / peak * 100.0
            if dd > max_dd:
                max_dd = dd
        if units != 0.0:
            held += 1
            r = (c - entry_price) / entry_price * 100.0
            high_mark = c if high_mark <= 0.0 else nan_max(high_mark, c)
            retreat = (high_mark - c) / high_mark * 100.0
            trailing = r > 0.0 and high_mark > 0.0 and retreat >= 1.5
            reason = -1
            if entry_price > GUARD and stop_atr > GUARD and c <= entry_price - 1.5 * stop_atr:
                reason = 1
            elif r >= take_profit:
                reason = 0
            elif trailing:
                reason = 2
            elif held >= 72:
                reason = 3
            elif slow[i - 1] <= fast[i - 1] and slow[i] > fast[i]:
                reason = 4
            if reason >= 0:
                exit_price = c * (1.0 - fee)
                pnl = (exit_price - entry_price) / entry_price * 100.0
                if keep_log:
                    log[trades, 0] = entry_index
                    log[trades, 1] = i
                    log[trades, 2] = entry_price
                    log[trades, 3] = exit_price
                    log[trades, 4] = pnl
                    log[trades, 5] = reason
                trades += 1
                if pnl > 0.0:
                    wins += 1
                cash = cash + units * exit_price
                units = 0.0
                entry_price = 0.0
                high_mark = 0.0
                stop_atr = 0.0
                held = 0
                cooldown = 3
        if (units == 0.0 and cash > 0.0 and cd == 0 and fast[i - 1] <= slow[i - 1]
                and fast[i] > slow[i] and threshold > rsi[i]):
            stop_atr = atr[i]
            alloc = 0.5 * cash
            cash = cash - alloc
            entry_price = c * (1.0 + fee)
            units = alloc / entry_price
            high_mark = c
            entry_index = i
            held = 0
    if units != 0.0:
        x = n - 1
        exit_price = close[x] * (1.0 - fee)
        pnl = (exit_price - entry_price) / entry_price * 100.0
        if keep_log:
            log[trades, 0] = entry_index
            log[trades, 1] = x
            log[trades, 2] = entry_price
            log[trades, 3] = exit_price
            log[trades, 4] = pnl
            log[trades, 5] = 5
        trades += 1
        if pnl > 0.0:
            wins += 1
        cash = cash + units * exit_price
    if peak > 0.0:
        max_dd = nan_max(max_dd, (peak - cash) / peak * 100.0)
    return cash, max_dd, trades, wins


@njit(cache=False)
def run_grid(high, low, close, fasts, slows, thresholds, take_profits, fee, out_cash, out_dd,
             out_trades, out_wins):
    """The series, then every candidate: the work that is timed."""
    longest = max(fasts.max(), slows.max())
    n = close.shape[0]
    ema = np.empty((longest + 1, n))
    used = np.zeros(longest + 1, dtype=np.bool_)
    for k in range(fasts.shape[0]):
        used[fasts[k]] = True
        used[slows[k]] = True
    for p in range(1, longest + 1):
        if used[p]:
            ema_series(close, p, ema[p])
    rsi = np.empty(n)
    rsi_series(close, 14, rsi)
    atr = np.empty(n)
    atr_series(high, low, close, 14, atr)
    scratch = np.empty((1, 6))
    for k in range(fasts.shape[0]):
        cash, dd, trades, wins = run_candidate(close, ema[fasts[k]], ema[slows[k]], rsi, atr,
                                               thresholds[k], take_profits[k], fee, scratch,
                                               False)
        out_cash[k] = cash
        out_dd[k] = dd
        out_trades[k] = trades
        out_wins[k] = wins


def round2(x):
    """Two-decimal rounding, halves away from zero, as the engine's."""
    y = x * 100.0
    a = abs(y)
    t = math.floor(a)
    if a - t >= 0.5:
        t += 1.0
    return math.copysign(t, y) / 100.0


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def read_case(path):
    with open(path) as f:
        lines = iter(f.read().splitlines())
    fee = float.fromhex(next(lines).split()[1]) / 10000.0
    count = int(next(lines).split()[1])
    bars = [[float.fromhex(v) for v in next(lines).split()] for _ in range(count)]
    count = int(next(lines).split()[1])
    candidates = []
    for _ in range(count):
        f, s, thr, tp, eq, dd, tr = next(lines).split()
        candidates.append((int(f), int(s), float.fromhex(thr), float.fromhex(tp),
                           float.fromhex(eq), float.fromhex(dd), int(tr)))
    traced = {}
    for _ in range(int(next(lines).split()[1])):
        _, k, trades = next(lines).split()
        traced[int(k)] = [next(lines).split() for _ in range(int(trades))]
    return fee, np.array(bars), candidates, traced


def main():
    path = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    fee, bars, candidates, traced = read_case(path)
    high = np.ascontiguousarray(bars[:, 0])
    low = np.ascontiguousarray(bars[:, 1])
    close = np.ascontiguousarray(bars[:, 2])
    fasts = np.array([c[0] for c in candidates], dtype=np.int64)
    slows = np.array([c[1] for c in candidates], dtype=np.int64)
    thresholds = np.array([c[2] for c in candidates])
    take_profits = np.array([c[3] for c in candidates])
    m = len(candidates)
    out_cash = np.empty(m)
    out_dd = np.empty(m)
    out_trades = np.empty(m, dtype=np.int64)
    out_wins = np.empty(m, dtype=np.int64)

    start = time.perf_counter()
    run_grid(high, low, close, fasts, slows, thresholds, take_profits, fee, out_cash, out_dd,
             out_trades, out_wins)
    jit_s = time.perf_counter() - start

    for k, c in enumerate(candidates):
        if (bits(round2(out_cash[k])) != bits(c[4]) or bits(round2(out_dd[k])) != bits(c[5])
                or out_trades[k] != c[6]):
            sys.exit(f"candidate {k}: the numba loop and the engine differ")
    ema = {}
    for k, expected in traced.items():
        f, s, thr, tp = candidates[k][:4]
        for p in (f, s):
            if p not in ema:
                ema[p] = np.empty(close.shape[0])
                ema_series(close, p, ema[p])
        rsi = np.empty(close.shape[0])
        rsi_series(close, 14, rsi)
        atr = np.empty(close.shape[0])
        atr_series(high, low, close, 14, atr)
        log = np.zeros((close.shape[0] + 1, 6))
        _, _, trades, _ = run_candidate(close, ema[f], ema[s], rsi, atr, thr, tp, fee, log, True)
        got = [[str(int(log[t, 0])), str(int(log[t, 1]))] + [float.hex(log[t, j]) for j in (2, 3, 4)]
               + [REASONS[int(log[t, 5])]] for t in range(trades)]
        want = [[e[0], e[1]] + [float.hex(float.fromhex(v)) for v in e[2:5]] + [e[5]]
                for e in expected]
        if got != want:
            sys.exit(f"candidate {k}: the numba loop's trades differ from the engine's")

    times = []
    for _ in range(reps):
        start = time.perf_counter()
        run_grid(high, low, close, fasts, slows, thresholds, take_profits, fee, out_cash, out_dd,
                 out_trades, out_wins)
        times.append((time.perf_counter() - start) * 1e6 / m)
    times.sort()
    print(f"checked {m} candidates, {len(traced)} traced")
    print(f"jit_s {jit_s:.3f}")
    print(f"us_per_candidate {times[len(times) // 2]:.4f}")


if __name__ == "__main__":
    main()
