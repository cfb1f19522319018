// The member names of the worker's response, its execution receipt, a
// candidate record and a metric summary: written here once, by the receipt
// builder and the candidate loop, and read by every reader of a receipt (the
// tool's verify, round merge, report and verdict), so that a writer and its
// readers cannot disagree on a key.
//
//   receipt.find(receipt_keys::kCandidates);
#pragma once

#include <array>
#include <string_view>

#include "tilvar_core/rules/seal.h"

namespace tilvar::receipt_keys {

// The response document.
inline constexpr char kSchema[] = "schema";
inline constexpr char kOk[] = "ok";
inline constexpr char kEffects[] = "effects";
inline constexpr char kError[] = "error";
inline constexpr char kDiagnostics[] = "diagnostics";
inline constexpr char kReceipt[] = "receipt";
inline constexpr char kReceiptCanonicalBodyJson[] = "receiptCanonicalBodyJson";

// The receipt; the last two are the seal, outside the canonical body.
inline constexpr char kBackend[] = "backend";
inline constexpr char kBestCandidate[] = "bestCandidate";
inline constexpr char kCandidateRange[] = "candidateRange";
inline constexpr char kCandidates[] = "candidates";
inline constexpr char kCandidatesEvaluated[] = "candidatesEvaluated";
inline constexpr char kCpuReplay[] = "cpuReplay";
inline constexpr char kDatasetFingerprint[] = "datasetFingerprintSha256";
inline constexpr char kFormalVerdictEligible[] = "formalVerdictEligible";
inline constexpr char kPromotionEligible[] = "promotionEligible";
inline constexpr char kRoundFingerprint[] = "roundFingerprintSha256";
inline constexpr char kRoundId[] = "roundId";
inline constexpr char kSliceFingerprint[] = "sliceFingerprintSha256";
inline constexpr char kSliceId[] = "sliceId";
inline constexpr char kSliceIndex[] = "sliceIndex";
inline constexpr char kTrainingFingerprint[] = "trainingFingerprintSha256";
inline constexpr char kWorkloadFingerprint[] = "workloadFingerprintSha256";
inline constexpr char kWorkloadId[] = "workloadId";
inline constexpr char kExecutionId[] = "executionId";
inline constexpr char kReceiptFingerprint[] = "receiptFingerprintSha256";

// The candidate range.
inline constexpr char kStartInclusive[] = "startInclusive";
inline constexpr char kEndExclusive[] = "endExclusive";
inline constexpr char kCandidateCount[] = "candidateCount";
inline constexpr char kCandidateUniverseSize[] = "candidateUniverseSize";

// The replay of the best candidate.
inline constexpr char kAuthority[] = "authority";
inline constexpr char kMetrics[] = "metrics";
inline constexpr char kMetricsFingerprint[] = "metricsFingerprintSha256";
inline constexpr char kReconciled[] = "reconciled";

// A candidate record; the fingerprint covers the other four.
inline constexpr char kGlobalIndex[] = "globalIndex";
inline constexpr char kParams[] = "params";
inline constexpr char kQualityScore[] = "qualityScore";
inline constexpr char kTrainingMetrics[] = "trainingMetrics";
inline constexpr char kCandidateFingerprint[] = "candidateFingerprintSha256";
inline constexpr std::array<std::string_view, 5> kCandidateMembers = {
    kCandidateFingerprint, kGlobalIndex, kParams, kQualityScore, kTrainingMetrics};

// A metric summary: two counts, then four reals.
inline constexpr char kBarsProcessed[] = "barsProcessed";
inline constexpr char kClosedTrades[] = "closedTrades";
inline constexpr char kEquityFinal[] = "equityFinal";
inline constexpr char kMaxDrawdownPct[] = "maxDrawdownPct";
inline constexpr char kTotalReturnPct[] = "totalReturnPct";
inline constexpr char kWinRatePct[] = "winRatePct";
inline constexpr std::array<std::string_view, 2> kSummaryCounts = {kBarsProcessed, kClosedTrades};
inline constexpr std::array<std::string_view, 4> kSummaryReals = {kEquityFinal, kMaxDrawdownPct,
                                                                  kTotalReturnPct, kWinRatePct};

// The receipt's seal: its fingerprint is of receiptCanonicalBodyJson, the
// receipt without these two members.
inline constexpr std::string_view kExecutionIdPrefix = "TGSX-";
inline constexpr Seal kReceiptSeal{kReceiptFingerprint, kExecutionId, kExecutionIdPrefix};

}  // namespace tilvar::receipt_keys
