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
#include "tilvar_core/documents/verdict.h"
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

constexpr std::size_t kHoldoutStart = tilvar::kTrainingEndExclusive;

static_assert(kOverfittingBlocks * kOverfittingBlockBars == tilvar::kTrainingEndExclusive,
              "the blocks cover the training bars");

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
  return sealed(std::move(body), kVerdictSeal);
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

}  // namespace tilvar
