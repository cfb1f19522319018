// The sweep's costs: materialising a candidate range of a huge universe (it must
// not enumerate), materialising universes of millions whose picks collide (the
// time per candidate must stay flat as the universe grows), and rewriting a plan
// for one candidate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sweep/internal.h"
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

// Half the points of fast/slow 1..2000 are invalid, so every target there
// collides with the picks after it. It holds 1,999,000 valid points; a third
// parameter of ten values gives room for ten times as many.
std::vector<ParamGrid> colliding_grids(bool with_rsi_length) {
  std::vector<ParamGrid> grids = {{"fast", ParamValues::integer_range(1, 2000)},
                                  {"slow", ParamValues::integer_range(1, 2000)}};
  if (with_rsi_length) grids.push_back({"rsiLength", ParamValues::integer_range(5, 14)});
  return grids;
}

// Every set of the universe built, one at a time, as an evaluation consumes them.
void walk_universe(benchmark::State& state, bool with_rsi_length) {
  const std::vector<ParamGrid> grids = colliding_grids(with_rsi_length);
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    CandidateUniverseWalk walk(grids, count);
    while (walk.advance()) benchmark::DoNotOptimize(walk.current());
    if (walk.produced() != count) state.SkipWithError("universe short of its count");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void BM_MaterialiseFastSlow2000(benchmark::State& state) { walk_universe(state, false); }
BENCHMARK(BM_MaterialiseFastSlow2000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_MaterialiseFastSlow2000RsiLength(benchmark::State& state) { walk_universe(state, true); }
BENCHMARK(BM_MaterialiseFastSlow2000RsiLength)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

// Contracts whose universes took seconds to minutes while picks were found by
// searching forward over the used ones: the whole range of each is built.
TilvarScriptPlan binary_params_plan(std::size_t count) {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"close > 0"};
  for (std::size_t k = 0; k < count; ++k)
    plan.params.push_back(int_spec(std::string(sweep_detail::kCanonicalNames[k]).c_str(), 0, 1));
  return plan;
}

void build_whole_range(benchmark::State& state, const TilvarScriptPlan& plan,
                       std::uint64_t universe) {
  for (auto _ : state) {
    auto range = build_param_sweep_candidate_range(plan, universe, 0, universe);
    if (!range || range->size() != universe) state.SkipWithError("range not built");
    benchmark::DoNotOptimize(range);
  }
}

void BM_BuildFastSlowNearlyFull(benchmark::State& state) {
  // max 100, 150, 200: U = V - 25, V - 25 and V - 25 of 4,950, 11,175 and 19,900.
  const auto max = static_cast<double>(state.range(0));
  TilvarScriptPlan plan;
  plan.entry_conditions = {"close > 0"};
  plan.params = {int_spec("fast", 1, max), int_spec("slow", 1, max)};
  build_whole_range(state, plan, static_cast<std::uint64_t>(state.range(1)));
}
BENCHMARK(BM_BuildFastSlowNearlyFull)
    ->Args({100, 4'925})
    ->Args({150, 11'150})
    ->Args({200, 19'875})
    ->Args({448, 100'000})
    ->Unit(benchmark::kMillisecond);

void BM_BuildTwentyTwoBinaryParams(benchmark::State& state) {
  build_whole_range(state, binary_params_plan(22), 100'000);
}
BENCHMARK(BM_BuildTwentyTwoBinaryParams)->Unit(benchmark::kMillisecond);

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

// The same sets through one PlanApplier, as a sweep applies them.
void BM_PlanApplier(benchmark::State& state) {
  const TilvarScriptPlan plan = realistic_plan();
  const auto range = build_param_sweep_candidate_range(plan, 100, 0, 100);
  if (!range) {
    state.SkipWithError("range not built");
    return;
  }
  PlanApplier applier(plan);
  std::size_t next = 0;
  for (auto _ : state) {
    TilvarScriptPlan candidate = applier.apply((*range)[next].params);
    benchmark::DoNotOptimize(candidate);
    next = (next + 1) % range->size();
  }
}
BENCHMARK(BM_PlanApplier)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tilvarscript_cuda_engine

BENCHMARK_MAIN();
