#include "tilvar_core/documents/verdict.h"

#include <limits>
#include <optional>
#include <utility>

#include "qjson/canonical_json.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/member_types.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvar_core/slice/dataset.h"

namespace tilvar {

using qjson::Kind;
using qjson::Value;
namespace keys = verdict_keys;
namespace receipt = tilvar::receipt_keys;

namespace {

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

Value promotion_rule() {
  return qjson::Object{
      {keys::kMaxProbabilityOfOverfitting, Value::from_f64(kMaxProbabilityOfOverfitting)},
      {keys::kMinHoldoutClosedTrades, Value::unsigned_integer(kMinHoldoutClosedTrades)},
      {keys::kMinHoldoutQualityScore, Value::from_f64(kMinHoldoutQualityScore)},
  };
}

qjson::Array rule_name_values(const std::vector<std::string_view>& names) {
  qjson::Array values;
  for (std::string_view name : names) values.emplace_back(name);
  return values;
}

Value verdict_effects() {
  Value effects = tilvar::zero_effects();
  effects.as_object()["opensHoldout"] = true;
  return effects;
}

bool is_verdict_document(const Value& document) {
  const std::optional<std::string> schema =
      document.is_object() ? string_member(document, keys::kSchema) : std::nullopt;
  return schema && *schema == kVerdictSchema;
}

namespace {

struct VerdictVerification {
  const Value& verdict;
  VerdictReplayInputs* inputs;
  VerdictView view;
};

using CheckResult = tl::expected<void, std::string>;

tl::unexpected<std::string> found(std::string detail) { return tl::unexpected(std::move(detail)); }

const Value* typed(const Value* object, std::string_view key, Kind kind) {
  const Value* value = object != nullptr ? object->find(key) : nullptr;
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

CheckResult check_envelope(VerdictVerification& v) {
  const Value& verdict = v.verdict;
  if (!is_verdict_document(verdict)) {
    return found("the schema is not " + std::string(kVerdictSchema));
  }
  if (const Value* effects = verdict.find(keys::kEffects);
      effects == nullptr || !(*effects == verdict_effects())) {
    return found("the effects are not those of a verdict (opensHoldout alone true)");
  }
  VerdictView& view = v.view;
  view.verdict = &verdict;
  const Value* best = typed(&verdict, keys::kBest, Kind::Object);
  const Value* overfitting = typed(&verdict, keys::kOverfitting, Kind::Object);
  const Value* scores = typed(&verdict, keys::kHoldoutQualityScores, Kind::Array);
  const Value* failed = typed(&verdict, keys::kFailedRules, Kind::Array);
  const Value* eligible = typed(&verdict, keys::kPromotionEligible, Kind::Boolean);
  const Value* round_id = typed(&verdict, receipt::kRoundId, Kind::String);
  const Value* result_id = typed(&verdict, keys::kResultId, Kind::String);
  const Value* verdict_id = typed(&verdict, keys::kVerdictId, Kind::String);
  const Value* fingerprint = typed(&verdict, keys::kVerdictFingerprint, Kind::String);
  const Value* result_fingerprint = typed(&verdict, keys::kResultFingerprint, Kind::String);
  const Value* evaluated = typed(&verdict, keys::kCandidatesEvaluated, Kind::Unsigned);
  const Value* holdout_best = typed(&verdict, keys::kHoldoutBestGlobalIndex, Kind::Unsigned);
  const Value* best_index = typed(best, keys::kGlobalIndex, Kind::Unsigned);
  const Value* rank = typed(best, keys::kHoldoutRank, Kind::Unsigned);
  const Value* closed_trades = typed(typed(best, keys::kHoldoutMetrics, Kind::Object),
                                     receipt::kClosedTrades, Kind::Unsigned);
  const auto training =
      real_or_null(best != nullptr ? best->find(keys::kTrainingQualityScore) : nullptr);
  const auto holdout =
      real_or_null(best != nullptr ? best->find(keys::kHoldoutQualityScore) : nullptr);
  const auto probability =
      real_or_null(overfitting != nullptr ? overfitting->find(keys::kProbability) : nullptr);
  const Value* overfit_splits = typed(overfitting, keys::kOverfitSplits, Kind::Unsigned);
  const Value* splits = typed(overfitting, keys::kSplits, Kind::Unsigned);
  if (best_index == nullptr || rank == nullptr || !training || !holdout || !probability ||
      overfit_splits == nullptr || splits == nullptr || scores == nullptr || failed == nullptr ||
      eligible == nullptr || round_id == nullptr || result_id == nullptr || verdict_id == nullptr ||
      fingerprint == nullptr || result_fingerprint == nullptr || evaluated == nullptr ||
      holdout_best == nullptr || closed_trades == nullptr) {
    return found("the verdict lacks a member of its form or holds one of another kind");
  }
  for (const Value& score : scores->as_array()) {
    const auto number = real_or_null(&score);
    if (!number) return found("holdoutQualityScores holds something other than scores");
    view.holdout_scores.push_back(*number);
  }
  for (const Value& rule : failed->as_array()) {
    if (!rule.is_string()) return found("failedRules holds something other than rule names");
    view.failed_rules.push_back(rule.as_string());
  }
  view.round_id = round_id->as_string();
  view.result_id = result_id->as_string();
  view.result_fingerprint = result_fingerprint->as_string();
  view.verdict_id = verdict_id->as_string();
  view.candidates_evaluated = evaluated->as_unsigned();
  view.best_global_index = best_index->as_unsigned();
  view.best_holdout_closed_trades = closed_trades->as_unsigned();
  view.holdout_best_global_index = holdout_best->as_unsigned();
  view.best_training_score = *training;
  view.best_holdout_score = *holdout;
  view.holdout_rank = rank->as_unsigned();
  view.probability = *probability;
  view.overfit_splits = overfit_splits->as_unsigned();
  view.splits = splits->as_unsigned();
  view.promotion_eligible = eligible->as_bool();
  return {};
}

CheckResult check_fingerprint(VerdictVerification& v) {
  return check_seal_fingerprint(v.verdict.as_object(), kVerdictSeal, "the verdict");
}

CheckResult check_id(VerdictVerification& v) {
  return check_seal_id(v.view.verdict_id, v.verdict.find(keys::kVerdictFingerprint)->as_string(),
                       kVerdictSeal);
}

// A number as the verdict writes it (null for NaN).
std::string number_text(double number) {
  return qjson::canonical_json::write(Value::from_f64(number));
}

std::string names_text(const std::vector<std::string_view>& names) {
  return qjson::canonical_json::write(Value(rule_name_values(names)));
}

// The training bars' fingerprint of the worker's embedded dataset, which is
// itself checked against the pinned dataset identity.
tl::expected<std::string, std::string> pinned_training_fingerprint() {
  static const tl::expected<std::string, std::string> fingerprint =
      tilvar::load_embedded_dataset().map(
          [](const tilvar::TrainingDataset& dataset) { return dataset.training_fingerprint; });
  return fingerprint;
}

CheckResult check_identity(VerdictVerification& v) {
  auto training = pinned_training_fingerprint();
  if (!training) return found("the worker's embedded dataset does not load: " + training.error());
  const std::pair<const char*, std::string_view> pinned[] = {
      {receipt::kRoundId, tilvar::pinned::kRoundId},
      {receipt::kRoundFingerprint, tilvar::pinned::kRoundFingerprintSha256},
      {receipt::kWorkloadFingerprint, tilvar::pinned::kWorkloadFingerprintSha256},
      {receipt::kDatasetFingerprint, tilvar::pinned::kDatasetFingerprintSha256},
      {receipt::kTrainingFingerprint, *training},
  };
  for (const auto& [key, expected] : pinned) {
    const Value* given = typed(&v.verdict, key, Kind::String);
    if (given == nullptr) return found(std::string(key) + " is missing or not a string");
    if (given->as_string() != expected) {
      return found(std::string(key) + " is " + std::string(given->as_string()) +
                   " but the pinned round's is " + std::string(expected));
    }
  }
  return {};
}

CheckResult check_scores(VerdictVerification& v) {
  const VerdictView& view = v.view;
  const std::uint64_t universe = tilvar::pinned::kCandidateUniverseSize;
  const std::string candidates = std::to_string(universe) + " candidates";
  if (view.candidates_evaluated != universe) {
    return found("candidatesEvaluated is " + std::to_string(view.candidates_evaluated) +
                 " but the round's universe holds " + candidates);
  }
  if (view.holdout_scores.size() != universe) {
    return found("holdoutQualityScores holds " + std::to_string(view.holdout_scores.size()) +
                 " scores for the universe's " + candidates);
  }
  if (view.best_global_index >= universe) {
    return found("best.globalIndex is " + std::to_string(view.best_global_index) +
                 ", outside the universe of " + candidates);
  }
  const std::string best =
      qjson::canonical_json::write(*v.verdict.find(keys::kBest)->find(keys::kHoldoutQualityScore));
  const std::string at = qjson::canonical_json::write(
      v.verdict.find(keys::kHoldoutQualityScores)->as_array()[view.best_global_index]);
  if (best == at) return {};
  return found("best.holdoutQualityScore is " + best + " but holdoutQualityScores[" +
               std::to_string(view.best_global_index) + "] is " + at);
}

CheckResult check_rank(VerdictVerification& v) {
  const VerdictView& view = v.view;
  const std::uint64_t count = view.holdout_scores.size();
  if (view.holdout_rank < 1 || view.holdout_rank > count) {
    return found("best.holdoutRank is " + std::to_string(view.holdout_rank) + ", outside 1 to " +
                 std::to_string(count));
  }
  const std::uint64_t rank = holdout_rank(view.holdout_scores, view.best_holdout_score);
  if (view.holdout_rank != rank) {
    return found("best.holdoutRank is " + std::to_string(view.holdout_rank) +
                 " but its holdout score " + number_text(view.best_holdout_score) + " ranks " +
                 std::to_string(rank) + " among the verdict's holdout scores");
  }
  const std::size_t best = holdout_best_position(view.holdout_scores);
  if (view.holdout_best_global_index != best) {
    return found("holdoutBestGlobalIndex is " + std::to_string(view.holdout_best_global_index) +
                 " but the worker's rule over the holdout scores picks " + std::to_string(best));
  }
  return {};
}

// C(n, n / 2), the number of ways to choose half of n blocks.
constexpr std::uint64_t half_choices(std::uint64_t n) {
  std::uint64_t choices = 1;
  for (std::uint64_t k = 1; k <= n / 2; ++k) choices = choices * (n - n / 2 + k) / k;
  return choices;
}
static_assert(half_choices(16) == 12870);

CheckResult check_overfitting(VerdictVerification& v) {
  const VerdictView& view = v.view;
  const Value& overfitting = *v.verdict.find(keys::kOverfitting);
  const Value* method = typed(&overfitting, keys::kMethod, Kind::String);
  const Value* blocks = typed(&overfitting, keys::kBlocks, Kind::Unsigned);
  const Value* block_bars = typed(&overfitting, keys::kBlockBars, Kind::Unsigned);
  if (method == nullptr || method->as_string() != kOverfittingMethod || blocks == nullptr ||
      blocks->as_unsigned() != kOverfittingBlocks || block_bars == nullptr ||
      block_bars->as_unsigned() != kOverfittingBlockBars) {
    return found("overfitting is not the tool's cross-validation (method " +
                 std::string(kOverfittingMethod) + ", " + std::to_string(kOverfittingBlocks) +
                 " blocks of " + std::to_string(kOverfittingBlockBars) + " bars)");
  }
  const std::uint64_t splits = half_choices(kOverfittingBlocks);
  if (view.splits != splits) {
    return found("overfitting.splits is " + std::to_string(view.splits) + " but " +
                 std::to_string(kOverfittingBlocks) + " blocks give " + std::to_string(splits));
  }
  if (view.overfit_splits > view.splits) {
    return found("overfitting.overfitSplits is " + std::to_string(view.overfit_splits) +
                 ", more than its " + std::to_string(view.splits) + " splits");
  }
  if (view.probability < 0.0 || view.probability > 1.0) {
    return found("overfitting.probability is " + number_text(view.probability) +
                 ", outside [0, 1]");
  }
  const double share = static_cast<double>(view.overfit_splits) / static_cast<double>(view.splits);
  if (number_text(view.probability) == number_text(share)) return {};
  return found("overfitting.probability is " + number_text(view.probability) +
               " but overfitSplits / splits is " + std::to_string(view.overfit_splits) + " / " +
               std::to_string(view.splits) + " = " + number_text(share));
}

CheckResult check_decision(VerdictVerification& v) {
  const VerdictView& view = v.view;
  const Value* rule = v.verdict.find(keys::kRule);
  const Value tools = promotion_rule();
  if (rule == nullptr || !(*rule == tools)) {
    return found("rule is " + (rule != nullptr ? qjson::canonical_json::write(*rule) : "missing") +
                 " but the tool's promotion rule is " + qjson::canonical_json::write(tools));
  }
  const std::vector<std::string_view> failed = failed_promotion_rules(
      view.best_holdout_closed_trades, view.best_holdout_score, view.probability);
  if (view.failed_rules != failed) {
    return found("failedRules is " + names_text(view.failed_rules) + " but the rule gives " +
                 names_text(failed) + " for " + std::to_string(view.best_holdout_closed_trades) +
                 " closed holdout trades, a holdout score of " +
                 number_text(view.best_holdout_score) + " and a probability of overfitting of " +
                 number_text(view.probability));
  }
  if (view.promotion_eligible == failed.empty()) return {};
  return found(std::string("promotionEligible is ") + (view.promotion_eligible ? "true" : "false") +
               " but failedRules is " + names_text(failed));
}

CheckResult check_replay(VerdictVerification& v) {
  if (!*v.inputs) return found("the verdict cannot be computed again: " + v.inputs->error());
  auto recomputed = round_verdict(**v.inputs);
  if (!recomputed) return found("the verdict cannot be computed again: " + recomputed.error());
  if (qjson::canonical_json::write(*recomputed) == qjson::canonical_json::write(v.verdict)) {
    return {};
  }
  std::string differing;
  for (const auto& [key, value] : recomputed->as_object()) {
    const Value* given = v.verdict.find(key);
    if (given != nullptr && *given == value) continue;
    differing += differing.empty() ? key : ", " + key;
  }
  return found("computing the verdict again gives one that differs in " +
               (differing.empty() ? std::string("members it does not have") : differing));
}

constexpr NamedCheck<VerdictVerification> kVerdictChecks[] = {
    {kCheckVerdictEnvelope, check_envelope},
    {kCheckVerdictFingerprint, check_fingerprint},
    {kCheckVerdictId, check_id},
    {kCheckVerdictIdentity, check_identity},
    {kCheckVerdictScores, check_scores},
    {kCheckVerdictRank, check_rank},
    {kCheckVerdictOverfitting, check_overfitting},
    {kCheckVerdictDecision, check_decision},
    {kCheckVerdictReplay, check_replay, true},
};

}  // namespace

tl::expected<VerifiedVerdict, CheckFailure> verify_verdict(const Value& verdict,
                                                           VerdictReplayInputs* inputs) {
  VerdictVerification verification{verdict, inputs, {}};
  auto passed = run_check_table(kVerdictChecks, verification, inputs != nullptr);
  if (!passed) return tl::unexpected(std::move(passed.error()));
  VerifiedVerdict verified;
  verified.checks = std::move(*passed);
  verified.view = std::move(verification.view);
  return verified;
}

tl::expected<void, CheckFailure> check_verdict_result(const VerdictView& verdict,
                                                      const Value& round_result) {
  const Value* result_id = round_result.find(keys::kResultId);
  const Value* fingerprint = round_result.find(keys::kResultFingerprint);
  if (result_id != nullptr && fingerprint != nullptr && result_id->is_string() &&
      fingerprint->is_string() && verdict.result_id == result_id->as_string() &&
      verdict.result_fingerprint == fingerprint->as_string()) {
    return {};
  }
  const std::string merged = result_id != nullptr && result_id->is_string()
                                 ? std::string(result_id->as_string())
                                 : std::string("a result without an id");
  return tl::unexpected(CheckFailure{
      kCheckVerdictResult, "the verdict is of round result " + std::string(verdict.result_id) +
                               " but the responses merge to " + merged});
}

}  // namespace tilvar
