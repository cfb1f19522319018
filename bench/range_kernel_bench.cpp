// The candidate-range kernel: the pinned contract over the 800 training bars
// with every valid point of its sweep as one range on one thread ("per_cand_bar"
// is the time per candidate per bar, "peak_rss_mb" the process's peak resident
// memory, "kernel_rss_mb" what the range's run added to it), and one candidate
// per distinct entry program, which share nothing; applying the parameter sets; each
// series builder at 800, 8,000 and 80,000 bars (time should grow linearly); and contracts whose
// text or bar count once made the backtest slow.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/series.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

// A file that cannot be opened gives an empty string; the failure then appears in whatever parses
// the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The two lists run in parallel: applied[k] is the plan with sets[k] applied. The benchmarks only
// read them.
struct Pinned {
  TilvarScriptPlan plan;
  std::vector<Bar> training;
  std::vector<ParamSet> sets;
  std::vector<TilvarScriptPlan> applied;
};

// Built at the first call and shared by the benchmarks of the pinned contract. Each fetches it
// before its timed loop, so parsing and applying are not counted there.
const Pinned& pinned() {
  static const Pinned p = [] {
    Pinned out;
    const std::string root = TILVAR_SOURCE_DIR;
    out.plan = *parse_tilvarscript_plan(read_file(root + "/fixtures/contract.tilvar"));
    std::vector<Bar> bars = *bars_from_json(read_file(root + "/fixtures/market_bars.json"));
    // The fixture must hold at least 800 bars for this range to exist.
    out.training.assign(bars.begin(), bars.begin() + 800);
    const std::vector<ParamSpec> specs = select_sweep_params(out.plan);
    std::vector<ParamGrid> grids;
    // Grids are keyed by canonical name, not by the spelling in the spec, so each selected spec
    // needs a name that has a canonical form.
    for (const ParamSpec& spec : specs) {
      grids.push_back(
          ParamGrid{std::string(*canonical_sweep_param_name(spec.name)), param_values(spec)});
    }
    // The count is the largest 64-bit value, so the list ends where the grids run out of valid
    // points and not at a limit.
    out.sets = collect_variant_params(grids, ~std::uint64_t{0});
    PlanApplier applier(out.plan);
    for (const ParamSet& set : out.sets) out.applied.push_back(applier.apply(set));
    return out;
  }();
  return p;
}

// Linux gives ru_maxrss in kilobytes, so 204,800 becomes 200 MB. It is a high-water mark that
// never falls: the difference between two readings is zero unless a new peak was reached between
// them.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The rate flag scales the amount by the iterations and divides by the time; the invert flag turns
// that into time per unit. With 1,000 candidates over 800 bars, an iteration of 8 ms covers
// 800,000 candidate bars and reports 10 ns.
void per_candidate_bar(benchmark::State& state, std::size_t candidates, std::size_t bars) {
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["per_cand_bar"] = benchmark::Counter(
      static_cast<double>(candidates * bars),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RangeKernelPinnedContract(benchmark::State& state) {
  const Pinned& p = pinned();
  // Read after pinned() has returned, so the fixtures and applied plans already belong to the
  // baseline.
  const double before = peak_rss_mb();
  for (auto _ : state) {
    auto all = cpu::run_candidate_range({.plans = p.applied, .bars = p.training, .fee_bps = 10.0});
    benchmark::DoNotOptimize(all);
  }
  per_candidate_bar(state, p.applied.size(), p.training.size());
  // The peak with the applied plans in memory, and what the kernel's run (its
  // series, compiled lines and results) added to it.
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["kernel_rss_mb"] = peak_rss_mb() - before;
}
BENCHMARK(BM_RangeKernelPinnedContract)->Unit(benchmark::kMillisecond);

// One candidate per distinct entry program of the pinned sweep (the first of
// each (fast, slow, rsiThreshold)), so that no two candidates of the range share
// their conditions: what sharing signals across candidates must not slow down.
void BM_RangeKernelDistinctPrograms(benchmark::State& state) {
  const Pinned& p = pinned();
  std::vector<TilvarScriptPlan> plans;
  std::set<std::vector<std::string>> seen;
  for (const TilvarScriptPlan& plan : p.applied) {
    if (seen.insert(plan.entry_conditions).second) plans.push_back(plan);
  }
  for (auto _ : state) {
    auto all = cpu::run_candidate_range({.plans = plans, .bars = p.training, .fee_bps = 10.0});
    benchmark::DoNotOptimize(all);
  }
  per_candidate_bar(state, plans.size(), p.training.size());
}
BENCHMARK(BM_RangeKernelDistinctPrograms)->Unit(benchmark::kMillisecond);

// The same candidates one by one on the reference loop (the first 200).
void BM_ReferencePinnedContract(benchmark::State& state) {
  const Pinned& p = pinned();
  // The sweep must yield at least this many sets, since the loop indexes the applied plans
  // directly.
  const std::size_t count = 200;
  for (auto _ : state) {
    for (std::size_t k = 0; k < count; ++k) {
      // The request is built inside the timed loop, so its construction counts towards the time
      // per candidate.
      auto one = cpu::run_cpu_reference(BacktestRequest{p.applied[k], p.training, 10.0});
      benchmark::DoNotOptimize(one);
    }
  }
  // Uses the 200 candidates actually run, not the size of the whole sweep, which keeps the figure
  // comparable with the kernel's.
  per_candidate_bar(state, count, p.training.size());
}
BENCHMARK(BM_ReferencePinnedContract)->Unit(benchmark::kMillisecond);

// Applying every valid set of the pinned contract's sweep, per set.
void BM_ApplyPinnedSets(benchmark::State& state) {
  const Pinned& p = pinned();
  for (auto _ : state) {
    // A new applier for each iteration, so its setup is timed too and spread over all the sets.
    PlanApplier applier(p.plan);
    for (const ParamSet& set : p.sets) benchmark::DoNotOptimize(applier.apply(set));
  }
  state.counters["per_set"] = benchmark::Counter(
      static_cast<double>(p.sets.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyPinnedSets)->Unit(benchmark::kMillisecond);

// Repeatable bars without a trend: the close stays within 8.8 of 100 and the volume between 600
// and 1,400, however many bars are asked for. Bar 0 opens at 100, closes at 102 (the cosine is 1),
// and has a high of 102.4 and a low of 99.6.
std::vector<Bar> wave(std::size_t n) {
  std::vector<Bar> bars;
  bars.reserve(n);
  double previous = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    Bar bar;
    bar.close =
        100.0 + 6.0 * std::sin(x / 13.0) + 2.0 * std::cos(x / 4.1) + 0.8 * std::sin(x * 1.7);
    // Opens at the last bar's close, so this must come before previous is updated below.
    bar.open = previous;
    bar.high = std::fmax(bar.open, bar.close) + 0.4;
    bar.low = std::fmin(bar.open, bar.close) - 0.4;
    bar.volume = 1000.0 + 400.0 * std::sin(x / 5.0);
    previous = bar.close;
    bars.push_back(bar);
  }
  return bars;
}

namespace program = cpu::program;
namespace series = cpu::series;
using program::Indicator;

struct Builder {
  const char* name;
  program::SeriesSpec spec;
};

// The position in this list is the benchmark's first argument. In the calls with reals, the
// integer places come first and a 0 fills an unused one: bb(20,2) passes 20, 0, then 2.0.
const std::vector<Builder>& builders() {
  static const std::vector<Builder> list = {
      {"sma(20)", program::series(Indicator::Sma, 20)},
      {"ema(20)", program::series(Indicator::Ema, 20)},
      {"rma(20)", program::series(Indicator::Rma, 20)},
      {"wma(20)", program::series(Indicator::Wma, 20)},
      {"hma(20)", program::series(Indicator::Hma, 20)},
      {"alma(20)", program::series(Indicator::Alma, 20)},
      {"vwma(20)", program::series(Indicator::Vwma, 20)},
      {"vwap", program::series(Indicator::Vwap)},
      {"volume sma(20)", program::series(Indicator::VolumeSma, 20)},
      {"rsi(14)", program::series(Indicator::Rsi, 14)},
      {"cmo(14)", program::series(Indicator::Cmo, 14)},
      {"roc(12)", program::series(Indicator::Roc, 12)},
      {"cci(20)", program::series(Indicator::Cci, 20)},
      {"mfi(14)", program::series(Indicator::Mfi, 14)},
      {"obv", program::series(Indicator::Obv)},
      {"stoch(14)", program::series(Indicator::Stochastic, 14)},
      {"wpr(14)", program::series(Indicator::WilliamsR, 14)},
      {"zscore(20)", program::series(Indicator::Zscore, 20)},
      {"linreg(34)", program::series(Indicator::Linreg, 34)},
      {"atr(14)", program::series(Indicator::Atr, 14)},
      {"adx(14,14)", program::series(Indicator::Adx, 14, 14)},
      {"+di(14,14)", program::series(Indicator::PlusDi, 14, 14)},
      {"bb(20,2)", program::series_with_reals(Indicator::Bollinger, 20, 0, 2.0)},
      {"kc(20,1.5)", program::series_with_reals(Indicator::Keltner, 20, 0, 1.5)},
      {"supertrend(10,3)", program::series_with_reals(Indicator::Supertrend, 10, 0, 3.0)},
      {"donchian(20)", program::series(Indicator::DonchianHigh, 20)},
      {"psar", program::series_with_reals(Indicator::Sar, 0, 0, 0.02, 0.02, 0.2)},
      {"macd(12,26)", program::series(Indicator::MacdLine, 12, 26)},
      {"macd signal(12,26,9)", program::series(Indicator::MacdSignal, 12, 26, 9)},
      {"breakout(14,1)", program::series_with_reals(Indicator::BreakoutUpper, 14, 0, 1.0)},
      {"candle_doji", program::series(Indicator::Doji)},
  };
  return list;
}

// The arguments are a position in builders() and a bar count. The label carries the series name,
// as the run's own name shows only the two numbers.
void BM_SeriesBuilder(benchmark::State& state) {
  const Builder& builder = builders()[static_cast<std::size_t>(state.range(0))];
  const std::vector<Bar> bars = wave(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(builder.name);
  for (auto _ : state) benchmark::DoNotOptimize(series::build(builder.spec, bars, nullptr));
}
// The dense range includes both ends, giving 31 positions for the 31 builders and 93 runs over the
// three sizes. Adding or removing a builder means changing the upper bound as well.
BENCHMARK(BM_SeriesBuilder)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 30, 1), {800, 8000, 80000}})
    ->Unit(benchmark::kMicrosecond);

// Contracts that once made the backtest slow, one candidate each.
void run_one(benchmark::State& state, const TilvarScriptPlan& plan, const std::vector<Bar>& bars) {
  const std::vector<TilvarScriptPlan> plans{plan};
  for (auto _ : state) {
    auto all = cpu::run_candidate_range({.plans = plans, .bars = bars, .fee_bps = 10.0});
    benchmark::DoNotOptimize(all);
  }
}

// The line is 20,009 characters long with 10,000 levels around one comparison. That comparison
// holds at every bar, because wave() keeps the close above 90.
void BM_NestedParentheses(benchmark::State& state) {
  TilvarScriptPlan plan;
  plan.entry_conditions = {std::string(10000, '(') + "close > 0" + std::string(10000, ')')};
  run_one(state, plan, wave(800));
}
BENCHMARK(BM_NestedParentheses)->Unit(benchmark::kMillisecond);

// The shift gives 10,485,760 filler characters after a short comparison. They contain no
// connector, so the text is not split into smaller conditions.
void BM_TenMegabyteAtom(benchmark::State& state) {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"price > ema(20) " + std::string(10 << 20, 'x')};
  run_one(state, plan, wave(800));
}
BENCHMARK(BM_TenMegabyteAtom)->Unit(benchmark::kMillisecond);

// The same call 200,000 times in a line of 1.6 million characters. Recomputing the average for
// each call would take 160 million bar steps over the 800 bars, where one shared series needs 800.
void BM_ManyEmaCalls(benchmark::State& state) {
  TilvarScriptPlan plan;
  std::string line;
  for (int k = 0; k < 200000; ++k) line += "ema(12) ";
  plan.entry_conditions = {line};
  run_one(state, plan, wave(800));
}
BENCHMARK(BM_ManyEmaCalls)->Unit(benchmark::kMillisecond);

// The two bar counts are a factor of ten apart, so linear work shows as about ten times the time.
// Restarting from the first bar at every bar would instead take some 500 billion steps per series
// at a million bars.
void BM_RmaOverManyBars(benchmark::State& state) {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"rma(14) > rma(30)"};
  run_one(state, plan, wave(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RmaOverManyBars)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tilvarscript_cuda_engine
BENCHMARK_MAIN();
