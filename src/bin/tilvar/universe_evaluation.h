// Evaluating a list of candidates over one bar window on several threads: each
// candidate's plan is backtested with the range kernel, scored against the
// window's buy-and-hold return as the worker scores its training bars, and the
// best is chosen with the worker's rule. The candidates are cut into chunks that
// threads take in turn; every chunk's results land at the chunk's own positions
// and are combined in global-index order afterwards, so the answer does not
// depend on the number of threads.
//
//   auto evaluation = evaluate_universe({.plan = plan, .candidates = list, .bars = bars,
//                                        .fee_bps = 10.0, .threads = 8, .top = 10});
//   evaluation->best->global_index;  // the worker's choice over the whole list
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar_cli {

// One evaluated candidate. The metrics keep only what the six-member summary
// reads: the trade log and the strategy's names are dropped, so a kept
// candidate costs the same whatever the run traded.
struct CandidateOutcome {
  std::uint64_t global_index = 0;
  tilvarscript_cuda_engine::ParamSet params;
  double quality_score = 0.0;
  tilvarscript_cuda_engine::BacktestMetrics metrics;
};

// Called from the evaluating thread with the number of candidates finished so
// far, at least once at the end.
using ProgressCallback = std::function<void(std::uint64_t done)>;

struct UniverseEvaluationRequest {
  const tilvarscript_cuda_engine::TilvarScriptPlan& plan;
  std::span<const tilvarscript_cuda_engine::Candidate> candidates;
  std::span<const tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  const tilvarscript_cuda_engine::ExternalSeriesContext* context = nullptr;
  std::size_t threads = 1;
  // Keep only the K best (K >= 1); all candidates when absent.
  std::optional<std::size_t> top;
  ProgressCallback progress;
};

struct UniverseEvaluation {
  std::uint64_t candidates_evaluated = 0;
  double benchmark_return_pct = 0.0;
  std::optional<CandidateOutcome> best;  // absent only for an empty list
  // Every candidate in global-index order, or with `top` the K best in rank
  // order (ranks_before).
  std::vector<CandidateOutcome> listed;
};

// The rank order of --top: higher score first, equal scores by lower global
// index, NaN scores after every number (among themselves by global index).
bool ranks_before(const CandidateOutcome& a, const CandidateOutcome& b);

// Fails with the first failing candidate in global-index order, as the worker
// words it: "candidate {index} failed: {engine error}".
[[nodiscard]] tl::expected<UniverseEvaluation, std::string> evaluate_universe(
    const UniverseEvaluationRequest& request);

}  // namespace tilvar_cli
