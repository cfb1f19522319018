// The verdict document's names: its schema, its members, the names of its
// checks and its seal, written once for its writer (round_verdict), its checks
// and view (verdict.h) and the report.
//
//   verdict.find(verdict_keys::kPromotionEligible);
#pragma once

#include <cstddef>
#include <string_view>

#include "tilvar_core/rules/promotion_rule.h"
#include "tilvar_core/rules/seal.h"

namespace tilvar {

inline constexpr std::string_view kVerdictSchema = "quenrith.tilvar_grid_round_verdict.v1";

// The checks of a verdict document read on its own, and of its recomputation
// (the last runs only with the verdict's inputs).
inline constexpr const char* kCheckVerdictEnvelope = "verdict-envelope";
inline constexpr const char* kCheckVerdictFingerprint = "verdict-fingerprint";
inline constexpr const char* kCheckVerdictId = "verdict-id";
// The round, workload, dataset and training identities are the pinned round's.
inline constexpr const char* kCheckVerdictIdentity = "verdict-identity";
// One holdout score per candidate of the pinned universe, the best's among them.
inline constexpr const char* kCheckVerdictScores = "verdict-scores";
// The best's holdout rank and the holdout's own best are what the scores give.
inline constexpr const char* kCheckVerdictRank = "verdict-rank";
// The cross-validation is the tool's and its probability its share of splits.
inline constexpr const char* kCheckVerdictOverfitting = "verdict-overfitting";
// The rule is the tool's, and failedRules and promotionEligible what it gives.
inline constexpr const char* kCheckVerdictDecision = "verdict-decision";
inline constexpr const char* kCheckVerdictReplay = "verdict-replay";
// Outside the table: the verdict is of the round result its responses merge to.
inline constexpr const char* kCheckVerdictResult = "verdict-result";

// The member names of the verdict, written by round_verdict and read by verify
// and report.
namespace verdict_keys {
inline constexpr char kBest[] = "best";
inline constexpr char kCandidatesEvaluated[] = "candidatesEvaluated";
inline constexpr char kEffects[] = "effects";
inline constexpr char kFailedRules[] = "failedRules";
inline constexpr char kHoldout[] = "holdout";
inline constexpr char kHoldoutBestGlobalIndex[] = "holdoutBestGlobalIndex";
inline constexpr char kHoldoutQualityScores[] = "holdoutQualityScores";
inline constexpr char kOk[] = "ok";
inline constexpr char kOverfitting[] = "overfitting";
inline constexpr char kPromotionEligible[] = "promotionEligible";
inline constexpr char kResultFingerprint[] = "resultFingerprintSha256";
inline constexpr char kResultId[] = "resultId";
inline constexpr char kRule[] = "rule";
inline constexpr char kSchema[] = "schema";
inline constexpr char kVerdictFingerprint[] = "verdictFingerprintSha256";
inline constexpr char kVerdictId[] = "verdictId";
// In "best".
inline constexpr char kGlobalIndex[] = "globalIndex";
inline constexpr char kParams[] = "params";
inline constexpr char kTrainingQualityScore[] = "trainingQualityScore";
inline constexpr char kTrainingMetrics[] = "trainingMetrics";
inline constexpr char kHoldoutQualityScore[] = "holdoutQualityScore";
inline constexpr char kHoldoutMetrics[] = "holdoutMetrics";
inline constexpr char kHoldoutRank[] = "holdoutRank";
// In "holdout".
inline constexpr char kStartInclusive[] = "startInclusive";
inline constexpr char kEndExclusive[] = "endExclusive";
inline constexpr char kFirstEntryBar[] = "firstEntryBar";
inline constexpr char kBenchmarkReturnPct[] = "benchmarkReturnPct";
// In "overfitting".
inline constexpr char kMethod[] = "method";
inline constexpr char kBlocks[] = "blocks";
inline constexpr char kBlockBars[] = "blockBars";
inline constexpr char kSplits[] = "splits";
inline constexpr char kOverfitSplits[] = "overfitSplits";
inline constexpr char kProbability[] = "probability";
// In "rule", which are also the names in "failedRules", in this order.
using rule_names::kMaxProbabilityOfOverfitting;
using rule_names::kMinHoldoutClosedTrades;
using rule_names::kMinHoldoutQualityScore;
}  // namespace verdict_keys

// The cross-validation of the training bars: 16 blocks of 50.
inline constexpr std::size_t kOverfittingBlocks = 16;
inline constexpr std::size_t kOverfittingBlockBars = 50;
inline constexpr std::string_view kOverfittingMethod = "cscv";

// The verdict's seal.
inline constexpr std::string_view kVerdictIdPrefix = "TGRV-";
inline constexpr Seal kVerdictSeal{verdict_keys::kVerdictFingerprint, verdict_keys::kVerdictId,
                                   kVerdictIdPrefix};

}  // namespace tilvar
