// The verdict document read back: one table of named checks, run in order,
// and the typed view of a verdict that passed them, which verify and the
// report read instead of looking keys up again.
//
//   auto verified = verify_verdict(document, nullptr);
//   if (verified) draw(verified->view.holdout_scores);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/verdict_keys.h"
#include "tilvar_core/evaluation/round_verdict.h"

namespace tilvar {

// The effects of a verdict: it opens the holdout and does nothing else.
qjson::Value verdict_effects();

// The rule the verdict carries, the tool's (promotion_rule.h), as its member.
qjson::Value promotion_rule();

// The names of rules as the verdict lists them.
qjson::Array rule_name_values(const std::vector<std::string_view>& names);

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
