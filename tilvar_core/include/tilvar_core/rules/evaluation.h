// The working core of a slice: the contract becomes a plan, the sweep hands out
// exactly the candidates of the slice's range, every candidate is backtested over
// its own copy of the training bars and scored against the buy-and-hold return,
// each is recorded as a content-addressed JSON record, the best one is selected,
// replayed and required to agree bit for bit with its first run.
//
//   auto evaluation = evaluate_slice(contract_text, workload, slice, dataset.training_bars);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/slice/slice_checks.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// What the receipt is built from.
struct SliceEvaluation {
  qjson::Array candidate_records;  // in evaluation order
  std::size_t best_position = 0;   // of the best candidate in candidate_records
  qjson::Value replay_metrics;     // the replay's full metrics (trade log included)
  qjson::Value replay_summary;     // its MetricSummary
  std::uint64_t elapsed_ms = 0;    // the candidate loop, truncated to whole milliseconds
  double candidates_per_second = 0.0;
};

// The running choice of the best candidate: a candidate replaces the best only
// with a strictly higher score, so the earliest of equal scores stays, and NaN on
// either side of the comparison never replaces (a NaN first candidate stays best).
class BestSelection {
 public:
  // Offers the next candidate's score; true when that candidate is now the best.
  bool offer(double score);
  bool has_best() const { return has_best_; }

 private:
  bool has_best_ = false;
  double best_score_ = 0.0;
};

// The workload's /executionContract/feeBps as a double: integers converted to the
// nearest double, floats unchanged; "execution fee is missing" when it is absent
// or not a number.
[[nodiscard]] tl::expected<double, std::string> execution_fee_bps(const qjson::Value& workload);

// Buy-and-hold return of the bars in percent; 0.0 when there are no bars or the
// first close is 0 or below.
double benchmark_return_pct(std::span<const tilvarscript_cuda_engine::Bar> bars);

// "candidate {global_index} failed: {engine error}", the words of a candidate's
// failed backtest.
std::string candidate_failed(std::uint64_t global_index,
                             const tilvarscript_cuda_engine::EngineError& error);

// {"barsProcessed","closedTrades","equityFinal","maxDrawdownPct","totalReturnPct","winRatePct"}.
qjson::Value metric_summary(const tilvarscript_cuda_engine::BacktestMetrics& metrics);

// A set as the list of its [name, number] pairs, in the set's order.
qjson::Value params_to_json(const tilvarscript_cuda_engine::ParamSet& params);

// The candidate record: globalIndex, params, qualityScore and trainingMetrics, with
// the content address of those four merged in as candidateFingerprintSha256.
[[nodiscard]] tl::expected<qjson::Value, std::string> candidate_record(
    std::uint64_t global_index, const tilvarscript_cuda_engine::ParamSet& params,
    double quality_score, const tilvarscript_cuda_engine::BacktestMetrics& metrics);

[[nodiscard]] tl::expected<SliceEvaluation, std::string> evaluate_slice(
    std::string_view contract_text, const qjson::Value& workload, const SliceAssignment& slice,
    std::vector<tilvarscript_cuda_engine::Bar> training_bars);

}  // namespace tilvar
