// The strategy quality score that ranks a sweep's candidates. The order of the
// operations below is part of the result: the score is reported and decides
// the selection, so it must be the same double everywhere.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

constexpr double kExcessReturnWeight = 0.4;
constexpr double kActivityFullAt = 15.0;
constexpr double kActivityCredit = 5.0;
constexpr std::uint64_t kThinSampleTrades = 5;
constexpr double kThinSamplePenalty = -10.0;
constexpr double kDrawdownAllowance = -18.0;
constexpr double kDrawdownWeight = -1.2;
constexpr double kWinRatePivot = -45.0;
constexpr double kWinRateWeight = 0.05;
constexpr double kResolution = 1000.0;

}  // namespace

QualityScoreConstants quality_score_constants() {
  return {kExcessReturnWeight, kActivityFullAt,    kActivityCredit, kThinSampleTrades,
          kThinSamplePenalty,  kDrawdownAllowance, kDrawdownWeight, kWinRatePivot,
          kWinRateWeight,      kResolution};
}

double strategy_quality_score_v2_for_metrics(const BacktestMetrics& metrics,
                                             double benchmark_return_pct) {
  if (metrics.trades == 0) return kNoTradeQualityScore;
  const double excess = metrics.pnl_pct - benchmark_return_pct;
  const double r = excess * kExcessReturnWeight + metrics.pnl_pct;
  const double trades = static_cast<double>(metrics.trades);
  const double a = std::min(trades / kActivityFullAt, 1.0) * kActivityCredit;
  double s = a + r;
  if (metrics.trades < kThinSampleTrades) s = s + kThinSamplePenalty;
  const double over = metrics.max_drawdown_pct + kDrawdownAllowance;
  // A NaN drawdown fails the comparison and costs nothing.
  const double d = (over > 0.0 ? over : 0.0) * kDrawdownWeight;
  const double w = (metrics.win_rate_pct + kWinRatePivot) * kWinRateWeight;
  const double total = w + (d + s);
  const double scaled = total * kResolution;
  return std::round(scaled) / kResolution;
}

}  // namespace tilvarscript_cuda_engine
