// The sweep's two per-slice costs: materialising a candidate range of a huge
// universe (it must not enumerate) and rewriting a plan for one candidate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

ParamSpec int_spec(const char* name, double min, double max) {
  return ParamSpec{name, min, max, (min + max) * 0.5, true};
}

ParamSpec real_spec(const char* name, double min, double max, double def) {
  return ParamSpec{name, min, max, def, false};
}

// About 1.7e35 Cartesian points with both crossover rules active.
TilvarScriptPlan huge_universe_plan() {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"ema(12) crosses above ema(26)"};
  plan.params = {
      int_spec("fast", 1, 1e9),       int_spec("slow", 1, 1e9),
      int_spec("macd_fast", 1, 1e6),  int_spec("macd_slow", 1, 1e6),
      int_spec("rsi_length", 2, 1e4), real_spec("rsi_threshold", 20, 40, 30),
  };
  return plan;
}

// A contract of the kind the worker evaluates: a few condition lines on both
// sides and a handful of sweep parameters.
TilvarScriptPlan realistic_plan() {
  TilvarScriptPlan plan;
  plan.name = "EMA cross with RSI and MACD filters";
  plan.take_profit_pct = 4.0;
  plan.stop_loss_pct = 2.0;
  plan.entry_conditions = {
      "ema(12) crosses above ema(26) and rsi(14) < 35",
      "macd(12, 26, 9) > 0",
      "close > bb_lower(20, 2) and volume > sma(volume, 20)",
  };
  plan.short_entry_conditions = {
      "ema(12) crosses below ema(26) and rsi(14) > 65",
      "close < bb_upper(20, 2)",
  };
  plan.params = {
      int_spec("fast", 5, 20),
      int_spec("slow", 20, 60),
      int_spec("rsi_length", 7, 21),
      real_spec("rsi_threshold", 25, 40, 30),
      int_spec("macd_fast", 8, 16),
      int_spec("macd_slow", 20, 32),
      real_spec("bb_multiplier", 1.5, 3, 2),
      real_spec("take_profit_pct", 2, 8, 4),
      real_spec("stop_loss_pct", 1, 4, 2),
  };
  return plan;
}

void BM_BuildCandidateRangeHugeUniverse(benchmark::State& state) {
  const TilvarScriptPlan plan = huge_universe_plan();
  for (auto _ : state) {
    auto range = build_param_sweep_candidate_range(plan, 100, 0, 100);
    if (!range || range->size() != 100) state.SkipWithError("range not built");
    benchmark::DoNotOptimize(range);
  }
}
BENCHMARK(BM_BuildCandidateRangeHugeUniverse)->Unit(benchmark::kMicrosecond);

void BM_ApplySweepParamsToPlan(benchmark::State& state) {
  const TilvarScriptPlan plan = realistic_plan();
  const auto range = build_param_sweep_candidate_range(plan, 100, 0, 100);
  if (!range) {
    state.SkipWithError("range not built");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    TilvarScriptPlan candidate = apply_sweep_params_to_plan(plan, (*range)[next].params);
    benchmark::DoNotOptimize(candidate);
    next = (next + 1) % range->size();
  }
}
BENCHMARK(BM_ApplySweepParamsToPlan)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tilvarscript_cuda_engine

BENCHMARK_MAIN();
