#include "receipt.h"

#include "failure_document.h"
#include "pinned_identities.h"
#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvarscript_cuda_engine/text.h"

namespace slice_worker {

namespace {

using qjson::Value;

constexpr std::string_view kReceiptSchema = "quenrith.tilvar_grid_slice_execution_receipt.v1";
constexpr std::string_view kExecutionIdPrefix = "TGSX-";
constexpr std::size_t kIdentifierDigits = 20;

// These strings are part of the hashed body, so changing one changes the fingerprint and
// identifier of each receipt.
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
      {"backend", backend()},
      {"bestCandidate", evaluation.candidate_records.at(evaluation.best_position)},
      {"candidateRange",
       qjson::Object{
           {"candidateCount", Value::unsigned_integer(count)},
           {"candidateUniverseSize", Value::unsigned_integer(pinned::kCandidateUniverseSize)},
           {"endExclusive", Value::unsigned_integer(row.end_exclusive)},
           {"startInclusive", Value::unsigned_integer(row.start_inclusive)},
       }},
      {"candidates", evaluation.candidate_records},
      {"candidatesEvaluated", Value::unsigned_integer(count)},
      {"cpuReplay",
       qjson::Object{
           {"authority", "rust_cpu_reference"},
           {"metrics", evaluation.replay_summary},
           {"metricsFingerprintSha256", qjson::sha256_value(evaluation.replay_metrics)},
           {"reconciled", true},
       }},
      {"datasetFingerprintSha256", pinned::kDatasetFingerprintSha256},
      {"effects", zero_effects()},
      {"formalVerdictEligible", false},
      {"promotionEligible", false},
      {"roundFingerprintSha256", pinned::kRoundFingerprintSha256},
      {"roundId", pinned::kRoundId},
      {"schema", kReceiptSchema},
      {"sliceFingerprintSha256", row.slice_fingerprint_sha256},
      {"sliceId", row.slice_id},
      {"sliceIndex", Value::unsigned_integer(row.slice_index)},
      {"trainingFingerprintSha256", training_fingerprint},
      {"workloadFingerprintSha256", pinned::kWorkloadFingerprintSha256},
      {"workloadId", pinned::kWorkloadId},
  };
}

}  // namespace

tl::expected<std::string, std::string> build_response(const SliceAssignment& slice,
                                                      std::string_view training_fingerprint,
                                                      const SliceEvaluation& evaluation) {
  Value body = receipt_body(slice, training_fingerprint, evaluation);
  std::string body_text = qjson::canonical_json::write(body);
  std::string fingerprint = qjson::sha256_bytes(body_text);
  std::string execution_id = std::string(kExecutionIdPrefix) +
                             tilvarscript_cuda_engine::text::ascii_upper(
                                 std::string_view(fingerprint).substr(0, kIdentifierDigits));
  auto receipt = qjson::merge_object(
      std::move(body), qjson::Object{{"executionId", std::move(execution_id)},
                                     {"receiptFingerprintSha256", std::move(fingerprint)}});
  if (!receipt) return tl::unexpected(std::move(receipt.error()));

  const Value response = qjson::Object{
      {"diagnostics",
       qjson::Object{
           {"candidatesPerSecond", Value::from_f64(evaluation.candidates_per_second)},
           {"elapsedMs", Value::unsigned_integer(evaluation.elapsed_ms)},
       }},
      {"effects", zero_effects()},
      {"ok", true},
      {"receipt", std::move(*receipt)},
      {"receiptCanonicalBodyJson", std::move(body_text)},
      {"schema", kResponseSchema},
  };
  return qjson::canonical_json::write(response);
}

}  // namespace slice_worker
