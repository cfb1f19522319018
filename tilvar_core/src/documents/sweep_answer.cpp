#include "tilvar_core/documents/sweep_answer.h"

#include <utility>

#include "qjson/sha256.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/seal.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;
namespace keys = sweep_answer_keys;

namespace {

Value range_to_json(const SweepRange& range) {
  return qjson::Array{Value::unsigned_integer(range.first), Value::unsigned_integer(range.second)};
}

}  // namespace

Value outcome_to_json(const CandidateOutcome& outcome) {
  return qjson::Object{
      {keys::kGlobalIndex, Value::unsigned_integer(outcome.global_index)},
      {keys::kMetrics, metric_summary(outcome.metrics)},
      {keys::kParams, params_to_json(outcome.params)},
      {keys::kQualityScore, Value::from_f64(outcome.quality_score)},
  };
}

Value listed_candidate_to_json(const tce::Candidate& candidate) {
  return qjson::Object{
      {keys::kGlobalIndex, Value::unsigned_integer(candidate.index)},
      {keys::kParams, params_to_json(candidate.params)},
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

qjson::Object sweep_input_members(const SweepInputs& inputs) {
  qjson::Object members{
      {keys::kBarsFingerprint, tce::fingerprint_market_bars(inputs.bars)},
      {keys::kContractSha256, qjson::sha256_bytes(inputs.contract)},
      {keys::kFeeBps, Value::from_f64(inputs.fee_bps)},
      {keys::kFrom, Value::unsigned_integer(inputs.from)},
      {keys::kTo, Value::unsigned_integer(inputs.to)},
      {keys::kUniverseSize, Value::unsigned_integer(inputs.universe_size)},
  };
  if (inputs.external != nullptr) {
    members.emplace(keys::kExternalSha256, qjson::sha256_value(*inputs.external));
  }
  return members;
}

Value evaluated_sweep_document(EvaluatedSweepParts parts) {
  qjson::Object document = std::move(parts.inputs);
  document.insert_or_assign(
      keys::kBestGlobalIndex,
      parts.best_global_index ? Value::unsigned_integer(*parts.best_global_index) : Value());
  document.insert_or_assign(keys::kCandidates, std::move(parts.candidates));
  document.insert_or_assign(keys::kCandidatesEvaluated,
                            Value::unsigned_integer(parts.candidates_evaluated));
  document.insert_or_assign(keys::kOk, true);
  if (parts.ranges.size() == 1) {
    document.insert_or_assign(keys::kRange, range_to_json(parts.ranges.front()));
  } else {
    qjson::Array ranges;
    for (const SweepRange& range : parts.ranges) ranges.push_back(range_to_json(range));
    document.insert_or_assign(keys::kRange, std::move(ranges));
  }
  document.insert_or_assign(keys::kSchema, std::string(kSweepAnswerSchema));
  document.insert_or_assign(keys::kTop, parts.top ? Value::unsigned_integer(*parts.top) : Value());
  return document;
}

Value evaluated_sweep_answer(const UniverseEvaluation& evaluation, const SweepInputs& inputs,
                             SweepRange range, std::optional<std::uint64_t> top) {
  EvaluatedSweepParts parts{.inputs = sweep_input_members(inputs),
                            .ranges = {range},
                            .top = top,
                            .candidates_evaluated = evaluation.candidates_evaluated,
                            .best_global_index = std::nullopt,
                            .candidates = {}};
  parts.inputs.emplace(keys::kBenchmarkReturnPct, Value::from_f64(evaluation.benchmark_return_pct));
  if (evaluation.best) parts.best_global_index = evaluation.best->global_index;
  parts.candidates.reserve(evaluation.listed.size());
  for (const CandidateOutcome& outcome : evaluation.listed) {
    parts.candidates.push_back(outcome_to_json(outcome));
  }
  return evaluated_sweep_document(std::move(parts));
}

bool is_sweep_answer_document(const Value& document) {
  if (!document.is_object()) return false;
  const Value* schema = document.find(keys::kSchema);
  return schema != nullptr && *schema == Value(kSweepAnswerSchema);
}

void seal_sweep_answer(Value& answer) {
  if (!is_sweep_answer_document(answer)) return;
  reseal(answer, kSweepAnswerSeal);
}

}  // namespace tilvar
