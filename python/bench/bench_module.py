#!/usr/bin/python3
"""What the Python module costs beside the tool's own work, on the pinned inputs.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_module.py [--rounds N]

1. The pinned full universe (19635 candidates over the 800 training bars, fee
   10 bps, every candidate listed) through tilvar.sweep from a DataFrame, beside
   the tool's own in-process sweep of the same input document (the document
   read, the contract checked, sweep_command run and its answer built; no
   process start, no file read, no output written). Both on all cores, taken in
   turn, the median of each; and the evaluation alone (the input read before
   the clock starts, the listing freed, no answer made), which neither can go
   below.
2. One 800-bar tilvar.backtest from a DataFrame (the pinned best set applied),
   beside the engine's own time for that run (the range kernel over the bars and
   plan already read, as `tilvar backtest` calls it): the difference per call,
   and the same with the trades and equity built as pandas objects (the equity
   from a second run, the reference loop's, with its observer). The tool's own
   in-process backtest of the same document (read, checked, run) is shown
   beside them.
"""

import argparse
import json
import os
import statistics
import time
from pathlib import Path

import pandas as pd

import tilvar

SOURCE = Path(__file__).resolve().parents[2]
CONTRACT = SOURCE / "fixtures" / "contract.tilvar"
BARS = SOURCE / "fixtures" / "market_bars.json"
PINNED_SET = {"fast": 12, "slow": 22, "rsiThreshold": 63.33333333333333, "takeProfitPct": 5}
FULL_UNIVERSE = 19635


def seconds(call):
    began = time.perf_counter()
    call()
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()

    bar_list = json.loads(BARS.read_text())[:800]
    contract = CONTRACT.read_text()
    frame = pd.DataFrame(bar_list)
    frame.index = pd.DatetimeIndex(pd.to_datetime(frame.pop("timestamp")), name="time")
    threads = os.cpu_count()
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}; "
          f"pandas {pd.__version__}")

    sweep_document = json.dumps({"contract": contract, "bars": bar_list, "feeBps": 10,
                                 "universeSize": FULL_UNIVERSE, "start": 0, "end": FULL_UNIVERSE})
    module_runs, tool_runs, evaluation_runs = [], [], []
    for _ in range(args.rounds):
        module_runs.append(seconds(lambda: tilvar.sweep(contract, frame, FULL_UNIVERSE, 10)))
        tool_runs.append(tilvar._time_tool_sweep(sweep_document, threads))
        evaluation_runs.append(tilvar._time_tool_evaluation(sweep_document, threads))
    module_s = statistics.median(module_runs)
    tool_s = statistics.median(tool_runs)
    evaluation_s = statistics.median(evaluation_runs)
    print(f"sweep, full universe ({FULL_UNIVERSE} candidates x 800 bars, {threads} threads, "
          f"median of {args.rounds}):")
    print(f"  tilvar.sweep from a DataFrame     {module_s * 1e3:8.2f} ms")
    print(f"  the tool's in-process sweep       {tool_s * 1e3:8.2f} ms")
    print(f"  ratio                             {module_s / tool_s:8.3f} (target <= 1.1)")
    print(f"  the evaluation alone              {evaluation_s * 1e3:8.2f} ms"
          f"  (ratio {module_s / evaluation_s:.3f})")

    backtest_document = json.dumps({"contract": contract, "bars": bar_list, "feeBps": 10,
                                    "params": [list(pair) for pair in PINNED_SET.items()]})
    engine_s = statistics.median(
        tilvar._time_engine_backtest(backtest_document, args.calls // 10) for _ in range(10))
    tool_call_s = statistics.median(
        tilvar._time_tool_backtest(backtest_document, args.calls // 10) for _ in range(10))

    def per_call(call):
        return statistics.median(
            seconds(lambda: [call() for _ in range(args.calls // 10)]) / (args.calls // 10)
            for _ in range(10))

    call_s = per_call(lambda: tilvar.backtest(contract, frame, 10, PINNED_SET))
    full_s = per_call(lambda: (lambda r: (r.trades, r.equity))(
        tilvar.backtest(contract, frame, 10, PINNED_SET)))
    print(f"backtest, 800 bars, one call (median of 10 x {args.calls // 10} calls):")
    print(f"  the engine alone                  {engine_s * 1e6:8.1f} us")
    print(f"  the tool's in-process backtest    {tool_call_s * 1e6:8.1f} us"
          f"  (+{(tool_call_s - engine_s) * 1e6:.1f} us)")
    print(f"  tilvar.backtest from a DataFrame  {call_s * 1e6:8.1f} us"
          f"  (+{(call_s - engine_s) * 1e6:.1f} us; target about +50)")
    print(f"  ... and .trades, .equity read     {full_s * 1e6:8.1f} us"
          f"  (+{(full_s - engine_s) * 1e6:.1f} us)")


if __name__ == "__main__":
    main()
