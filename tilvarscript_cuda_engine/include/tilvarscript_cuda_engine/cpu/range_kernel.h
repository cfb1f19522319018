// The candidate-range kernel: many applied plans over one bar list and fee, in
// one call. The reference loop (backtest.h) is the definition of a backtest; this
// kernel is a faster path that must give the same metrics, trade log included, bit
// for bit, for every plan and every bar list.
//
//   auto all = cpu::run_candidate_range({.plans = plans, .bars = bars, .fee_bps = 10.0});
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine::cpu {

struct CandidateRangeRequest {
  std::span<const TilvarScriptPlan> plans;  // applied plans, one per candidate
  Bars bars;
  double fee_bps = 0.0;
  const ExternalSeriesContext* context = nullptr;
  std::size_t first_entry_bar = kFirstEntryBar;
};

// One BacktestMetrics per plan, in plan order, each identical (bit for bit, trade
// log included) to run_reference_from_entry(BacktestRequest{plan, bars, fee_bps},
// context, first_entry_bar). Errors as that function's (NotEnoughBars, ...).
// Single-threaded: callers that want threads split the plans into chunks.
[[nodiscard]] EngineResult<std::vector<BacktestMetrics>> run_candidate_range(
    const CandidateRangeRequest& request);

}  // namespace tilvarscript_cuda_engine::cpu
