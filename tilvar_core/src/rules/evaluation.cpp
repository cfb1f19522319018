#include "tilvar_core/rules/evaluation.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "qjson/sha256.h"
#include "tilvar_core/documents/receipt_keys.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;
namespace keys = receipt_keys;

namespace {

constexpr std::string_view kContractParseFailed = "TilvarScript contract failed to parse: ";
constexpr std::string_view kRangeFailed = "candidate range materialization failed: ";
constexpr std::string_view kRangeSizeDrifted = "candidate range size drifted";
constexpr std::string_view kFeeMissing = "execution fee is missing";
constexpr std::string_view kNoCandidate = "slice selected no candidate";
constexpr std::string_view kReplayFailed = "slice CPU replay failed: ";
constexpr std::string_view kNotReconciled = "slice best candidate and CPU replay do not reconcile";

tce::BacktestRequest cpu_request(tce::TilvarScriptPlan plan, std::vector<tce::Bar> bars,
                                 double fee_bps) {
  return tce::BacktestRequest{.plan = std::move(plan),
                              .bars = std::move(bars),
                              .fee_bps = fee_bps,
                              .mode = tce::ExecutionMode::CpuReference};
}

// Whole seconds × 1000 + the remaining nanoseconds ÷ 1,000,000.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanoseconds.count()) / 1'000'000;
}

struct BestCandidate {
  std::size_t position = 0;
  tce::ParamSet params;
  tce::BacktestMetrics metrics;
};

}  // namespace

bool BestSelection::offer(double score) {
  if (has_best_ && !(score > best_score_)) return false;
  has_best_ = true;
  best_score_ = score;
  return true;
}

tl::expected<double, std::string> execution_fee_bps(const Value& workload) {
  const Value* fee = qjson::value_at(workload, "/executionContract/feeBps");
  if (fee == nullptr || !fee->is_number()) return tl::unexpected(std::string(kFeeMissing));
  return fee->number_as_f64();
}

double benchmark_return_pct(std::span<const tce::Bar> bars) {
  if (bars.empty()) return 0.0;
  const double first = bars.front().close;
  // A NaN first close takes the computing branch.
  if (first <= 0.0) return 0.0;
  const double ratio = bars.back().close / first;
  const double excess = ratio + (-1.0);
  return excess * 100.0;
}

std::string candidate_failed(std::uint64_t global_index, const tce::EngineError& error) {
  return "candidate " + std::to_string(global_index) + " failed: " + error.render();
}

Value metric_summary(const tce::BacktestMetrics& metrics) {
  return qjson::Object{
      {keys::kBarsProcessed, Value::unsigned_integer(metrics.bars_processed)},
      {keys::kClosedTrades, Value::unsigned_integer(metrics.trades)},
      {keys::kEquityFinal, Value::from_f64(metrics.equity_final)},
      {keys::kMaxDrawdownPct, Value::from_f64(metrics.max_drawdown_pct)},
      {keys::kTotalReturnPct, Value::from_f64(metrics.pnl_pct)},
      {keys::kWinRatePct, Value::from_f64(metrics.win_rate_pct)},
  };
}

Value params_to_json(const tce::ParamSet& params) {
  qjson::Array pairs;
  pairs.reserve(params.size());
  for (const auto& [name, value] : params) {
    pairs.push_back(qjson::Array{Value(name), Value::from_f64(value)});
  }
  return pairs;
}

tl::expected<Value, std::string> candidate_record(std::uint64_t global_index,
                                                  const tce::ParamSet& params, double quality_score,
                                                  const tce::BacktestMetrics& metrics) {
  Value addressed = qjson::Object{
      {keys::kGlobalIndex, Value::unsigned_integer(global_index)},
      {keys::kParams, params_to_json(params)},
      {keys::kQualityScore, Value::from_f64(quality_score)},
      {keys::kTrainingMetrics, metric_summary(metrics)},
  };
  std::string fingerprint = qjson::sha256_value(addressed);
  return qjson::merge_object(std::move(addressed),
                             qjson::Object{{keys::kCandidateFingerprint, std::move(fingerprint)}});
}

tl::expected<SliceEvaluation, std::string> evaluate_slice(std::string_view contract_text,
                                                          const Value& workload,
                                                          const SliceAssignment& slice,
                                                          std::vector<tce::Bar> training_bars) {
  auto plan = tce::parse_tilvarscript_plan(contract_text);
  if (!plan) return tl::unexpected(std::string(kContractParseFailed) + plan.error().render());

  const std::uint64_t count = slice.candidate_count();
  auto candidates = tce::build_param_sweep_candidate_range(*plan, pinned::kCandidateUniverseSize,
                                                           slice.slice->start_inclusive,
                                                           slice.slice->end_exclusive);
  if (!candidates) return tl::unexpected(std::string(kRangeFailed) + candidates.error().render());
  if (candidates->size() != count) return tl::unexpected(std::string(kRangeSizeDrifted));

  auto fee = execution_fee_bps(workload);
  if (!fee) return tl::unexpected(std::move(fee.error()));
  const double benchmark = benchmark_return_pct(training_bars);

  SliceEvaluation evaluation;
  const auto started = std::chrono::steady_clock::now();
  evaluation.candidate_records.reserve(count);
  BestSelection selection;
  std::optional<BestCandidate> best;
  // The candidates are applied by one applier and run as one range on the
  // kernel; the replay below applies its set afresh and runs the reference loop,
  // so the reconcile compares two independent computations.
  std::vector<tce::TilvarScriptPlan> applied;
  applied.reserve(candidates->size());
  tce::PlanApplier applier(*plan);
  for (const tce::Candidate& candidate : *candidates) {
    applied.push_back(applier.apply(candidate.params));
  }
  auto all_metrics =
      tce::cpu::run_candidate_range({.plans = applied, .bars = training_bars, .fee_bps = *fee});
  if (!all_metrics && !candidates->empty()) {
    return tl::unexpected(candidate_failed(candidates->front().index, all_metrics.error()));
  }
  for (std::size_t k = 0; k < candidates->size(); ++k) {
    const tce::Candidate& candidate = (*candidates)[k];
    tce::BacktestMetrics& metrics = (*all_metrics)[k];
    const double score = tce::strategy_quality_score_v2_for_metrics(metrics, benchmark);
    auto record = candidate_record(candidate.index, candidate.params, score, metrics);
    if (!record) return tl::unexpected(std::move(record.error()));
    evaluation.candidate_records.push_back(std::move(*record));
    if (selection.offer(score)) {
      best = BestCandidate{.position = evaluation.candidate_records.size() - 1,
                           .params = candidate.params,
                           .metrics = std::move(metrics)};
    }
  }
  evaluation.elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);
  if (!best) return tl::unexpected(std::string(kNoCandidate));
  evaluation.best_position = best->position;

  const tce::BacktestRequest replay_request = cpu_request(
      tce::apply_sweep_params_to_plan(*plan, best->params), std::move(training_bars), *fee);
  auto replay = tce::cpu::run_cpu_reference(replay_request);
  if (!replay) return tl::unexpected(std::string(kReplayFailed) + replay.error().render());

  // The writer of the metrics documents cannot fail, so the comparison is the
  // only way the two runs can disagree here.
  const Value best_metrics = tce::metrics_to_json(best->metrics);
  Value replay_metrics = tce::metrics_to_json(*replay);
  if (!(best_metrics == replay_metrics)) return tl::unexpected(std::string(kNotReconciled));
  evaluation.replay_metrics = std::move(replay_metrics);
  evaluation.replay_summary = metric_summary(*replay);

  const double divisor =
      evaluation.elapsed_ms == 0 ? 1.0 : static_cast<double>(evaluation.elapsed_ms);
  const double scaled_count = static_cast<double>(count) * 1000.0;
  evaluation.candidates_per_second = scaled_count / divisor;
  return evaluation;
}

}  // namespace tilvar
