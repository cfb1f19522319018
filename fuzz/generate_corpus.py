#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Run it from anywhere after changing the seeds or the pinned fixtures; its output
is committed. Files it does not name (the crash-* inputs kept as regression
cases) are left alone. The generated contracts come from a fixed seed, so a
second run writes the same bytes.
"""

import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
FIXTURES = ROOT / "fixtures"

ATOMS = [
    "ema(12) crosses above ema(26)",
    "EMA(12) CROSSES BELOW EMA(26)",
    "sma(10) crosses above sma(30)",
    "rma(5) crosses below rma(20)",
    "wma(9) crosses above wma(21)",
    "hma(9) crosses below hma(18)",
    "alma(9) crosses above alma(21)",
    "vwma(10) crosses below vwma(30)",
    "price crosses above ema(20)",
    "price crosses below sma(50)",
    "price crosses above vwma(14)",
    "price crosses below alma(10)",
    "rsi(14) crosses above 30",
    "rsi(7) crosses below 70",
    "rsi(14) < 30",
    "rsi(14) >",
    "stochrsi(14) < 20",
    "stoch(14) > 80",
    "cci(20) < -100",
    "roc(12) > 0",
    "cmo(14) < -50",
    "change(3) > 0.5",
    "mom(10) < 0",
    "wpr(14) < -80",
    "dmi_plus(14, 10) > dmi_minus(14, 10)",
    "adx(14, 14) > 25",
    "mfi(14) < 20",
    "obv > 0",
    "macd(12, 26, 9) > signal",
    "macd(8) < signal",
    "macd(12, 26) > 0",
    "price > ema(20)",
    "price < rma(20)",
    "price > sma(200)",
    "price < wma(30)",
    "price > hma(16)",
    "price < alma(9)",
    "price > vwma(20)",
    "volume > sma(volume, 30)",
    "volume < sma(20)",
    "price > bb_upper(20, 2)",
    "price < bb_lower(30, 2.5)",
    "price > kc_upper(20, 1.5)",
    "price < kc_lower(20)",
    "price > supertrend_upper(10, 3)",
    "price < supertrend_lower(7, 2)",
    "price > psar(0.02, 0.02, 0.2)",
    "price < linreg(34, 2)",
    "price > vwap",
    "price > prev_close + atr(14) * 1.5",
    "price < prev_close - atr(10) * 2",
    "candle_engulfing",
    "candle_hammer",
    "candle_doji",
    "zscore(20) < -2",
    "price > donchian_high(20)",
    "price < donchian_low(10)",
    "external(btc dominance) > 52",
    "external(funding) crosses above 0",
    "external(btc_dominance) < sma(20)",
    "((rsi(14) < 30))",
    "(a or b) and c",
    "rsi(14) < 30 and price > sma(50) or candle_hammer",
    "or price > ema(200)",
    "price > sma(5) or candle_doji",
    "price < sma(5) and price > ema(8) OR price > ema(3) and candle_hammer",
    "price\u00a0>\u2003ema(20)",
    "ema(18446744073709551615) crosses above ema(0)",
    "price > bb_upper(30, -1)",
    "tema(9) > ema(5)",
    "price < linreg(5, 18446744073709551615)",
    "price > psar(nan, inf, -inf)",
    "macd(18446744073709551615, 1, 0) > signal",
    "price < prev_close - atr(18446744073709551615) * -inf",
    "rsi(14) > 1e-400.5-3",
    "external(funding) > external(funding",
]

BARS = {
    "objects": '[{"timestamp":"2026-06-22T00:00:00Z","open":99.29,"high":99.89,"low":98.99,'
    '"close":99.44,"volume":1900.0},{"open":99.28,"high":99.88,"low":98.98,"close":99.43,'
    '"volume":1102.65}]',
    "arrays": '[["2026-06-22T00:00:00Z",99.29,99.89,98.99,99.44,1900.0],[null,1,2,0,1,0]]',
    "mixed": '[{"close":1,"high":2,"low":0,"open":1,"volume":5,"vwap":1.0},[null,1,2,0,1,5]]',
    "empty": "[]",
    "null-timestamp": '[{"timestamp":null,"open":1,"high":1,"low":1,"close":1,"volume":0}]',
    "missing-close": '[{"open":1,"high":2,"low":0,"volume":5}]',
    "duplicate-open": '[{"open":1,"open":2,"high":2,"low":0,"close":1,"volume":5}]',
    "short-array": "[[null,1,2,0,1]]",
    "long-array": "[[null,1,2,0,1,5,6]]",
    "string-price": '[{"open":"1","high":2,"low":0,"close":1,"volume":5}]',
    "number-timestamp": "[[5,1,2,0,1,5]]",
    "huge-numbers": "[[null,1e308,-1e308,18446744073709551615,-9223372036854775808,-0]]",
    "out-of-range": "[[null,1e309,2,0,1,5]]",
    "not-array": '{"open":1,"high":2,"low":0,"close":1,"volume":5}',
    "nested": "[[[null,1,2,0,1,5]]]",
    "escaped-timestamp": '[["\\u00e9\\n\\ud83d\\ude00",1,2,0,1,5]]',
}

CONTRACTS = {
    "example-rsi-dip": """  # RSI dip buyer with ATR stop
strategy "RSI Dip Buyer"
asset: eth/usdt
timeframe: 10m
capital: 25000

entry:
  condition: rsi(14) < 30
  and price > sma(50)
  size: 50%

short_entry:
  condition: rsi(14) > 70

exit:
  take_profit: 4%
  stop_loss: 2 x atr(14)
  trailing_stop: 1.5%
  timeout: 48 bars
  cooldown: 3
  signal_exit: on_entry_failure

params:
  rsi_length: min=7 max=21 default=14 type=int
  rsi_threshold: min=20 max=40
""",
    "minimal": "entry:\n  condition: close > open\n",
    "short-only": "short:\n  condition: rsi(14) > 60\nexit:\n  timeout: 5\nparams:\n  rsiLength: min=5 max=30 type=int\n",
    "signal-exit-twice": "entry:\n  condition: candle_hammer\nexit:\n  signal_exit: on_entry_failure\n  signal_exit: on_entry_failure\n",
    "bad-param": "entry:\n  condition: rsi(14) < 30\nparams:\n  fast : min=5 max=x\n",
    "macd-pair": "entry:\n  condition: macd(12, 26, 9) > signal\nparams:\n  macdFast: min=5 max=20 type=int\n  macdSlow: min=10 max=40 type=int\n  macdSignal: min=5 max=12 type=int\n",
    "huge-grid": "entry:\n  condition: ema(12) crosses above ema(26)\nparams:\n  fast: min=1 max=1e18 type=int\n  slow: min=1 max=1e18 type=int\n  rsiLength: min=0 max=1e18 type=int\n",
    "extreme-values": "entry:\ncondition: candle_doji or close > open\n  size: 1e308%\nexit:\n"
    "  timeout: 1e30\n  cooldown: 18446744073709551616\ncapital: -inf\n",
    "extreme-grids": "entry:\ncondition: rsi(14) < 100\nparams:\n  fast: min=-9.3e18 max=9.3e18 type=int\n"
    "  slow: min=nan max=nan type=int\n  macdFast: min=-1e300 max=1e300 type=int\n"
    "  rsiLength: min=1e308 max=-1e308 default=nan\n  stopLossPct: min=nan max=0\n",
    "crlf": "entry:\r\n  condition: price > ema(20)\r\nexit:\r\n  take_profit: 5%%\r\n  stop_loss: 1.5 * atr\r\n",
}

EXIT_LINES = [
    "take_profit: {p}%", "take_profit: {k} x atr({n})", "take_profit: {p}",
    "stop_loss: {p}%", "stop_loss: {k}×ATR({n})", "stop_loss: {k} * atr",
    "trailing_stop: {p}%", "timeout: {n} bars", "timeout: {p}", "cooldown: {n}",
    "signal_exit: on_entry_failure", "take_profit: %{p}", "timeout: soon",
]

PARAM_NAMES = [
    "fast", "slow", "rsi_length", "rsiThreshold", "rsi_min", "stop_loss", "take_profit_pct",
    "fast_period", "slow_period", "macdFast", "macdSlow", "macdSignal", "bbLength",
    "bbMultiplier", "atrMultiplier", "timeoutBars", "cooldownBars", "trailingStopPct",
    "sarStart", "linregOffset", "adxSmoothing", "ema_length", "volumeLength", "unknown_knob",
]


def number(rng):
    return rng.choice(["0", "1", "2.5", "14", "-3", "1e3", "nan", "inf", "0.5", "100"])


def generated_contract(rng):
    lines = []
    if rng.random() < 0.5:
        lines.append('strategy "Generated %d"' % rng.randrange(1000))
    if rng.random() < 0.5:
        lines.append("asset: " + rng.choice(["btc/usdt", "ETH-USDT", "solusdt", "x"]))
    if rng.random() < 0.3:
        lines.append("capital: " + rng.choice(["10000", "0", "-5", "1e300", "ten"]))
    for section in rng.sample(["entry", "short_entry", "exit", "params"], rng.randrange(1, 5)):
        lines.append(section + ":")
        if section in ("entry", "short_entry"):
            for i in range(rng.randrange(1, 4)):
                atom = rng.choice(ATOMS)
                prefix = "condition: " if i == 0 else rng.choice(["and ", "or ", "condition: "])
                lines.append("  " + prefix + atom)
            if section == "entry" and rng.random() < 0.5:
                lines.append("  size: " + rng.choice(["50%", "100%", "0%", "150%", "x%"]))
        elif section == "exit":
            for template in rng.sample(EXIT_LINES, rng.randrange(1, 5)):
                lines.append("  " + template.format(p=number(rng), k=rng.choice(["1.5", "2", "0"]),
                                                     n=rng.choice(["14", "0", "3", "1000"])))
        else:
            for name in rng.sample(PARAM_NAMES, rng.randrange(1, 5)):
                words = ["min=" + number(rng), "max=" + number(rng)]
                if rng.random() < 0.5:
                    words.append("type=int")
                if rng.random() < 0.3:
                    words.append("default=" + number(rng))
                rng.shuffle(words)
                lines.append("  %s: %s" % (name, " ".join(words)))
    return "\n".join(lines) + "\n"


def write(target, name, data):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def main():
    slices = [(FIXTURES / ("slice-%d.json" % k)).read_bytes() for k in range(3)]
    for k, text in enumerate(slices):
        write("worker_pipeline", "slice-%d.json" % k, text)
        write("json_reader", "slice-%d.json" % k, text)
    for name, data in {
        "object": b"{}", "number": b"42", "invalid-utf8": b'{"a":"\xc3\x28"}',
        "byte-order-mark": b"\xef\xbb\xbf{}", "wrong-schema": b'{"schema":"x"}',
        "slice-0-crlf": slices[0].replace(b"\n", b"\r\n"),
        "unterminated-long-string": '{"schema":"'.encode() + "\u00e9".encode() * 600,
        "nesting-128": b"[" * 128 + b"]" * 128,
    }.items():
        write("worker_pipeline", name, data)
    for name in ("round.json", "workload.json"):
        write("json_reader", name, (FIXTURES / name).read_bytes())
    write("json_reader", "numbers", b"[0,-0,1.0,1e16,1.5e-7,18446744073709551616,-9223372036854775808]")
    write("json_reader", "escapes", b'"\\u0000\\b\\t\\n\\f\\r\\"\\\\\\/\\u00e9\\ud83d\\ude00"')

    for name, text in BARS.items():
        write("bar_reader", name + ".json", text)
    bars = (FIXTURES / "market_bars.json").read_text().splitlines()
    write("bar_reader", "market-head.json", "[\n" + "\n".join(bars[1:6]).rstrip(",") + "\n]\n")

    for i, atom in enumerate(ATOMS):
        write("condition", "atom-%02d.txt" % i, atom)

    write("engine_path", "contract.tilvar", (FIXTURES / "contract.tilvar").read_bytes())
    for name, text in CONTRACTS.items():
        write("engine_path", name + ".tilvar", text)
    rng = random.Random(20260620)
    for old in (CORPUS / "engine_path").glob("generated-*.tilvar"):
        old.unlink()
    for i in range(300):
        write("engine_path", "generated-%03d.tilvar" % i, generated_contract(rng))

    # The range kernel: condition text, a NUL byte, then the bytes that choose
    # plans, bars, fee and context.
    rng = random.Random(20261221)
    for old in (CORPUS / "range_kernel").glob("seed-*"):
        old.unlink()
    for i in range(40):
        text = "" if i % 4 == 0 else " and ".join(rng.sample(ATOMS, 1 + i % 3))
        choices = bytes(rng.getrandbits(8) for _ in range(rng.choice([64, 600, 3000])))
        write("range_kernel", "seed-%02d" % i, text.encode("utf-8") + b"\0" + choices)
    write("range_kernel", "contract-lines", b"ema(12) crosses above ema(26)\nand rsi(14) < 70\0")


if __name__ == "__main__":
    main()
