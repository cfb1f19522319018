// The CPU reference backtest of one candidate-sized run: an EMA crossover with
// an RSI filter over 800 bars, every indicator recomputed from the bars at every
// call as the reference engine does. Reports the time per backtest and, as
// "per_bar", the time per bar of the request.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/backtest.h"

namespace {

using namespace tilvarscript_cuda_engine;

constexpr std::size_t kBars = 800;

std::vector<Bar> synthetic_bars() {
  std::vector<Bar> bars;
  double previous = 100.0;
  for (std::size_t i = 0; i < kBars; ++i) {
    const double x = static_cast<double>(i);
    Bar bar;
    bar.close = 100.0 + 0.01 * x + 6.0 * std::sin(x / 13.0) + 2.0 * std::cos(x / 4.1) +
                0.8 * std::sin(x * 1.7);
    bar.open = previous;
    bar.high = std::fmax(bar.open, bar.close) + 0.4 + 0.3 * std::fabs(std::sin(x * 0.7));
    bar.low = std::fmin(bar.open, bar.close) - 0.4 - 0.3 * std::fabs(std::cos(x * 1.3));
    bar.volume = 1000.0 + 400.0 * std::sin(x / 5.0);
    previous = bar.close;
    bars.push_back(bar);
  }
  return bars;
}

TilvarScriptPlan crossover_plan() {
  TilvarScriptPlan plan;
  plan.name = "EMA crossover with RSI filter";
  plan.entry_conditions = {"ema(12) crosses above ema(26)", "and rsi(14) < 70"};
  plan.take_profit_pct = 4.0;
  plan.stop_loss_pct.reset();
  plan.stop_loss_atr_multiple = 1.5;
  plan.stop_loss_atr_period = 14;
  plan.trailing_stop_pct = 1.5;
  plan.timeout_bars = 72;
  plan.cooldown_bars = 3;
  return plan;
}

void BM_CpuReferenceBacktest(benchmark::State& state) {
  const BacktestRequest request{crossover_plan(), synthetic_bars(), 10.0,
                                ExecutionMode::CpuReference};
  for (auto _ : state) {
    auto metrics = cpu::run_cpu_reference(request);
    benchmark::DoNotOptimize(metrics);
  }
  state.counters["per_bar"] =
      benchmark::Counter(static_cast<double>(kBars), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_CpuReferenceBacktest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
