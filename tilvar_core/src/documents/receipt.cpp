#include "tilvar_core/documents/receipt.h"

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/receipt_keys.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {

namespace {

using qjson::Value;
namespace keys = receipt_keys;

constexpr std::string_view kReceiptSchema = "quenrith.tilvar_grid_slice_execution_receipt.v1";

Value backend() {
  return qjson::Object{
      {"engine", "tilvarscript_cuda_engine"},
      {"kernelId", "rust_cpu_reference_candidate_range_v1"},
      {"kind", "rust_cpu"},
  };
}

Value receipt_body(const SliceAssignment& slice, std::string_view training_fingerprint,
                   const SliceEvaluation& evaluation) {
  const pinned::PinnedSlice& row = *slice.slice;
  const std::uint64_t count = slice.candidate_count();
  return qjson::Object{
      {keys::kBackend, backend()},
      {keys::kBestCandidate, evaluation.candidate_records.at(evaluation.best_position)},
      {keys::kCandidateRange,
       qjson::Object{
           {keys::kCandidateCount, Value::unsigned_integer(count)},
           {keys::kCandidateUniverseSize, Value::unsigned_integer(pinned::kCandidateUniverseSize)},
           {keys::kEndExclusive, Value::unsigned_integer(row.end_exclusive)},
           {keys::kStartInclusive, Value::unsigned_integer(row.start_inclusive)},
       }},
      {keys::kCandidates, evaluation.candidate_records},
      {keys::kCandidatesEvaluated, Value::unsigned_integer(count)},
      {keys::kCpuReplay,
       qjson::Object{
           {keys::kAuthority, "rust_cpu_reference"},
           {keys::kMetrics, evaluation.replay_summary},
           {keys::kMetricsFingerprint, qjson::sha256_value(evaluation.replay_metrics)},
           {keys::kReconciled, true},
       }},
      {keys::kDatasetFingerprint, pinned::kDatasetFingerprintSha256},
      {keys::kEffects, zero_effects()},
      {keys::kFormalVerdictEligible, false},
      {keys::kPromotionEligible, false},
      {keys::kRoundFingerprint, pinned::kRoundFingerprintSha256},
      {keys::kRoundId, pinned::kRoundId},
      {keys::kSchema, kReceiptSchema},
      {keys::kSliceFingerprint, row.slice_fingerprint_sha256},
      {keys::kSliceId, row.slice_id},
      {keys::kSliceIndex, Value::unsigned_integer(row.slice_index)},
      {keys::kTrainingFingerprint, training_fingerprint},
      {keys::kWorkloadFingerprint, pinned::kWorkloadFingerprintSha256},
      {keys::kWorkloadId, pinned::kWorkloadId},
  };
}

}  // namespace

tl::expected<std::string, std::string> build_response(const SliceAssignment& slice,
                                                      std::string_view training_fingerprint,
                                                      const SliceEvaluation& evaluation) {
  Value body = receipt_body(slice, training_fingerprint, evaluation);
  std::string body_text = qjson::canonical_json::write(body);
  std::string fingerprint = qjson::sha256_bytes(body_text);
  std::string execution_id = fingerprint_identifier(keys::kExecutionIdPrefix, fingerprint);
  auto receipt = qjson::merge_object(
      std::move(body), qjson::Object{{keys::kExecutionId, std::move(execution_id)},
                                     {keys::kReceiptFingerprint, std::move(fingerprint)}});
  if (!receipt) return tl::unexpected(std::move(receipt.error()));

  const Value response = qjson::Object{
      {keys::kDiagnostics,
       qjson::Object{
           {"candidatesPerSecond", Value::from_f64(evaluation.candidates_per_second)},
           {"elapsedMs", Value::unsigned_integer(evaluation.elapsed_ms)},
       }},
      {keys::kEffects, zero_effects()},
      {keys::kOk, true},
      {keys::kReceipt, std::move(*receipt)},
      {keys::kReceiptCanonicalBodyJson, std::move(body_text)},
      {keys::kSchema, kResponseSchema},
  };
  return qjson::canonical_json::write(response);
}

}  // namespace tilvar
