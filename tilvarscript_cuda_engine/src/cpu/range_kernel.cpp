#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

#include <utility>
#include <vector>

namespace tilvarscript_cuda_engine::cpu {

EngineResult<std::vector<BacktestMetrics>> run_candidate_range(
    const CandidateRangeRequest& request) {
  if (request.bars.size() < kMinimumBars) {
    return tl::unexpected(EngineError::not_enough_bars(kMinimumBars, request.bars.size()));
  }
  BacktestRequest single;
  single.bars.assign(request.bars.begin(), request.bars.end());
  single.fee_bps = request.fee_bps;
  std::vector<BacktestMetrics> out;
  out.reserve(request.plans.size());
  for (const TilvarScriptPlan& plan : request.plans) {
    single.plan = plan;
    EngineResult<BacktestMetrics> one =
        run_reference_from_entry(single, request.context, request.first_entry_bar);
    if (!one) return tl::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace tilvarscript_cuda_engine::cpu
