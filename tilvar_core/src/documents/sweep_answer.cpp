#include "tilvar_core/documents/sweep_answer.h"

#include <utility>

#include "tilvar_core/rules/evaluation.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;
namespace keys = sweep_answer_keys;

Value outcome_to_json(const CandidateOutcome& outcome) {
  return qjson::Object{
      {keys::kGlobalIndex, Value::unsigned_integer(outcome.global_index)},
      {keys::kMetrics, tilvar::metric_summary(outcome.metrics)},
      {keys::kParams, tilvar::params_to_json(outcome.params)},
      {keys::kQualityScore, Value::from_f64(outcome.quality_score)},
  };
}

Value listed_candidate_to_json(const tce::Candidate& candidate) {
  return qjson::Object{
      {keys::kGlobalIndex, Value::unsigned_integer(candidate.index)},
      {keys::kParams, tilvar::params_to_json(candidate.params)},
  };
}

Value listed_sweep_answer(std::span<const tce::Candidate> candidates) {
  qjson::Array list;
  list.reserve(candidates.size());
  for (const tce::Candidate& candidate : candidates) {
    list.push_back(listed_candidate_to_json(candidate));
  }
  return qjson::Object{{keys::kCandidates, std::move(list)}, {keys::kOk, true}};
}

Value evaluated_sweep_answer(const UniverseEvaluation& evaluation) {
  qjson::Array list;
  list.reserve(evaluation.listed.size());
  for (const CandidateOutcome& outcome : evaluation.listed)
    list.push_back(outcome_to_json(outcome));
  return qjson::Object{
      {keys::kBenchmarkReturnPct, Value::from_f64(evaluation.benchmark_return_pct)},
      {keys::kBestGlobalIndex,
       evaluation.best ? Value::unsigned_integer(evaluation.best->global_index) : Value()},
      {keys::kCandidates, std::move(list)},
      {keys::kCandidatesEvaluated, Value::unsigned_integer(evaluation.candidates_evaluated)},
      {keys::kOk, true},
  };
}

}  // namespace tilvar
