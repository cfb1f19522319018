#include "round_verdict.h"

#include <limits>
#include <optional>
#include <utility>

#include "contract_limits.h"
#include "overfitting.h"
#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "slice_worker/dataset.h"
#include "slice_worker/document_checks.h"
#include "slice_worker/evaluation.h"
#include "slice_worker/failure_document.h"
#include "slice_worker/pinned_identities.h"
#include "slice_worker/receipt.h"
#include "slice_worker/workload_checks.h"
#include "streams.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar_cli {

namespace tce = tilvarscript_cuda_engine;
using qjson::Kind;
using qjson::Value;
namespace keys = verdict_keys;
namespace receipt = slice_worker::receipt_keys;

namespace {

// Shared by sealed and check_id, so changing it makes verdicts already written fail verdict-id.
constexpr std::string_view kVerdictIdPrefix = "TGRV-";
constexpr std::size_t kHoldoutStart = slice_worker::kTrainingEndExclusive;

// 16 blocks of 50 bars make 800. Changing the training window or either block constant alone stops
// the build here, before the overfitting estimate could work on blocks that do not match the
// window.
static_assert(kOverfittingBlocks * kOverfittingBlockBars == slice_worker::kTrainingEndExclusive,
              "the blocks cover the training bars");

// The effects of a verdict: it opens the holdout and does nothing else.
Value verdict_effects() {
  // check_envelope compares the whole effects value with this one, so a verdict that claims a
  // further effect, or leaves one out, is refused.
  Value effects = slice_worker::zero_effects();
  effects.as_object()["opensHoldout"] = true;
  return effects;
}

// An absent member and one of another kind both give nullopt. The value must already be known to
// be an object, which both callers test first.
std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The round as the merge sees it, and the candidate records in global order.
struct Round {
  std::vector<VerifiedSlice> slices;
  Value result;
  // The pointers own nothing: the documents they point into must outlive the Round.
  std::vector<const Value*> records;  // position = global index
  // An identity every slice shares (round merge demanded it is the same string in each).
  std::string identity(std::string_view key) const {
    // Reads the first slice only, so it needs a merged round with at least one slice, and a key
    // that the slice holds as a string.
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
  if (auto pinned = slice_worker::validate_workload(workload.document); !pinned) {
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
  if (bars->size() != slice_worker::kDatasetBarCount) {
    return tl::unexpected(check_failure(label, kCheckDatasetIdentity,
                                        "the dataset holds " + std::to_string(bars->size()) +
                                            " bars, not " +
                                            std::to_string(slice_worker::kDatasetBarCount)));
  }
  const std::string fingerprint = tce::fingerprint_market_bars(*bars);
  const std::string dataset(slice_worker::pinned::kDatasetFingerprintSha256);
  if (fingerprint != dataset) {
    return tl::unexpected(check_failure(
        label, kCheckDatasetIdentity,
        "the bars have fingerprint " + fingerprint + " but the round's dataset is " + dataset));
  }
  const slice_worker::TrainingDataset training = slice_worker::cut_training_window(*bars);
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
  // plans[c] is candidates[c] applied to the contract. The runs carry no index of their own here,
  // so reordering one vector without the other would credit results to the wrong candidate.
  std::vector<tce::Candidate> candidates;
  std::vector<tce::TilvarScriptPlan> plans;
  double fee_bps = 0.0;
};

// Rebuilds from the contract text every candidate that the slices shared out among themselves. It
// expects check_workload to have passed, since it reads the contract and the fee as the round's
// own.
tl::expected<Universe, std::string> workload_universe(const NamedDocument& workload,
                                                      const Round& round) {
  auto fail = [&](std::string detail) { return tl::unexpected(workload.label + ": " + detail); };
  auto body = qjson::string_at(workload.document, "/executionContract/body");
  if (!body) return fail(std::move(body.error()));
  auto fee = slice_worker::execution_fee_bps(workload.document);
  if (!fee) return fail(std::move(fee.error()));
  auto plan = tce::parse_tilvarscript_plan(*body);
  if (!plan) return fail("the contract does not parse: " + plan.error().render());
  // Tested before the sweep is expanded, so that a contract beyond the limits fails before
  // candidates and plans are built for it.
  if (auto within = check_contract_limits(*plan); !within) {
    return fail("the contract is beyond the tool's limits: " + within.error());
  }
  // The slices name the size of the full universe in their range, so the first one is enough. The
  // range built from it starts at 0 and covers everything, unlike a single slice's range.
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

// Runs all plans over one window. The bars say what a run can see and first_entry_bar where it may
// begin to trade; the holdout run passes all bars with entry from 800, which keeps the earlier
// bars available to the indicators. The last parameter serves the error text only.
tl::expected<std::vector<tce::BacktestMetrics>, std::string> run_range(const Universe& universe,
                                                                       tce::cpu::Bars bars,
                                                                       std::size_t first_entry_bar,
                                                                       std::string_view what) {
  auto runs = tce::cpu::run_candidate_range({.plans = universe.plans,
                                             .bars = bars,
                                             .fee_bps = universe.fee_bps,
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
  // The loop below uses one position for runs, candidates and records, so the sizes must agree
  // first. A contract that expands to 12 candidates against a round of 10 records fails here with
  // both numbers and never reads past the records.
  if (universe.candidates.size() != round.records.size()) {
    return tl::unexpected(check_failure(
        "round", check,
        "the contract's universe holds " + std::to_string(universe.candidates.size()) +
            " candidates, the round " + std::to_string(round.records.size())));
  }
  for (std::size_t c = 0; c < runs.size(); ++c) {
    const tce::Candidate& candidate = universe.candidates[c];
    // The score is part of the record, so the benchmark must be the one of the training bars; any
    // other would make honest receipts fail.
    const double score = tce::strategy_quality_score_v2_for_metrics(runs[c], benchmark);
    auto record = slice_worker::candidate_record(candidate.index, candidate.params, score, runs[c]);
    if (!record) return tl::unexpected(std::move(record.error()));
    // The whole record is compared and no tolerance is applied here, so a change to the scoring,
    // the metrics or the parameters makes rounds made before it fail this check.
    if (!(*record == *round.records[c])) {
      return tl::unexpected(
          check_failure("round", check,
                        "candidate " + std::to_string(candidate.index) +
                            " run over the training bars does not give its receipt's record"));
    }
  }
  return {};
}

// Repeats one candidate's holdout run by a second route: the others come from the batch kernel,
// this one from the reference loop, with the same plan, bars, fee and first entry bar. Only the
// best is repeated, as the promotion decision rests on its figures.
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
  // Agreement is judged on the JSON form of the metrics, so anything metrics_to_json does not
  // write is not compared.
  if (!(tce::metrics_to_json(*replay) == tce::metrics_to_json(evaluated))) {
    return tl::unexpected(check_failure("round", kCheckHoldoutReplay,
                                        "candidate " +
                                            std::to_string(universe.candidates[best].index) +
                                            "'s holdout run and its reference run do not agree"));
  }
  return {};
}

// Rank 1 is the top, and each score above the given one adds one: 3 among 5, 3, 5 and 1 has two
// above it and ranks third. The list includes the candidate's own score, which adds nothing as
// long as ranks_above is false between equals.
std::uint64_t rank_among(const std::vector<double>& scores, double score) {
  std::uint64_t rank = 1;
  for (double other : scores) {
    if (ranks_above(other, score)) ++rank;
  }
  return rank;
}

// Written from the same constants that failed_rules compares with, so the document states the
// thresholds its decision used. Changing one of them also makes earlier verdicts differ when they
// are computed again.
Value promotion_rule() {
  return qjson::Object{
      {keys::kMaxProbabilityOfOverfitting, Value::from_f64(kMaxProbabilityOfOverfitting)},
      {keys::kMinHoldoutClosedTrades, Value::unsigned_integer(kMinHoldoutClosedTrades)},
      {keys::kMinHoldoutQualityScore, Value::from_f64(kMinHoldoutQualityScore)},
  };
}

// The rules that fail, in the rule's order; a NaN fails every comparison.
qjson::Array failed_rules(const tce::BacktestMetrics& holdout, double holdout_score,
                          double probability) {
  // The limits themselves pass: 5 trades, a score of 0.0 and a probability of 0.5 fail nothing.
  // With 4 trades, a score of 0.0 and a probability of 0.75 the list is minHoldoutClosedTrades,
  // maxProbabilityOfOverfitting.
  qjson::Array failed;
  if (!(holdout.trades >= kMinHoldoutClosedTrades)) {
    failed.emplace_back(keys::kMinHoldoutClosedTrades);
  }
  if (!(holdout_score >= kMinHoldoutQualityScore)) {
    failed.emplace_back(keys::kMinHoldoutQualityScore);
  }
  if (!(probability <= kMaxProbabilityOfOverfitting)) {
    failed.emplace_back(keys::kMaxProbabilityOfOverfitting);
  }
  return failed;
}

// The hash is taken before the fingerprint and the id are added, which is why check_fingerprint
// removes exactly these two before hashing. A further member added after the hash would make every
// new verdict fail its own verification.
Value sealed(qjson::Object body) {
  std::string fingerprint = qjson::sha256_value(Value(body));
  // Derived before the fingerprint is moved into the body on the next line.
  std::string verdict_id = slice_worker::fingerprint_identifier(kVerdictIdPrefix, fingerprint);
  body.emplace(keys::kVerdictFingerprint, std::move(fingerprint));
  body.emplace(keys::kVerdictId, std::move(verdict_id));
  return body;
}

}  // namespace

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

  const tce::cpu::Bars all_bars(*bars);
  const tce::cpu::Bars training_bars = all_bars.first(slice_worker::kTrainingEndExclusive);
  auto training = run_range(*universe, training_bars, tce::cpu::kFirstEntryBar, "training");
  if (!training) return tl::unexpected(std::move(training.error()));
  if (auto same = check_training_runs(*round, *universe, *training,
                                      slice_worker::benchmark_return_pct(training_bars));
      !same) {
    return tl::unexpected(std::move(same.error()));
  }

  auto holdout = run_range(*universe, all_bars, kHoldoutStart, "holdout");
  if (!holdout) return tl::unexpected(std::move(holdout.error()));
  const Value& best_record = *round->result.find(receipt::kBestCandidate);
  const std::size_t best = best_record.find(receipt::kGlobalIndex)->as_unsigned();
  if (auto agree = check_holdout_replay(*universe, *bars, best, (*holdout)[best]); !agree) {
    return tl::unexpected(std::move(agree.error()));
  }

  const double holdout_benchmark =
      slice_worker::benchmark_return_pct(all_bars.subspan(kHoldoutStart));
  std::vector<double> holdout_scores;
  holdout_scores.reserve(holdout->size());
  qjson::Array holdout_score_values;
  slice_worker::BestSelection holdout_selection;
  std::size_t holdout_best = 0;
  for (std::size_t c = 0; c < holdout->size(); ++c) {
    const double score =
        tce::strategy_quality_score_v2_for_metrics((*holdout)[c], holdout_benchmark);
    holdout_scores.push_back(score);
    holdout_score_values.push_back(Value::from_f64(score));
    if (holdout_selection.offer(score)) holdout_best = c;
  }

  std::vector<std::vector<double>> block_sums;
  block_sums.reserve(training->size());
  for (const tce::BacktestMetrics& run : *training) {
    block_sums.push_back(block_returns(run.trade_log, kOverfittingBlockBars, kOverfittingBlocks));
  }
  auto overfitting = estimate_overfitting(block_sums);
  if (!overfitting) return tl::unexpected("round: " + overfitting.error());

  const tce::BacktestMetrics& best_holdout = (*holdout)[best];
  const double best_score = holdout_scores[best];
  qjson::Array failed = failed_rules(best_holdout, best_score, overfitting->probability);
  const bool eligible = failed.empty();
  const Value& result = round->result;
  qjson::Object body{
      {keys::kBest,
       qjson::Object{
           {keys::kGlobalIndex, *best_record.find(receipt::kGlobalIndex)},
           {keys::kHoldoutMetrics, slice_worker::metric_summary(best_holdout)},
           {keys::kHoldoutQualityScore, Value::from_f64(best_score)},
           {keys::kHoldoutRank, Value::unsigned_integer(rank_among(holdout_scores, best_score))},
           {keys::kParams, *best_record.find(receipt::kParams)},
           {keys::kTrainingMetrics, *best_record.find(receipt::kTrainingMetrics)},
           {keys::kTrainingQualityScore, *best_record.find(receipt::kQualityScore)},
       }},
      {keys::kCandidatesEvaluated, Value::unsigned_integer(holdout->size())},
      {receipt::kDatasetFingerprint, *result.find(receipt::kDatasetFingerprint)},
      {keys::kEffects, verdict_effects()},
      {keys::kFailedRules, std::move(failed)},
      {keys::kHoldout,
       qjson::Object{
           {keys::kBenchmarkReturnPct, Value::from_f64(holdout_benchmark)},
           {keys::kEndExclusive, Value::unsigned_integer(bars->size())},
           {keys::kFirstEntryBar, Value::unsigned_integer(kHoldoutStart)},
           {keys::kStartInclusive, Value::unsigned_integer(kHoldoutStart)},
       }},
      {keys::kHoldoutBestGlobalIndex,
       Value::unsigned_integer(universe->candidates[holdout_best].index)},
      {keys::kHoldoutQualityScores, std::move(holdout_score_values)},
      {keys::kOk, true},
      {keys::kOverfitting,
       qjson::Object{
           {keys::kBlockBars, Value::unsigned_integer(kOverfittingBlockBars)},
           {keys::kBlocks, Value::unsigned_integer(kOverfittingBlocks)},
           {keys::kMethod, "cscv"},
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
      {receipt::kTrainingFingerprint, Value(round->identity(receipt::kTrainingFingerprint))},
      {receipt::kWorkloadFingerprint, *result.find(receipt::kWorkloadFingerprint)},
  };
  return sealed(std::move(body));
}

tl::expected<Value, std::string> round_verdict_from_files(const VerdictFiles& files) {
  auto slices = read_round_slices(files.slice_paths);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  auto responses = read_responses(files.response_paths);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  auto workload = read_file_document(files.workload_path);
  if (!workload) return tl::unexpected(std::move(workload.error()));
  auto dataset = read_file_text(files.dataset_path);
  if (!dataset) return tl::unexpected(std::move(dataset.error()));
  VerdictInputs inputs{.dataset_label = files.dataset_path,
                       .dataset_text = std::move(*dataset),
                       .workload = {files.workload_path, std::move(*workload)},
                       .slices = std::move(*slices),
                       .responses = std::move(*responses)};
  return round_verdict(inputs);
}

// Looks at the schema alone, so a document can answer true here and still fail the envelope check.
// The object test comes first because string_member needs an object.
bool is_verdict_document(const Value& document) {
  const std::optional<std::string> schema =
      document.is_object() ? string_member(document, keys::kSchema) : std::nullopt;
  return schema && *schema == kVerdictSchema;
}

namespace {

// The state handed from check to check. It refers to the caller's verdict and inputs without
// copying them; the view is the only part that changes, and only check_envelope writes it.
struct VerdictVerification {
  const Value& verdict;
  const std::optional<VerdictReplayInputs>& inputs;
  VerdictView view;
};

using CheckResult = tl::expected<void, std::string>;

// Carries just the detail; verify_verdict adds the name of the check that failed.
tl::unexpected<std::string> found(std::string detail) { return tl::unexpected(std::move(detail)); }

// A float, or null for a number that was not finite.
std::optional<double> real_or_null(const Value* value) {
  // Keeps three cases apart: nullopt for a missing member or another kind, NaN for null, and the
  // number itself. A value of kind Unsigned is refused, even where its number would fit.
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (value->kind() != Kind::Float) return std::nullopt;
  return value->as_float();
}

// A null object gives null, so lookups inside best and overfitting need no test of their own: if
// best is missing, its index and rank come out null as well and one condition catches them all.
const Value* typed(const Value* object, std::string_view key, Kind kind) {
  const Value* value = object != nullptr ? object->find(key) : nullptr;
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

// Checks the form of the document and fills the view on the way. A failure may leave the view half
// filled, which does no harm because verify_verdict hands it out only when every check has passed.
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
  const Value* best_index = typed(best, keys::kGlobalIndex, Kind::Unsigned);
  const Value* rank = typed(best, keys::kHoldoutRank, Kind::Unsigned);
  const auto training =
      real_or_null(best != nullptr ? best->find(keys::kTrainingQualityScore) : nullptr);
  const auto holdout =
      real_or_null(best != nullptr ? best->find(keys::kHoldoutQualityScore) : nullptr);
  const auto probability =
      real_or_null(overfitting != nullptr ? overfitting->find(keys::kProbability) : nullptr);
  const Value* overfit_splits = typed(overfitting, keys::kOverfitSplits, Kind::Unsigned);
  const Value* splits = typed(overfitting, keys::kSplits, Kind::Unsigned);
  // No pointer above may be dereferenced before this test. The checks that follow rely on it too
  // when they read the fingerprint without looking for null.
  if (best_index == nullptr || rank == nullptr || !training || !holdout || !probability ||
      overfit_splits == nullptr || splits == nullptr || scores == nullptr || failed == nullptr ||
      eligible == nullptr || round_id == nullptr || result_id == nullptr || verdict_id == nullptr ||
      fingerprint == nullptr) {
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
  // Lets readers of the view index holdout_scores by best_global_index. With 10 scores the last
  // index accepted is 9, and an empty list refuses every index.
  if (best_index->as_unsigned() >= view.holdout_scores.size()) {
    return found("the best candidate has no holdout score");
  }
  view.round_id = round_id->as_string();
  view.result_id = result_id->as_string();
  view.verdict_id = verdict_id->as_string();
  view.best_global_index = best_index->as_unsigned();
  view.best_training_score = *training;
  view.best_holdout_score = *holdout;
  view.holdout_rank = rank->as_unsigned();
  view.probability = *probability;
  view.overfit_splits = overfit_splits->as_unsigned();
  view.splits = splits->as_unsigned();
  view.promotion_eligible = eligible->as_bool();
  return {};
}

// Repeats the hash that sealed took, over the same members.
CheckResult check_fingerprint(VerdictVerification& v) {
  const std::string fingerprint = slice_worker::content_address_without(
      v.verdict.as_object(), {keys::kVerdictFingerprint, keys::kVerdictId});
  const std::string declared(v.verdict.find(keys::kVerdictFingerprint)->as_string());
  if (declared == fingerprint) return {};
  return found("verdictFingerprintSha256 is " + declared + " but the verdict hashes to " +
               fingerprint);
}

// Works from the declared fingerprint, which the check before it has matched to the content. By
// itself it would show only that the two members agree with each other.
CheckResult check_id(VerdictVerification& v) {
  const std::string expected = slice_worker::fingerprint_identifier(
      kVerdictIdPrefix, v.verdict.find(keys::kVerdictFingerprint)->as_string());
  if (v.view.verdict_id == expected) return {};
  return found("verdictId is " + std::string(v.view.verdict_id) + " but the fingerprint gives " +
               expected);
}

CheckResult check_replay(VerdictVerification& v) {
  auto recomputed = round_verdict_from_files(*v.inputs);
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

// The order matters: the envelope proves the members that the next two read, the fingerprint is
// matched before the id is derived from it, and the replay, which runs every candidate again,
// comes last.
constexpr VerdictCheck kVerdictChecks[] = {
    {kCheckVerdictEnvelope, check_envelope},
    {kCheckVerdictFingerprint, check_fingerprint},
    {kCheckVerdictId, check_id},
    {kCheckVerdictReplay, check_replay, true},
};

}  // namespace

tl::expected<VerifiedVerdict, CheckFailure> verify_verdict(
    const Value& verdict, const std::optional<VerdictReplayInputs>& inputs) {
  VerdictVerification verification{verdict, inputs, {}};
  VerifiedVerdict verified;
  for (const VerdictCheck& check : kVerdictChecks) {
    // A skipped check is not added to the list of names, so the caller can tell from it whether
    // the verdict was recomputed or only read.
    if (check.replay_only && !inputs) continue;
    if (auto passed = check.run(verification); !passed) {
      return tl::unexpected(CheckFailure{check.name, std::move(passed.error())});
    }
    verified.checks.emplace_back(check.name);
  }
  // The views point into the caller's document and not into the local state, so they survive this
  // move, but they are valid only as long as that document lives unchanged.
  verified.view = std::move(verification.view);
  return verified;
}

}  // namespace tilvar_cli
