"""The module against the tool: the same inputs give the same numbers, compared
exactly as floats, and the module behaves as a Python library should (errors,
warnings, Ctrl-C, the interpreter's lock)."""

import json
import math
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tilvar

SOURCE = Path(os.environ.get("TILVAR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
TOOL = os.environ["TILVAR_EXECUTABLE"]
CONTRACT = SOURCE / "fixtures" / "contract.tilvar"
BARS = SOURCE / "fixtures" / "market_bars.json"
PINNED_SET = {"fast": 12, "slow": 22, "rsiThreshold": 63.33333333333333, "takeProfitPct": 5}
FULL_UNIVERSE = 19635


def run_tool(*args, document=None):
    """The tool's answer (stdout) or its error message (stderr) and exit status."""
    done = subprocess.run(
        [TOOL, *args, "--no-progress"] if args[0] in ("sweep", "walk-forward") else [TOOL, *args],
        input=None if document is None else json.dumps(document),
        capture_output=True, text=True, check=False)
    if done.returncode == 0:
        return json.loads(done.stdout)
    return json.loads(done.stderr.strip().splitlines()[-1])["error"]["message"]


@pytest.fixture(scope="module")
def bar_list():
    return json.loads(BARS.read_text())


@pytest.fixture(scope="module")
def frame(bar_list):
    """The pinned bars as a notebook holds them: a DatetimeIndex in UTC."""
    data = pd.DataFrame(bar_list)
    data.index = pd.DatetimeIndex(pd.to_datetime(data.pop("timestamp")), name="time")
    return data


def training(frame):
    return frame.iloc[:800]


# ---------------------------------------------------------------------------
# The tool's numbers.

@pytest.mark.parametrize("top, window", [(None, None), (7, None), (None, (100, 300))])
def test_every_candidate_of_a_sweep_is_the_tools(frame, top, window):
    args = ["sweep", str(CONTRACT), "--universe", str(FULL_UNIVERSE), "--bars", str(BARS),
            "--to", "800", "--fee-bps", "10"]
    if top:
        args += ["--top", str(top)]
    if window:
        args += ["--range", f"{window[0]}:{window[1]}"]
    answer = run_tool(*args)
    result = tilvar.sweep(CONTRACT, training(frame), FULL_UNIVERSE, 10, top=top, range=window)

    assert list(result.index) == [c["globalIndex"] for c in answer["candidates"]]
    assert result.attrs["best_global_index"] == answer["bestGlobalIndex"]
    assert result.attrs["candidates_evaluated"] == answer["candidatesEvaluated"]
    assert result.attrs["benchmark_return_pct"] == answer["benchmarkReturnPct"]
    assert result.attrs["window_times"] == tuple(answer["windowTimes"])
    metric = {"bars_processed": "barsProcessed", "closed_trades": "closedTrades",
              "equity_final": "equityFinal", "max_drawdown_pct": "maxDrawdownPct",
              "total_return_pct": "totalReturnPct", "win_rate_pct": "winRatePct"}
    rows = result.to_dict("index")
    for candidate in answer["candidates"]:
        row = rows[candidate["globalIndex"]]
        assert row["quality_score"] == candidate["qualityScore"]
        assert [(name, row[name]) for name, _ in candidate["params"]] == \
            [tuple(pair) for pair in candidate["params"]]
        assert {ours: row[ours] for ours in metric} == \
            {ours: candidate["metrics"][theirs] for ours, theirs in metric.items()}


@pytest.mark.parametrize("params", [None, PINNED_SET])
def test_backtest_is_the_tools(frame, params):
    args = ["backtest", str(CONTRACT), "--bars", str(BARS), "--to", "800", "--fee-bps", "10"]
    for name, value in (params or {}).items():
        args += ["--set", f"{name}={value!r}"]
    answer = run_tool(*args)
    result = tilvar.backtest(CONTRACT, training(frame), fee_bps=10, params=params)

    expected = dict(answer["metrics"])
    trade_log = expected.pop("trade_log")
    assert result.metrics == expected
    assert result.plan == answer["plan"]
    assert result.applied_plan == answer.get("appliedPlan")
    trades = result.trades
    assert trades[["side", "entry_index", "exit_index", "entry_price", "exit_price", "reason"]] \
        .to_dict("records") == [{k: t[k] for k in ("side", "entry_index", "exit_index",
                                                   "entry_price", "exit_price", "reason")}
                                for t in trade_log]
    assert list(trades["return_pct"]) == [t["pnl_pct"] for t in trade_log]
    assert list(trades["bars_held"]) == [t["exit_index"] - t["entry_index"] for t in trade_log]
    times = [(e.strftime("%Y-%m-%dT%H:%M:%SZ"), x.strftime("%Y-%m-%dT%H:%M:%SZ"))
             for e, x in zip(trades["entry_time"], trades["exit_time"])]
    assert times == [(t["entryTime"], t["exitTime"]) for t in answer["tradeTimes"]]
    # The equity is the loop's: every visited bar by its time, ending at the
    # final cash that equity_final rounds.
    equity = result.equity
    assert equity.index.equals(training(frame).index[55:])
    assert round(equity.iloc[-1], 2) == result.metrics["equity_final"]
    assert equity.iloc[0] == result.plan["capital"]


def test_walk_forward_is_the_tools_document(frame):
    answer = run_tool("walk-forward", str(CONTRACT), "--bars", str(BARS), "--universe", "100",
                      "--train", "400", "--test", "100", "--fee-bps", "5")
    result = tilvar.walk_forward(CONTRACT, frame, 100, 400, 100, fee_bps=5)

    assert result.document == answer
    assert result.walk_forward_id == answer["walkForwardId"]
    assert result.out_of_sample == {
        "closed_trades": answer["outOfSample"]["closedTrades"],
        "compounded_return_pct": answer["outOfSample"]["compoundedReturnPct"],
        "distinct_best_sets": answer["outOfSample"]["distinctBestSets"],
        "efficiency": answer["outOfSample"]["efficiency"],
        "worst_drawdown_pct": answer["outOfSample"]["worstDrawdownPct"]}
    folds = result.folds
    assert list(folds.index) == [f["fold"] for f in answer["folds"]]
    for fold in answer["folds"]:
        row = folds.loc[fold["fold"]]
        assert (row["train_start"], row["train_end"]) == tuple(fold["trainWindow"])
        assert (row["test_start"], row["test_end"]) == tuple(fold["testWindow"])
        assert row["best_global_index"] == fold["bestGlobalIndex"]
        assert [row[name] for name, _ in fold["params"]] == [v for _, v in fold["params"]]
        assert row["train_quality_score"] == fold["trainQualityScore"]
        assert row["test_quality_score"] == fold["testQualityScore"]
        assert row["test_total_return_pct"] == fold["testMetrics"]["totalReturnPct"]
        assert row["train_closed_trades"] == fold["trainMetrics"]["closedTrades"]


def test_check_is_the_tools(tmp_path, frame):
    contract = tmp_path / "mine.tilvar"
    contract.write_text("entry:\n  condition: close > sma(200)\nexit:\n  take_proft: 4%\n")
    done = subprocess.run([TOOL, "check", str(contract), "--bars", str(BARS)],
                          capture_output=True, text=True, check=False)
    answer = json.loads(done.stdout)
    result = tilvar.check(contract, frame)

    assert result["ok"] is answer["ok"] is False
    assert result["diagnostics"] == answer["diagnostics"]
    assert result["atoms"] == answer["atoms"]
    assert result["sweep_parameters"] == answer["sweepParameters"]
    assert result["text"] == done.stderr


# ---------------------------------------------------------------------------
# Bars in every form.

def bar_forms(frame, tmp_path):
    window = training(frame)
    naive = window.tz_convert(None) if hasattr(window.index, "tz") else window
    text_dates = naive.reset_index().rename(columns=str.title)
    text_dates["Time"] = text_dates["Time"].dt.strftime("%Y-%m-%d %H:%M:%S")
    other_zone = window.tz_convert("America/New_York")
    json_path = tmp_path / "bars.json"
    json_path.write_text(json.dumps(json.loads(BARS.read_text())[:800]))
    csv_path = tmp_path / "bars.csv"
    text_dates.to_csv(csv_path, index=False, float_format="%.17g")
    columns = {name: window[name].tolist() for name in window.columns}
    columns["timestamp"] = [t.strftime("%Y-%m-%dT%H:%M:%SZ") for t in window.index]
    return {
        "frame with a UTC DatetimeIndex": window,
        "frame with naive times": naive,
        "frame with times in another zone": other_zone,
        "frame with a text time column in title case": text_dates,
        "dict of lists": columns,
        "JSON path": json_path,
        "CSV path as a str": str(csv_path),
    }


def test_every_form_of_bars_gives_the_same_runs(frame, tmp_path):
    forms = bar_forms(frame, tmp_path)
    reference = tilvar.backtest(CONTRACT, forms["JSON path"], 10, PINNED_SET)
    reference_sweep = tilvar.sweep(CONTRACT, forms["JSON path"], 200, 10)
    for name, bars in forms.items():
        result = tilvar.backtest(CONTRACT, bars, 10, PINNED_SET)
        assert result.metrics == reference.metrics, name
        assert result.trades.equals(reference.trades), name
        assert result.equity.equals(reference.equity), name
        pd.testing.assert_frame_equal(tilvar.sweep(CONTRACT, bars, 200, 10), reference_sweep,
                                      check_exact=True, obj=name)


def test_bars_without_times_are_indexed_by_bar(frame):
    window = training(frame).reset_index(drop=True)
    result = tilvar.backtest(CONTRACT, window, 10, PINNED_SET)
    assert result.equity.index.name == "bar"
    assert list(result.equity.index) == list(range(55, 800))
    assert "entry_time" not in result.trades


# ---------------------------------------------------------------------------
# Errors carry the tool's message.

def stdin_document(bar_list, **members):
    return {"contract": CONTRACT.read_text(), "bars": bar_list[:800], **members}


def test_contract_errors_are_the_tools(tmp_path, frame):
    contract = tmp_path / "mine.tilvar"
    contract.write_text("entry:\n  condition: close > sma(200)\nexit:\n  take_proft: 4%\n")
    message = run_tool("backtest", str(contract), "--bars", str(BARS))
    with pytest.raises(tilvar.ContractError) as raised:
        tilvar.backtest(contract, frame)
    assert str(raised.value) == message
    assert [d["code"] for d in raised.value.diagnostics] == ["passed-over", "skipped-line"]
    # Lenient, the engine's reading runs and the result keeps the diagnostics.
    lenient = tilvar.backtest(contract, frame, lenient=True)
    assert lenient.metrics["trades"] == 0 and len(lenient.diagnostics) == 2
    with pytest.raises(tilvar.ContractError, match="TilvarScript parse error: invalid capital"):
        tilvar.backtest("capital: ten\nentry:\n  condition: rsi(14) < 30\n", frame)


@pytest.mark.parametrize("case, members, call", [
    ("a negative fee", {"feeBps": -1},
     lambda bars: tilvar.backtest(CONTRACT, bars, fee_bps=-1)),
    ("a parameter no sweep knows", {"feeBps": 0, "params": [["nosuch", 1]]},
     lambda bars: tilvar.backtest(CONTRACT, bars, params={"nosuch": 1})),
    ("a universe beyond the grid",
     {"feeBps": 1, "universeSize": 20000, "start": 0, "end": 20000},
     lambda bars: tilvar.sweep(CONTRACT, bars, 20000, 1)),
    ("a range beyond the universe",
     {"feeBps": 1, "universeSize": 100, "start": 0, "end": 200},
     lambda bars: tilvar.sweep(CONTRACT, bars, 100, 1, range=(0, 200))),
    ("a negative universe", {"feeBps": 1, "universeSize": -3, "start": 0, "end": 0},
     lambda bars: tilvar.sweep(CONTRACT, bars, -3, 1, range=(0, 0))),
])
def test_argument_errors_are_the_tools(bar_list, frame, case, members, call):
    command = "sweep" if "universeSize" in members else "backtest"
    message = run_tool(command, document=stdin_document(bar_list, **members))
    with pytest.raises(tilvar.ArgumentError) as raised:
        call(training(frame))
    assert isinstance(raised.value, ValueError)
    assert str(raised.value) == message, case


def test_bars_errors_name_the_fault(frame, tmp_path):
    window = training(frame)
    few = window.iloc[:12]
    newest_first = window.iloc[::-1]
    gap = window.copy()
    gap.iloc[7, gap.columns.get_loc("close")] = np.nan
    no_close = window.drop(columns="close")
    cases = [
        (few, "^not enough bars: need at least 60, got 12$"),
        (newest_first, "run newest first"),
        (gap, "^bars are invalid: /bars/7/close: is not a finite number$"),
        (no_close, "no close column"),
        (tmp_path / "missing.csv", "missing.csv: cannot read"),
    ]
    for bars, pattern in cases:
        with pytest.raises(tilvar.BarsError, match=pattern):
            tilvar.backtest(CONTRACT, bars)
    odd = window.copy()
    odd.iloc[3, odd.columns.get_loc("volume")] = -1.0
    with pytest.raises(tilvar.BarsError, match="/bars/3/volume: -1.0 is negative"):
        tilvar.backtest(CONTRACT, odd)
    with pytest.warns(tilvar.BarsWarning, match="/bars/3/volume: -1.0 is negative"):
        tilvar.backtest(CONTRACT, odd, allow_odd_bars=True)


# ---------------------------------------------------------------------------
# Ctrl-C and the interpreter's lock.

def wide_contract(tmp_path):
    """The pinned contract over a grid of about two million sets: a long sweep."""
    text = CONTRACT.read_text().replace("fast: min=5 max=15", "fast: min=2 max=100") \
        .replace("slow: min=20 max=40", "slow: min=20 max=300")
    path = tmp_path / "wide.tilvar"
    path.write_text(text)
    return path


def test_ctrl_c_stops_a_long_sweep(frame, tmp_path):
    contract = wide_contract(tmp_path)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    began = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        tilvar.sweep(contract, frame, 2_000_000, 10, top=1, threads=2)
    stopped = time.monotonic() - began
    timer.join()
    # Two million candidates on two threads take far longer than this.
    assert stopped < 2.0


def test_a_sweep_runs_without_the_interpreters_lock(frame, tmp_path):
    contract = wide_contract(tmp_path)
    counted = [0]
    stop = []

    def count():
        while not stop:
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        # The counter's pace with the main thread asleep, then during a sweep.
        start = counted[0]
        time.sleep(0.2)
        pace = (counted[0] - start) / 0.2
        before = counted[0]
        began = time.monotonic()
        tilvar.sweep(contract, frame, 10_000, 10, top=1, threads=1)
        took = time.monotonic() - began
        during = counted[0] - before
    finally:
        stop.append(True)
        counter.join()
    # Held through the call, the lock would let the counter run only while the
    # call runs Python code of its own (pandas), a few switch intervals of 5 ms.
    assert took > 0.3
    assert during > 0.25 * pace * took, (during, pace, took)
