// The parameter sweep: the canonical vocabulary of sweep parameters and their
// value grids, the Cartesian candidate universe with its validity rules and
// candidate ranges, the textual rewriting of a plan for one parameter set, and
// the quality score that ranks candidates.
//
//   auto range = build_param_sweep_candidate_range(plan, 100, 0, 34);
//   for (const Candidate& c : *range) {
//     TilvarScriptPlan candidate_plan = apply_sweep_params_to_plan(plan, c.params);
//     ...
//   }
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {

// One candidate's values: (canonical name, value) pairs in canonical-table order.
using ParamSet = std::vector<std::pair<std::string, double>>;

// A position in the candidate universe and its parameter set.
struct Candidate {
  std::uint64_t index = 0;
  ParamSet params;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The candidates start .. end-1 of the plan's candidate universe of size
// `universe_size`, in increasing index. Fails (EngineError::Parse) with
// "candidate range is outside the declared sweep universe", "candidate range
// requires at least one sweep parameter" or "candidate universe materialized {}
// of {} declared candidates".
[[nodiscard]] EngineResult<std::vector<Candidate>> build_param_sweep_candidate_range(
    const TilvarScriptPlan& plan, std::uint64_t universe_size, std::uint64_t start,
    std::uint64_t end);

// A copy of `plan` with the set applied to its exit fields, its declared
// parameters' defaults and its condition lines. Never fails.
TilvarScriptPlan apply_sweep_params_to_plan(const TilvarScriptPlan& plan, const ParamSet& set);

// The quality score of one backtest against a benchmark return (percent), a
// multiple of 1/1000; -10000.0 when the run closed no trade.
double strategy_quality_score_v2_for_metrics(const BacktestMetrics& metrics,
                                             double benchmark_return_pct);

}  // namespace tilvarscript_cuda_engine
