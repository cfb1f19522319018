#include "tilvar_core/evaluation/round_verdict.h"

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/evaluation/overfitting.h"
#include "tilvar_core/rules/document_checks.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvar_core/slice/dataset.h"
#include "tilvar_core/slice/workload_checks.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Kind;
using qjson::Value;
namespace keys = verdict_keys;
namespace receipt = tilvar::receipt_keys;

namespace {

constexpr std::string_view kVerdictIdPrefix = "TGRV-";
constexpr std::string_view kOverfittingMethod = "cscv";
constexpr std::size_t kHoldoutStart = tilvar::kTrainingEndExclusive;

static_assert(kOverfittingBlocks * kOverfittingBlockBars == tilvar::kTrainingEndExclusive,
              "the blocks cover the training bars");

// The effects of a verdict: it opens the holdout and does nothing else.
Value verdict_effects() {
  Value effects = tilvar::zero_effects();
  effects.as_object()["opensHoldout"] = true;
  return effects;
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The round as the merge sees it, and the candidate records in global order.
struct Round {
  std::vector<VerifiedSlice> slices;
  Value result;
  std::vector<const Value*> records;  // position = global index
  // An identity every slice shares (round merge demanded it is the same string in each).
  std::string identity(std::string_view key) const {
    return std::string(slices.front().view.member(key)->as_string());
  }
};

tl::expected<Round, std::string> merged_round(const std::vector<NamedResponse>& responses,
                                              std::vector<RoundSlice>& round_slices) {
  if (auto answers = check_round_answers(responses, round_slices); !answers) {
    return tl::unexpected(std::move(answers.error()));
  }
  auto slices = verify_round_members(responses, true);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  auto result = round_result(*slices);
  if (!result) return tl::unexpected(std::move(result.error()));
  Round round{.slices = std::move(*slices), .result = std::move(*result), .records = {}};
  for (const VerifiedSlice& slice : round.slices) {
    for (const CandidateView& candidate : slice.view.candidates) {
      round.records.push_back(candidate.record);
    }
  }
  return round;
}

// The workload must be the one pinned into the binaries, as the worker checks
// it; the round's responses were checked to name that one.
tl::expected<void, std::string> check_workload(const NamedDocument& workload) {
  if (auto pinned = tilvar::validate_workload(workload.document); !pinned) {
    return tl::unexpected(check_failure(workload.label, kCheckWorkloadIdentity,
                                        "the worker refuses it: " + pinned.error()));
  }
  return {};
}

tl::expected<std::vector<tce::Bar>, std::string> checked_bars(const VerdictInputs& inputs,
                                                              const Round& round) {
  const std::string& label = inputs.dataset_label;
  auto bars = tce::bars_from_json(inputs.dataset_text);
  if (!bars) {
    return tl::unexpected(
        check_failure(label, kCheckDatasetIdentity, "the bars do not read: " + bars.error()));
  }
  if (bars->size() != tilvar::kDatasetBarCount) {
    return tl::unexpected(check_failure(label, kCheckDatasetIdentity,
                                        "the dataset holds " + std::to_string(bars->size()) +
                                            " bars, not " +
                                            std::to_string(tilvar::kDatasetBarCount)));
  }
  const std::string fingerprint = tce::fingerprint_market_bars(*bars);
  const std::string dataset(tilvar::pinned::kDatasetFingerprintSha256);
  if (fingerprint != dataset) {
    return tl::unexpected(check_failure(
        label, kCheckDatasetIdentity,
        "the bars have fingerprint " + fingerprint + " but the round's dataset is " + dataset));
  }
  const tilvar::TrainingDataset training = tilvar::cut_training_window(*bars);
  const std::string expected = round.identity(receipt::kTrainingFingerprint);
  if (training.training_fingerprint != expected) {
    return tl::unexpected(check_failure(label, kCheckTrainingIdentity,
                                        "the training bars have fingerprint " +
                                            training.training_fingerprint +
                                            " but the round's are " + expected));
  }
  return std::move(*bars);
}

// The applied plan of every candidate of the universe, in increasing index.
struct Universe {
  std::vector<tce::Candidate> candidates;
  std::vector<tce::TilvarScriptPlan> plans;
  double fee_bps = 0.0;
};

tl::expected<Universe, std::string> workload_universe(const NamedDocument& workload,
                                                      const Round& round) {
  auto fail = [&](std::string detail) { return tl::unexpected(workload.label + ": " + detail); };
  auto body = qjson::string_at(workload.document, "/executionContract/body");
  if (!body) return fail(std::move(body.error()));
  auto fee = tilvar::execution_fee_bps(workload.document);
  if (!fee) return fail(std::move(fee.error()));
  auto plan = tce::parse_tilvarscript_plan(*body);
  if (!plan) return fail("the contract does not parse: " + plan.error().render());
  if (auto within = check_contract_limits(*plan); !within) {
    return fail("the contract is beyond the tool's limits: " + within.error());
  }
  const std::uint64_t universe = round.slices.front().view.range.universe;
  auto candidates = tce::build_param_sweep_candidate_range(*plan, universe, 0, universe);
  if (!candidates) return fail("the candidate universe fails: " + candidates.error().render());
  Universe result{.candidates = std::move(*candidates), .plans = {}, .fee_bps = *fee};
  result.plans.reserve(result.candidates.size());
  for (const tce::Candidate& candidate : result.candidates) {
    result.plans.push_back(tce::apply_sweep_params_to_plan(*plan, candidate.params));
  }
  return result;
}

tl::expected<std::vector<tce::BacktestMetrics>, std::string> run_range(
    std::span<const tce::TilvarScriptPlan> plans, double fee_bps, tce::cpu::Bars bars,
    std::size_t first_entry_bar, std::string_view what) {
  auto runs = tce::cpu::run_candidate_range({.plans = plans,
                                             .bars = bars,
                                             .fee_bps = fee_bps,
                                             .context = nullptr,
                                             .first_entry_bar = first_entry_bar});
  if (!runs)
    return tl::unexpected("the " + std::string(what) + " runs fail: " + runs.error().render());
  return std::move(*runs);
}

// The training runs must be the runs the worker made: each candidate's record,
// rebuilt from its run, is its receipt's record (fingerprint included).
tl::expected<void, std::string> check_training_runs(const Round& round, const Universe& universe,
                                                    const std::vector<tce::BacktestMetrics>& runs,
                                                    double benchmark) {
  const char* check = kCheckTrainingReplay;
  if (universe.candidates.size() != round.records.size()) {
    return tl::unexpected(check_failure(
        "round", check,
        "the contract's universe holds " + std::to_string(universe.candidates.size()) +
            " candidates, the round " + std::to_string(round.records.size())));
  }
  for (std::size_t c = 0; c < runs.size(); ++c) {
    const tce::Candidate& candidate = universe.candidates[c];
    const double score = tce::strategy_quality_score_v2_for_metrics(runs[c], benchmark);
    auto record = tilvar::candidate_record(candidate.index, candidate.params, score, runs[c]);
    if (!record) return tl::unexpected(std::move(record.error()));
    if (!(*record == *round.records[c])) {
      return tl::unexpected(
          check_failure("round", check,
                        "candidate " + std::to_string(candidate.index) +
                            " run over the training bars does not give its receipt's record"));
    }
  }
  return {};
}

tl::expected<void, std::string> check_holdout_replay(const Universe& universe,
                                                     const std::vector<tce::Bar>& bars,
                                                     std::size_t best,
                                                     const tce::BacktestMetrics& evaluated) {
  const tce::BacktestRequest request{.plan = universe.plans[best],
                                     .bars = bars,
                                     .fee_bps = universe.fee_bps,
                                     .mode = tce::ExecutionMode::CpuReference};
  auto replay = tce::cpu::run_reference_from_entry(request, nullptr, kHoldoutStart);
  if (!replay) {
    return tl::unexpected(check_failure("round", kCheckHoldoutReplay,
                                        "the reference run fails: " + replay.error().render()));
  }
  if (!(tce::metrics_to_json(*replay) == tce::metrics_to_json(evaluated))) {
    return tl::unexpected(check_failure("round", kCheckHoldoutReplay,
                                        "candidate " +
                                            std::to_string(universe.candidates[best].index) +
                                            "'s holdout run and its reference run do not agree"));
  }
  return {};
}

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

Value sealed(qjson::Object body) {
  std::string fingerprint = qjson::sha256_value(Value(body));
  std::string verdict_id = tilvar::fingerprint_identifier(kVerdictIdPrefix, fingerprint);
  body.emplace(keys::kVerdictFingerprint, std::move(fingerprint));
  body.emplace(keys::kVerdictId, std::move(verdict_id));
  return body;
}

}  // namespace

tl::expected<VerdictRuns, std::string> run_checked_round(const CheckedRound& round) {
  if (round.bars.size() <= kHoldoutStart) {
    return tl::unexpected("round: the dataset holds " + std::to_string(round.bars.size()) +
                          " bars, none after the training window");
  }
  const tce::cpu::Bars all_bars(round.bars);
  auto training =
      run_range(round.plans, round.fee_bps, all_bars.first(tilvar::kTrainingEndExclusive),
                tce::cpu::kFirstEntryBar, "training");
  if (!training) return tl::unexpected(std::move(training.error()));
  auto holdout = run_range(round.plans, round.fee_bps, all_bars, kHoldoutStart, "holdout");
  if (!holdout) return tl::unexpected(std::move(holdout.error()));
  return VerdictRuns{.training = std::move(*training), .holdout = std::move(*holdout)};
}

tl::expected<Value, std::string> checked_round_verdict(const CheckedRound& round,
                                                       const VerdictRuns& runs) {
  const Value& result = *round.result;
  const Value& best_record = *result.find(receipt::kBestCandidate);
  const std::size_t best = best_record.find(receipt::kGlobalIndex)->as_unsigned();
  const std::size_t count = round.candidates.size();
  if (runs.holdout.size() != count || runs.training.size() != count || best >= count) {
    return tl::unexpected("round: the runs and the best candidate are not of the universe of " +
                          std::to_string(count) + " candidates");
  }
  const tce::cpu::Bars all_bars(round.bars);
  const double holdout_benchmark = tilvar::benchmark_return_pct(all_bars.subspan(kHoldoutStart));
  std::vector<double> holdout_scores;
  holdout_scores.reserve(count);
  qjson::Array holdout_score_values;
  for (const tce::BacktestMetrics& run : runs.holdout) {
    const double score = tce::strategy_quality_score_v2_for_metrics(run, holdout_benchmark);
    holdout_scores.push_back(score);
    holdout_score_values.push_back(Value::from_f64(score));
  }
  const std::size_t holdout_best = holdout_best_position(holdout_scores);

  std::vector<std::vector<double>> block_sums;
  block_sums.reserve(count);
  for (const tce::BacktestMetrics& run : runs.training) {
    block_sums.push_back(block_returns(run.trade_log, kOverfittingBlockBars, kOverfittingBlocks));
  }
  auto overfitting = estimate_overfitting(block_sums);
  if (!overfitting) return tl::unexpected("round: " + overfitting.error());

  const tce::BacktestMetrics& best_holdout = runs.holdout[best];
  const double best_score = holdout_scores[best];
  qjson::Array failed = rule_name_values(
      failed_promotion_rules(best_holdout.trades, best_score, overfitting->probability));
  const bool eligible = failed.empty();
  qjson::Object body{
      {keys::kBest,
       qjson::Object{
           {keys::kGlobalIndex, *best_record.find(receipt::kGlobalIndex)},
           {keys::kHoldoutMetrics, tilvar::metric_summary(best_holdout)},
           {keys::kHoldoutQualityScore, Value::from_f64(best_score)},
           {keys::kHoldoutRank, Value::unsigned_integer(holdout_rank(holdout_scores, best_score))},
           {keys::kParams, *best_record.find(receipt::kParams)},
           {keys::kTrainingMetrics, *best_record.find(receipt::kTrainingMetrics)},
           {keys::kTrainingQualityScore, *best_record.find(receipt::kQualityScore)},
       }},
      {keys::kCandidatesEvaluated, Value::unsigned_integer(count)},
      {receipt::kDatasetFingerprint, *result.find(receipt::kDatasetFingerprint)},
      {keys::kEffects, verdict_effects()},
      {keys::kFailedRules, std::move(failed)},
      {keys::kHoldout,
       qjson::Object{
           {keys::kBenchmarkReturnPct, Value::from_f64(holdout_benchmark)},
           {keys::kEndExclusive, Value::unsigned_integer(round.bars.size())},
           {keys::kFirstEntryBar, Value::unsigned_integer(kHoldoutStart)},
           {keys::kStartInclusive, Value::unsigned_integer(kHoldoutStart)},
       }},
      {keys::kHoldoutBestGlobalIndex,
       Value::unsigned_integer(round.candidates[holdout_best].index)},
      {keys::kHoldoutQualityScores, std::move(holdout_score_values)},
      {keys::kOk, true},
      {keys::kOverfitting,
       qjson::Object{
           {keys::kBlockBars, Value::unsigned_integer(kOverfittingBlockBars)},
           {keys::kBlocks, Value::unsigned_integer(kOverfittingBlocks)},
           {keys::kMethod, kOverfittingMethod},
           {keys::kOverfitSplits, Value::unsigned_integer(overfitting->overfit_splits)},
           {keys::kProbability, Value::from_f64(overfitting->probability)},
           {keys::kSplits, Value::unsigned_integer(overfitting->splits)},
       }},
      {keys::kPromotionEligible, eligible},
      {keys::kResultFingerprint, *result.find(keys::kResultFingerprint)},
      {keys::kResultId, *result.find(keys::kResultId)},
      {receipt::kRoundFingerprint, *result.find(receipt::kRoundFingerprint)},
      {receipt::kRoundId, *result.find(receipt::kRoundId)},
      {keys::kRule, promotion_rule()},
      {keys::kSchema, kVerdictSchema},
      {receipt::kTrainingFingerprint, Value(round.training_fingerprint)},
      {receipt::kWorkloadFingerprint, *result.find(receipt::kWorkloadFingerprint)},
  };
  return sealed(std::move(body));
}

tl::expected<Value, std::string> round_verdict(VerdictInputs& inputs) {
  auto round = merged_round(inputs.responses, inputs.slices);
  if (!round) return tl::unexpected(std::move(round.error()));
  if (auto workload = check_workload(inputs.workload); !workload) {
    return tl::unexpected(std::move(workload.error()));
  }
  auto bars = checked_bars(inputs, *round);
  if (!bars) return tl::unexpected(std::move(bars.error()));
  auto universe = workload_universe(inputs.workload, *round);
  if (!universe) return tl::unexpected(std::move(universe.error()));

  const CheckedRound checked{
      .candidates = universe->candidates,
      .plans = universe->plans,
      .bars = *bars,
      .fee_bps = universe->fee_bps,
      .result = &round->result,
      .training_fingerprint = round->identity(receipt::kTrainingFingerprint)};
  auto runs = run_checked_round(checked);
  if (!runs) return tl::unexpected(std::move(runs.error()));
  const tce::cpu::Bars training_bars = tce::cpu::Bars(*bars).first(tilvar::kTrainingEndExclusive);
  if (auto same = check_training_runs(*round, *universe, runs->training,
                                      tilvar::benchmark_return_pct(training_bars));
      !same) {
    return tl::unexpected(std::move(same.error()));
  }
  const Value& best_record = *round->result.find(receipt::kBestCandidate);
  const std::size_t best = best_record.find(receipt::kGlobalIndex)->as_unsigned();
  if (auto agree = check_holdout_replay(*universe, *bars, best, runs->holdout[best]); !agree) {
    return tl::unexpected(std::move(agree.error()));
  }
  return checked_round_verdict(checked, *runs);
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

// A float, or null for a number that was not finite.
std::optional<double> real_or_null(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (value->kind() != Kind::Float) return std::nullopt;
  return value->as_float();
}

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
  const std::string fingerprint = tilvar::content_address_without(
      v.verdict.as_object(), {keys::kVerdictFingerprint, keys::kVerdictId});
  const std::string declared(v.verdict.find(keys::kVerdictFingerprint)->as_string());
  if (declared == fingerprint) return {};
  return found("verdictFingerprintSha256 is " + declared + " but the verdict hashes to " +
               fingerprint);
}

CheckResult check_id(VerdictVerification& v) {
  const std::string expected = tilvar::fingerprint_identifier(
      kVerdictIdPrefix, v.verdict.find(keys::kVerdictFingerprint)->as_string());
  if (v.view.verdict_id == expected) return {};
  return found("verdictId is " + std::string(v.view.verdict_id) + " but the fingerprint gives " +
               expected);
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

struct VerdictCheck {
  const char* name;
  CheckResult (*run)(VerdictVerification&);
  bool replay_only = false;
};

constexpr VerdictCheck kVerdictChecks[] = {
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
  VerifiedVerdict verified;
  for (const VerdictCheck& check : kVerdictChecks) {
    if (check.replay_only && !inputs) continue;
    if (auto passed = check.run(verification); !passed) {
      return tl::unexpected(CheckFailure{check.name, std::move(passed.error())});
    }
    verified.checks.emplace_back(check.name);
  }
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
