// The round's verdict, the one step of a round's life that opens the withheld
// bars. The responses are checked against their slice documents and merged as
// `round merge` does; the workload and the dataset must be the ones pinned into
// the binaries; every candidate is run again over the
// training bars (and must give its receipt's record) and once over the holdout,
// bars 800 to the end with the indicators warmed by the bars before it and no
// entry before bar 800. From these come the best candidate's holdout score and
// rank, the holdout's own best, the probability that the training ranking is
// luck (overfitting.h) and the decision whether the best may be promoted, by a
// rule the document carries. The verdict is content-addressed like a receipt.
//
//   auto verdict = round_verdict(inputs);  // {"promotionEligible":false,"verdictId":"TGRV-..."}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/rules/promotion_rule.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

inline constexpr std::string_view kVerdictSchema = "quenrith.tilvar_grid_round_verdict.v1";

// The checks of the verdict's own inputs, in the order they run (after those
// of the merge).
inline constexpr const char* kCheckWorkloadIdentity = "workload-identity";
inline constexpr const char* kCheckDatasetIdentity = "dataset-identity";
inline constexpr const char* kCheckTrainingIdentity = "training-identity";
// Each candidate's training run gives exactly its receipt's record.
inline constexpr const char* kCheckTrainingReplay = "training-replay";
// The best candidate's holdout run, repeated with the reference loop, agrees.
inline constexpr const char* kCheckHoldoutReplay = "holdout-replay";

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

// A document read from a file, with the name it is reported under.
struct NamedDocument {
  std::string label;
  qjson::Value document;
};

struct VerdictInputs {
  std::string dataset_label;
  std::string dataset_text;        // a JSON array of bars, as the worker's embedded dataset
  NamedDocument workload;          // the training workload document
  std::vector<RoundSlice> slices;  // the round's slice documents
  std::vector<NamedResponse> responses;
};

// The verdict document, with "ok": true as every answer of the tool. Failures
// read "<label>: check <name> failed: ..." for the checks above and as `round
// merge` words them for the merge.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_verdict(VerdictInputs& inputs);

// A round whose inputs round_verdict has checked, and what the verdict is
// computed from: the universe's candidates and applied plans in increasing
// global index, the whole dataset (the training bars first, the holdout after
// them), the workload's fee, the merged round result (its best candidate and the
// identities) and the fingerprint of the training bars.
struct CheckedRound {
  std::span<const tilvarscript_cuda_engine::Candidate> candidates;
  std::span<const tilvarscript_cuda_engine::TilvarScriptPlan> plans;
  std::span<const tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  const qjson::Value* result = nullptr;
  std::string training_fingerprint;
};

// Every candidate's run over the training bars, and over the whole dataset with
// the first entry at the holdout's first bar; by position in the universe.
struct VerdictRuns {
  std::vector<tilvarscript_cuda_engine::BacktestMetrics> training;
  std::vector<tilvarscript_cuda_engine::BacktestMetrics> holdout;
};
[[nodiscard]] tl::expected<VerdictRuns, std::string> run_checked_round(const CheckedRound& round);

// The sealed verdict of a checked round from its runs: holdout scores, the
// best's rank, the holdout's own best, the probability of overfitting and the
// decision (promotion_rule.h). round_verdict calls it once its checks passed.
[[nodiscard]] tl::expected<qjson::Value, std::string> checked_round_verdict(
    const CheckedRound& round, const VerdictRuns& runs);

// True when `document` declares itself a verdict (its schema), so that verify
// reads it as one.
bool is_verdict_document(const qjson::Value& document);

// A typed view of a verdict that passed verification; it borrows from the
// document, whose members it names have been checked to be there and of their
// kinds.
struct VerdictView {
  const qjson::Value* verdict = nullptr;
  std::string_view round_id;
  std::string_view result_id;
  std::string_view result_fingerprint;
  std::string_view verdict_id;
  std::uint64_t candidates_evaluated = 0;
  std::uint64_t best_global_index = 0;
  std::uint64_t best_holdout_closed_trades = 0;
  double best_training_score = 0.0;  // NaN where the document holds null
  double best_holdout_score = 0.0;
  std::uint64_t holdout_rank = 0;
  std::vector<double> holdout_scores;  // by global index
  std::uint64_t holdout_best_global_index = 0;
  double probability = 0.0;  // NaN where the document holds null
  std::uint64_t overfit_splits = 0;
  std::uint64_t splits = 0;
  bool promotion_eligible = false;
  std::vector<std::string_view> failed_rules;
};

struct VerifiedVerdict {
  std::vector<std::string> checks;  // the names of the checks that ran, in order
  VerdictView view;
};

// The checks of a verdict, one table run in order: verdict-envelope (schema,
// effects, and every member the view reads, of its kind), verdict-fingerprint
// (of the canonical text without verdictFingerprintSha256 and verdictId),
// verdict-id; then the verdict's own figures against its decision and the
// pinned round: verdict-identity (roundId, roundFingerprintSha256,
// workloadFingerprintSha256, datasetFingerprintSha256 and, from the worker's
// embedded dataset, trainingFingerprintSha256), verdict-scores (candidatesEvaluated
// and the number of holdoutQualityScores are the pinned universe's size,
// best.globalIndex lies in it and best.holdoutQualityScore is the score at that
// index), verdict-rank (best.holdoutRank is holdout_rank over the scores, so
// within 1..N, and holdoutBestGlobalIndex the worker's rule over them),
// verdict-overfitting (method, blocks and block bars the tool's, splits
// C(blocks, blocks / 2), overfitSplits at most splits, and probability exactly
// overfitSplits / splits: never null, as that share is never NaN, and so within
// [0, 1]), verdict-decision (rule the tool's, failedRules what
// failed_promotion_rules gives for best.holdoutMetrics.closedTrades,
// best.holdoutQualityScore and the probability, promotionEligible true exactly
// when none fails); and with `inputs` verdict-replay: the verdict computed
// again from them is the same document byte for byte. The inputs come as the
// front end read them, or as why they could not be read, which the replay
// check reports.
using VerdictReplayInputs = tl::expected<VerdictInputs, std::string>;
[[nodiscard]] tl::expected<VerifiedVerdict, CheckFailure> verify_verdict(
    const qjson::Value& verdict, VerdictReplayInputs* inputs);

// verdict-result: the verified verdict's resultId and resultFingerprintSha256
// are those of `round_result`, the round result its responses merge to.
[[nodiscard]] tl::expected<void, CheckFailure> check_verdict_result(
    const VerdictView& verdict, const qjson::Value& round_result);

}  // namespace tilvar
