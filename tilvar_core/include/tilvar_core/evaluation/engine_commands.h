// The engine behind two subcommands, as functions of their input documents:
// `backtest` runs one contract (optionally with one parameter set applied) over
// given bars with the range kernel, whose results are the reference loop's bit
// for bit; `sweep` lists a range of a contract's candidate universe exactly as
// the worker materialises it and, given bars, backtests and scores every
// candidate of it on several threads (universe_evaluation.h) and picks the best
// by the worker's rule. A long sweep reports progress and stops when asked
// through its RunHooks.
//
//   auto answer = backtest_command(*document);  // {"metrics":...,"ok":true,"plan":...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/evaluation/run_hooks.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// The largest candidate universe `walk-forward` materialises: it holds the
// universe's sets throughout. A sweep walks its range and has no such bound;
// the grid's valid count and the memory estimate (memory_budget.h) decide.
inline constexpr std::uint64_t kMaxUniverseSize = 10'000'000;

// The plan as an object of its field names: an absent optional as null, counts
// as unsigned integers, reals as floats (null when not finite), params as a list
// of {"default","is_integer","max","min","name"} objects.
qjson::Value plan_to_json(const tilvarscript_cuda_engine::TilvarScriptPlan& plan);

// {"contract": text, "bars": [Bar...], "feeBps": number, "params": [[name, number]...],
// "external": {name: [number or null...]...}} (params and external optional) -> {"ok": true,
// "plan": ..., "appliedPlan": ... (with params), "metrics": ...}. Contract and engine errors give
// their rendered text.
[[nodiscard]] tl::expected<qjson::Value, std::string> backtest_command(const qjson::Value& input);

// A backtest's input document read and checked as backtest_command reads it
// (its members, bars, fee, external series, params, then the contract within
// the tool's limits), for every command that runs one backtest.
struct BacktestInput {
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  std::optional<tilvarscript_cuda_engine::ExternalSeriesContext> context;
  std::optional<tilvarscript_cuda_engine::ParamSet> params;
  tilvarscript_cuda_engine::TilvarScriptPlan plan;  // as parsed, params not applied
};
[[nodiscard]] tl::expected<BacktestInput, std::string> read_backtest_input(
    const qjson::Value& input);

// The machine's cores, 1 when it does not say.
std::size_t default_thread_count();

// Where a listing's candidates go when they are written as they are walked,
// so that a listing's memory does not grow with its length: each call takes
// the next piece of the canonical text of the candidate list, from its "[" to
// its "]"; false when the output refuses it, which ends the walk.
using ListingWriter = std::function<bool(std::string_view piece)>;

struct SweepOptions {
  std::size_t threads = 1;         // >= 1; never changes the answer
  std::optional<std::size_t> top;  // >= 1: list only the K best
  RunHooks hooks;
  // What the machine can give; an evaluated sweep whose estimate exceeds it
  // is refused before any work.
  std::uint64_t memory_available = std::numeric_limits<std::uint64_t>::max();
  // With a writer, a listing (no bars) writes its candidates through it and
  // answers without its "candidates" member, which the caller puts first.
  const ListingWriter* listing = nullptr;
};

// A sweep's input document read and checked as sweep_command reads it (its
// members, the range, the bars, fee, series and window when it has bars, the
// contract within the tool's limits), and the range's memory estimate held to
// options.memory_available, all before any work. The window is "from" and
// "to", where the bars lie in their file: by default from 0, and it must hold
// exactly the bars.
struct SweepInput {
  std::string contract;  // the text, which the answer names by its address
  tilvarscript_cuda_engine::TilvarScriptPlan plan;
  std::uint64_t universe_size = 0;
  std::uint64_t start = 0, end = 0;  // the range, half-open
  bool evaluates = false;            // the document has bars
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  std::optional<tilvarscript_cuda_engine::ExternalSeriesContext> context;
  std::pair<std::uint64_t, std::uint64_t> window{0, 0};
};
[[nodiscard]] tl::expected<SweepInput, std::string> read_sweep_input(const qjson::Value& input,
                                                                     const SweepOptions& options);

// The evaluation of an input that has bars: every candidate of its range
// backtested and scored, the best chosen, as sweep_command answers it.
[[nodiscard]] tl::expected<UniverseEvaluation, std::string> evaluate_sweep(
    const SweepInput& input, const SweepOptions& options);

// {"contract": text, "universeSize": n, "start": s, "end": e} ->
// {"ok": true, "candidates": [{"globalIndex": i, "params": [[name, value]...]}...]}.
// With "bars" and "feeBps" (and optionally "external", and "from" and "to",
// where the bars lie in their file) every candidate is backtested and scored:
// each entry gains "metrics" and "qualityScore", and the answer
// "benchmarkReturnPct", "bestGlobalIndex" (the worker's rule over all
// candidates), "candidatesEvaluated", the members naming its inputs and its
// seal (sweep_answer.h).
[[nodiscard]] tl::expected<qjson::Value, std::string> sweep_command(const qjson::Value& input,
                                                                    const SweepOptions& options);

}  // namespace tilvar
