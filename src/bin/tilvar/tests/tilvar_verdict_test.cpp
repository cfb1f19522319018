// The round's verdict on the pinned round: the golden document and its pinned
// fingerprint, the inputs that must be the round's own (one tampered input per
// check), and the verification of a verdict on its own and by recomputation.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "io/document_files.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/verdict.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/slice/dataset.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// The verdict of the pinned round. It changes only when the engine's results,
// the pinned inputs or the verdict's layout change.
constexpr std::string_view kPinnedVerdictFingerprint =
    "17c2d58a4aeb9fafa64709f4e719956fb68aca0a1bacc2d0e5cdea20b33c5c94";

// The fixtures are passed to the tool by path and also read by the tests themselves, so an edited
// input starts from the same file as the round it should no longer match.
const std::string kDatasetPath = (kSourceDir / "fixtures" / "market_bars.json").string();
const std::string kWorkloadPath = (kSourceDir / "fixtures" / "workload.json").string();
// This is the copy in the source tree, so rewriting the golden document changes the source file
// directly.
const std::string kGoldenPath =
    (kSourceDir / "src" / "bin" / "tilvar" / "tests" / "golden" / "round_verdict.json").string();

// On unparsable text the failure names the file and a null is returned. Callers that go on to look
// up members need the read to have worked.
Value read_json_file(const std::string& path) {
  auto value = qjson::read(read_text(path));
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : Value();
}

// Recomputes verdictFingerprintSha256 and verdictId after the verdict was
// edited, as a forger would.
void reseal_verdict(qjson::Object& verdict) {
  // Both members must go before hashing, because the fingerprint covers the verdict without them.
  // The id is then the prefix and the first 20 hex digits in upper case: the pinned fingerprint
  // gives TGRV-17C2D58A4AEB9FAFA647.
  verdict.erase("verdictFingerprintSha256");
  verdict.erase("verdictId");
  const std::string fingerprint = qjson::sha256_value(Value(verdict));
  verdict["verdictFingerprintSha256"] = fingerprint;
  verdict["verdictId"] =
      "TGRV-" + tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, 20));
}

// The pinned round's responses, written once per test into a scratch directory.
class VerdictTest : public ::testing::Test {
 protected:
  // The worker's texts are cached for the whole program, so only the files are written again for
  // each test. Entry i of the list is the response to slice i.
  void SetUp() override { responses_ = write_pinned_responses(dir_); }

  static ProcessOutcome run_verdict(const std::string& dataset, const std::string& workload,
                                    const std::vector<std::string>& responses) {
    std::vector<std::string> arguments = {"round", "verdict",    "--dataset",
                                          dataset, "--workload", workload};
    arguments.insert(arguments.end(), responses.begin(), responses.end());
    for (int index = 0; index < 3; ++index) {
      arguments.insert(arguments.end(), {"--slice", slice_path(index)});
    }
    return run_tilvar(arguments);
  }

  // Belongs to one test's fixture object and is removed with it, so files that tests write under
  // the same name, such as other-round.json, never meet.
  ScratchDir dir_;
  std::vector<std::string> responses_;
};

namespace tce = tilvarscript_cuda_engine;

// The pinned round's universe over a market whose holdout is made to trade: the
// pinned training bars, so that the round result, its best candidate and every
// identity stay the pinned round's, followed by 200 bars of a wave on which the
// EMA crossings come round again and again.
struct EligibleRound {
  std::vector<tce::Candidate> candidates;
  std::vector<tce::TilvarScriptPlan> plans;
  std::vector<tce::Bar> bars;
  double fee_bps = 0.0;
  Value result;
  CheckedRound checked() const {
    return CheckedRound{
        .candidates = candidates,
        .plans = plans,
        .bars = bars,
        .fee_bps = fee_bps,
        .result = &result,
        .training_fingerprint = tilvar::cut_training_window(bars).training_fingerprint};
  }
};

constexpr double kWavePeriod = 40.0;
constexpr double kWaveAmplitude = 0.05;
constexpr double kWaveNoise = 0.01;

std::vector<tce::Bar> wave_holdout(const tce::Bar& last, std::size_t count) {
  std::vector<tce::Bar> bars;
  double previous = last.close;
  for (std::size_t i = 1; i <= count; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / kWavePeriod;
    const double close = last.close * (1.0 + kWaveAmplitude * std::sin(phase) +
                                       (i % 2 == 1 ? kWaveNoise : -kWaveNoise));
    tce::Bar bar;
    bar.open = previous;
    bar.close = close;
    bar.high = std::max(previous, close) * 1.001;
    bar.low = std::min(previous, close) * 0.999;
    bar.volume = 1500.0;
    bars.push_back(bar);
    previous = close;
  }
  return bars;
}

EligibleRound eligible_round(const std::vector<std::string>& response_paths) {
  EligibleRound round;
  const Value workload = read_json_file(kWorkloadPath);
  auto body = qjson::string_at(workload, "/executionContract/body");
  auto fee = tilvar::execution_fee_bps(workload);
  EXPECT_TRUE(body && fee);
  auto plan = tce::parse_tilvarscript_plan(body ? *body : std::string());
  EXPECT_TRUE(plan.has_value());
  auto candidates = tce::build_param_sweep_candidate_range(*plan, 100, 0, 100);
  EXPECT_TRUE(candidates.has_value());
  round.candidates = *candidates;
  for (const tce::Candidate& candidate : round.candidates) {
    round.plans.push_back(tce::apply_sweep_params_to_plan(*plan, candidate.params));
  }
  round.fee_bps = fee ? *fee : 0.0;
  auto bars = tce::bars_from_json(read_text(kDatasetPath));
  EXPECT_TRUE(bars.has_value());
  round.bars.assign(bars->begin(), bars->begin() + 800);
  const std::vector<tce::Bar> holdout = wave_holdout(round.bars.back(), 200);
  round.bars.insert(round.bars.end(), holdout.begin(), holdout.end());
  auto responses = read_responses(response_paths);
  EXPECT_TRUE(responses.has_value());
  auto slices = read_round_slices({slice_path(0), slice_path(1), slice_path(2)});
  EXPECT_TRUE(slices.has_value());
  auto result = merge_round(*responses, *slices);
  EXPECT_TRUE(result.has_value());
  round.result = *result;
  return round;
}

// Compares the verdict byte for byte with the golden document, then checks the fingerprint against
// a constant in this file. An intended change of the verdict therefore needs both updated.
TEST_F(VerdictTest, PinnedRoundGivesTheGoldenVerdict) {
  const ProcessOutcome outcome = run_verdict(kDatasetPath, kWorkloadPath, responses_);
  const Value verdict = answer_of(outcome);
  // TILVAR_WRITE_GOLDEN=1 rewrites the document instead of comparing with it;
  // the fingerprint below stays pinned either way.
  if (const char* write = std::getenv("TILVAR_WRITE_GOLDEN"); write != nullptr && *write == '1') {
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // the new text in full.
    std::ofstream(kGoldenPath, std::ios::binary) << outcome.out;
  }
  EXPECT_EQ(read_text(kGoldenPath), outcome.out);
  EXPECT_EQ(*verdict.find("verdictFingerprintSha256"), Value(kPinnedVerdictFingerprint));

  // The order of the response files does not matter.
  EXPECT_EQ(
      run_verdict(kDatasetPath, kWorkloadPath, {responses_[2], responses_[0], responses_[1]}).out,
      outcome.out);
}

TEST_F(VerdictTest, EachInputThatIsNotTheRoundsFailsItsCheck) {
  const Value bars = read_json_file(kDatasetPath);
  auto write_bars = [&](const std::string& name, const std::function<void(qjson::Array&)>& edit) {
    Value edited = bars;
    edit(edited.as_array());
    return dir_.write(name, qjson::canonical_json::write(edited));
  };
  auto bump_close = [](qjson::Array& list, std::size_t index) {
    Value& close = list[index].as_object().at("close");
    close = Value::from_f64(close.as_float() + 0.01);
  };
  const std::string changed_bar =
      write_bars("changed-bar.json", [&](qjson::Array& list) { bump_close(list, 900); });
  const std::string cut_bars = write_bars("cut.json", [](qjson::Array& list) { list.resize(900); });
  const std::string changed_training_bar =
      write_bars("changed-training-bar.json", [&](qjson::Array& list) { bump_close(list, 10); });

  Value workload = read_json_file(kWorkloadPath);
  workload.as_object().at("executionContract").as_object()["feeBps"] = Value::unsigned_integer(20);
  const std::string other_fee =
      dir_.write("other-fee.json", qjson::canonical_json::write(workload));

  auto edited_response = [&](int index, const std::string& name,
                             const std::function<void(Value&)>& edit) {
    Value response = pinned_response(index);
    edit(response);
    reseal(response);
    return dir_.write(name, qjson::canonical_json::write(response));
  };
  const std::string other_round = edited_response(2, "other-round.json", [](Value& r) {
    receipt_of(r).as_object()["roundId"] = "TGSR-0123456789ABCDEF0123";
  });

  // A round forged to name the dataset with a changed training bar: the
  // dataset then matches, its training window does not.
  auto changed_bars = tilvarscript_cuda_engine::bars_from_json(read_text(changed_training_bar));
  ASSERT_TRUE(changed_bars.has_value());
  const std::string forged_dataset =
      tilvarscript_cuda_engine::fingerprint_market_bars(*changed_bars);
  std::vector<std::string> forged_round;
  for (int index = 0; index < 3; ++index) {
    forged_round.push_back(edited_response(
        index, "forged-dataset-" + std::to_string(index) + ".json",
        [&](Value& r) { receipt_of(r).as_object()["datasetFingerprintSha256"] = forged_dataset; }));
  }

  // A candidate record forged with its address and the receipt recomputed: only
  // running the candidate again shows it.
  const std::string forged_record = edited_response(0, "forged-record.json", [](Value& r) {
    qjson::Array& candidates = receipt_of(r).as_object().at("candidates").as_array();
    Value& record = candidates[1];
    Value& equity = record.as_object().at("trainingMetrics").as_object().at("equityFinal");
    equity = Value::from_f64(equity.as_float() + 1.0);
    qjson::Object addressed = record.as_object();
    addressed.erase("candidateFingerprintSha256");
    record.as_object()["candidateFingerprintSha256"] = qjson::sha256_value(Value(addressed));
  });

  const struct {
    const char* name;
    std::string dataset;
    std::string workload;
    std::vector<std::string> responses;
    std::string message_start;
  } cases[] = {
      {"another round's response",
       kDatasetPath,
       kWorkloadPath,
       {responses_[0], responses_[1], other_round},
       other_round + ": check slice-identity failed: slice 2 ("},
      {"a workload with another fee", kDatasetPath, other_fee, responses_,
       other_fee + ": check workload-identity failed: "},
      {"a dataset with one bar changed", changed_bar, kWorkloadPath, responses_,
       changed_bar + ": check dataset-identity failed: the bars have fingerprint "},
      {"a dataset cut to 900 bars", cut_bars, kWorkloadPath, responses_,
       cut_bars + ": check dataset-identity failed: the dataset holds 900 bars, not 1000"},
      {"a round that names a dataset with other training bars", changed_training_bar, kWorkloadPath,
       forged_round, forged_round[0] + ": check slice-identity failed: slice 0 ("},
      {"a forged candidate record",
       kDatasetPath,
       kWorkloadPath,
       {forged_record, responses_[1], responses_[2]},
       forged_record + ": check slice-recomputation failed: slice 0 (" + slice_path(0) +
           "): candidate 1: trainingMetrics/equityFinal is "},
  };
  for (const auto& c : cases) {
    // failure_of demands exit status 1, nothing on stdout and the error document.
    const std::string message = failure_of(run_verdict(c.dataset, c.workload, c.responses));
    EXPECT_TRUE(message.starts_with(c.message_start))
        << c.name << ": " << c.message_start << "\n -> " << message;
  }
}

TEST_F(VerdictTest, VerificationChecksTheSealAndRecomputes) {
  const Value golden = read_json_file(kGoldenPath);
  auto passed = verify_verdict(golden, nullptr);
  ASSERT_TRUE(passed.has_value()) << passed.error().text();
  const std::vector<std::string> checks = {
      "verdict-envelope", "verdict-fingerprint", "verdict-id",          "verdict-identity",
      "verdict-scores",   "verdict-rank",        "verdict-overfitting", "verdict-decision"};
  EXPECT_EQ(passed->checks, checks);
  // The view names what the report draws.
  EXPECT_EQ(passed->view.best_global_index, 64u);
  EXPECT_EQ(passed->view.holdout_scores, std::vector<double>(100, -10000.0));
  EXPECT_EQ(passed->view.failed_rules,
            (std::vector<std::string_view>{"minHoldoutClosedTrades", "minHoldoutQualityScore"}));
  std::vector<std::string> replay = {"verify", "--dataset", kDatasetPath, "--workload",
                                     kWorkloadPath};
  replay.insert(replay.end(), responses_.begin(), responses_.end());
  for (int index = 0; index < 3; ++index)
    replay.insert(replay.end(), {"--slice", slice_path(index)});
  const Value replayed = answer_of(run_tilvar(replay, read_text(kGoldenPath)));
  qjson::Array replay_checks(checks.begin(), checks.end());
  replay_checks.emplace_back("verdict-replay");
  EXPECT_EQ(*replayed.find("checks"), Value(replay_checks));

  auto edited = [&](const std::function<void(qjson::Object&)>& edit) {
    Value copy = golden;
    edit(copy.as_object());
    return copy;
  };
  const Value promoted = edited([](qjson::Object& v) { v["promotionEligible"] = true; });
  const Value wrong_id =
      edited([](qjson::Object& v) { v["verdictId"] = "TGRV-00000000000000000000"; });
  const Value no_holdout = edited([](qjson::Object& v) {
    v["effects"] = tilvar::zero_effects();
    reseal_verdict(v);
  });

  const Value scores_as_text = edited([](qjson::Object& v) {
    v["holdoutQualityScores"] = qjson::Array{"-10000.0"};
    reseal_verdict(v);
  });
  const struct {
    const Value* verdict;
    const char* check;
  } tampered[] = {
      {&promoted, "verdict-fingerprint"},
      {&wrong_id, "verdict-id"},
      {&no_holdout, "verdict-envelope"},
      {&scores_as_text, "verdict-envelope"},
  };
  for (const auto& t : tampered) {
    auto result = verify_verdict(*t.verdict, nullptr);
    ASSERT_FALSE(result.has_value()) << t.check;
    EXPECT_EQ(result.error().check, t.check) << result.error().text();
  }
  // A response is not a verdict, whatever the options.
  EXPECT_TRUE(failure_of(run_tilvar(replay, pinned_response_text(0)))
                  .starts_with("check verdict-envelope failed: the input is not a verdict"));
}

TEST_F(VerdictTest, TheReportsPanelPlotsEveryCandidateAndTheDecision) {
  const std::string out = dir_.file("round.svg");
  std::vector<std::string> arguments = {"report", "--verdict", kGoldenPath, "--out", out};
  arguments.insert(arguments.end(), responses_.begin(), responses_.end());
  const Value summary = answer_of(run_tilvar(arguments));
  EXPECT_EQ(*summary.find("verdictId"), *read_json_file(kGoldenPath).find("verdictId"));
  // Computed again from its dataset and workload, it is the same verdict and the
  // same picture.
  const std::string drawn_once = read_text(out);
  std::vector<std::string> replayed = {"report",      "--verdict",  kGoldenPath,
                                       "--dataset",   kDatasetPath, "--workload",
                                       kWorkloadPath, "--out",      out};
  replayed.insert(replayed.end(), responses_.begin(), responses_.end());
  for (int index = 0; index < 3; ++index) {
    replayed.insert(replayed.end(), {"--slice", slice_path(index)});
  }
  EXPECT_EQ(answer_of(run_tilvar(replayed)), summary);
  EXPECT_EQ(read_text(out), drawn_once);
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));
  const std::string svg = read_text(out);
  const std::size_t panel = svg.find("<g id=\"verdict-panel\">");
  ASSERT_NE(panel, std::string::npos);
  const std::string drawn = svg.substr(panel, svg.find("</g>", panel) - panel);
  // One mark per candidate and the best's ring; every holdout score is the
  // no-trade score, so every mark is hollow, in the no-trade band.
  std::size_t marks = 0;
  for (std::size_t at = drawn.find("<circle"); at != std::string::npos;
       at = drawn.find("<circle", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 101u);
  EXPECT_EQ(drawn.find("fill=\"#"), std::string::npos);
  EXPECT_NE(drawn.find("id=\"verdict-best\""), std::string::npos);
  EXPECT_NE(drawn.find(">Not eligible for promotion</text>"), std::string::npos);
  EXPECT_NE(drawn.find(">Fails minHoldoutClosedTrades, minHoldoutQualityScore</text>"),
            std::string::npos);
  EXPECT_NE(drawn.find(">Probability of overfitting 0.0085 (110 of 12,870 splits)</text>"),
            std::string::npos);
  EXPECT_NE(drawn.find(">Best #64: training 53.85, holdout no trades, holdout rank 1</text>"),
            std::string::npos);
  // The picture grew by the panel; without --verdict there is none.
  const std::string plain = dir_.file("plain.svg");
  std::vector<std::string> without = {"report", "--out", plain};
  without.insert(without.end(), responses_.begin(), responses_.end());
  answer_of(run_tilvar(without));
  EXPECT_EQ(read_text(plain).find("verdict-panel"), std::string::npos);

  // A verdict that does not verify, or belongs to another round, draws nothing.
  Value other = read_json_file(kGoldenPath);
  other.as_object()["roundId"] = "TGSR-0123456789ABCDEF0123";
  const std::string unsealed = dir_.write("unsealed.json", qjson::canonical_json::write(other));
  qjson::Object body = other.as_object();
  reseal_verdict(body);
  const std::string other_round =
      dir_.write("other-round.json", qjson::canonical_json::write(Value(body)));
  const struct {
    std::string verdict;
    std::string message_start;
  } refused[] = {
      {unsealed, unsealed + ": check verdict-fingerprint failed: "},
      {other_round, other_round + ": check verdict-identity failed: roundId is "
                                  "TGSR-0123456789ABCDEF0123 but the pinned round's is "},
  };
  for (const auto& r : refused) {
    std::vector<std::string> line = {"report", "--verdict", r.verdict, "--out", dir_.file("x.svg")};
    line.insert(line.end(), responses_.begin(), responses_.end());
    const std::string message = failure_of(run_tilvar(line));
    EXPECT_TRUE(message.starts_with(r.message_start)) << r.message_start << "\n -> " << message;
  }
}

// The whole verdict of a round whose best trades on the holdout: it passes every
// rule, and every check of a verdict read on its own; edited to sit exactly on a
// threshold it still holds together, one step past it the decision must change.
TEST_F(VerdictTest, AnEligibleVerdictEndToEnd) {
  const EligibleRound round = eligible_round(responses_);
  auto runs = run_checked_round(round.checked());
  ASSERT_TRUE(runs.has_value()) << runs.error();
  auto computed = checked_round_verdict(round.checked(), *runs);
  ASSERT_TRUE(computed.has_value()) << computed.error();
  const Value& verdict = *computed;
  EXPECT_EQ(*verdict.find("promotionEligible"), Value(true));
  EXPECT_EQ(*verdict.find("failedRules"), Value(qjson::Array{}));
  const Value& best = *verdict.find("best");
  EXPECT_EQ(*best.find("globalIndex"), Value::unsigned_integer(64));
  // The best closes exactly the rule's minimum of trades on the holdout.
  EXPECT_EQ(*qjson::value_at(best, "/holdoutMetrics/closedTrades"),
            Value::unsigned_integer(kMinHoldoutClosedTrades));
  EXPECT_EQ(*best.find("holdoutQualityScore"), Value::from_f64(15.24));
  // 13 candidates score strictly higher on the holdout; candidate 28 highest.
  const qjson::Array& scores = verdict.find("holdoutQualityScores")->as_array();
  ASSERT_EQ(scores.size(), 100u);
  std::uint64_t higher = 0;
  for (const Value& score : scores) higher += score.as_float() > 15.24 ? 1 : 0;
  EXPECT_EQ(higher, 13u);
  EXPECT_EQ(*best.find("holdoutRank"), Value::unsigned_integer(14));
  EXPECT_EQ(*verdict.find("holdoutBestGlobalIndex"), Value::unsigned_integer(28));
  EXPECT_EQ(scores[28], Value::from_f64(20.036));

  auto passed = verify_verdict(verdict, nullptr);
  ASSERT_TRUE(passed.has_value()) << passed.error().text();
  EXPECT_EQ(passed->checks.size(), 8u);
  EXPECT_TRUE(passed->view.promotion_eligible);

  // The report draws it as eligible for the pinned responses, whose round result
  // it names; computed again from the pinned dataset, whose holdout is another,
  // it is refused and nothing is drawn.
  const std::string eligible = dir_.write("eligible.json", qjson::canonical_json::write(verdict));
  const std::string out = dir_.file("eligible.svg");
  std::vector<std::string> report = {"report", "--verdict", eligible, "--out", out};
  report.insert(report.end(), responses_.begin(), responses_.end());
  answer_of(run_tilvar(report));
  EXPECT_NE(read_text(out).find(">Eligible for promotion</text>"), std::string::npos);
  const std::string replayed_out = dir_.file("replayed.svg");
  std::vector<std::string> replayed = {"report",      "--verdict",  eligible,
                                       "--dataset",   kDatasetPath, "--workload",
                                       kWorkloadPath, "--out",      replayed_out};
  replayed.insert(replayed.end(), responses_.begin(), responses_.end());
  for (int index = 0; index < 3; ++index) {
    replayed.insert(replayed.end(), {"--slice", slice_path(index)});
  }
  EXPECT_TRUE(failure_of(run_tilvar(replayed))
                  .starts_with(eligible +
                               ": check verdict-replay failed: computing the verdict again gives "
                               "one that differs in best, failedRules, holdout, "))
      << eligible;
  EXPECT_FALSE(std::filesystem::exists(replayed_out));

  // Each rule at its threshold and one step past it, through the checks: the
  // verdict holds together only when its decision is the rule's.
  const double half = 0.5;
  const double past_half = 6436.0 / 12870.0;
  ASSERT_EQ(6435.0 / 12870.0, kMaxProbabilityOfOverfitting);
  const double below_zero = std::nextafter(kMinHoldoutQualityScore, -1.0);
  const auto with_score = [&](double score) {
    return [score, &scores](qjson::Object& v) {
      qjson::Object& best_member = v.at("best").as_object();
      best_member["holdoutQualityScore"] = Value::from_f64(score);
      v.at("holdoutQualityScores").as_array()[64] = Value::from_f64(score);
      // Every other score is a number, above a NaN.
      std::uint64_t rank = 1;
      for (std::size_t c = 0; c < scores.size(); ++c) {
        rank += c != 64 && (std::isnan(score) || scores[c].as_float() > score) ? 1 : 0;
      }
      best_member["holdoutRank"] = Value::unsigned_integer(rank);
    };
  };
  const auto with_probability = [](std::uint64_t overfit, double probability) {
    return [=](qjson::Object& v) {
      qjson::Object& overfitting = v.at("overfitting").as_object();
      overfitting["overfitSplits"] = Value::unsigned_integer(overfit);
      overfitting["probability"] = Value::from_f64(probability);
    };
  };
  const auto with_trades = [](std::uint64_t trades) {
    return [=](qjson::Object& v) {
      v.at("best").as_object().at("holdoutMetrics").as_object()["closedTrades"] =
          Value::unsigned_integer(trades);
    };
  };
  const auto failing = [](std::vector<const char*> rules) {
    return [=](qjson::Object& v) {
      qjson::Array names;
      for (const char* rule : rules) names.emplace_back(rule);
      v["failedRules"] = std::move(names);
      v["promotionEligible"] = false;
    };
  };
  using Edit = std::function<void(qjson::Object&)>;
  const struct {
    const char* name;
    std::vector<Edit> edits;
    const char* check;  // nullptr: it holds together
  } cases[] = {
      {"probability at the maximum", {with_probability(6435, half)}, nullptr},
      {"probability one split past it", {with_probability(6436, past_half)}, "verdict-decision"},
      {"probability past it, decided so",
       {with_probability(6436, past_half), failing({"maxProbabilityOfOverfitting"})},
       nullptr},
      {"a null probability", {with_probability(110, std::nan(""))}, "verdict-overfitting"},
      {"one trade short", {with_trades(kMinHoldoutClosedTrades - 1)}, "verdict-decision"},
      {"one trade short, decided so",
       {with_trades(kMinHoldoutClosedTrades - 1), failing({"minHoldoutClosedTrades"})},
       nullptr},
      {"score at the minimum", {with_score(kMinHoldoutQualityScore)}, nullptr},
      {"score one step below", {with_score(below_zero)}, "verdict-decision"},
      {"score one step below, decided so",
       {with_score(below_zero), failing({"minHoldoutQualityScore"})},
       nullptr},
      {"a null score, decided so",
       {with_score(std::nan("")), failing({"minHoldoutQualityScore"})},
       nullptr},
      {"all three past, in another order",
       {with_trades(0), with_score(below_zero), with_probability(12870, 1.0),
        failing(
            {"minHoldoutQualityScore", "minHoldoutClosedTrades", "maxProbabilityOfOverfitting"})},
       "verdict-decision"},
  };
  for (const auto& c : cases) {
    qjson::Object edited = verdict.as_object();
    for (const Edit& edit : c.edits) edit(edited);
    reseal_verdict(edited);
    auto result = verify_verdict(Value(edited), nullptr);
    if (c.check == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().check, c.check) << c.name << ": " << result.error().text();
    }
  }
}

// Verdicts whose own numbers contradict them, edited from the pinned round's and
// resealed as a forger would: `verify` and `report --verdict` refuse each with
// the check it fails, print nothing on stdout and write no picture.
TEST_F(VerdictTest, ForgedVerdictsAreRefusedByVerifyAndReport) {
  const Value golden = read_json_file(kGoldenPath);
  using Edit = std::function<void(qjson::Object&)>;
  const auto best = [](qjson::Object& v) -> qjson::Object& { return v.at("best").as_object(); };
  const auto overfitting = [](qjson::Object& v) -> qjson::Object& {
    return v.at("overfitting").as_object();
  };
  const struct {
    const char* name;
    Edit edit;
    const char* check;
    std::string detail;        // the start of what the check says
    bool report_only = false;  // needs the responses to be seen
  } cases[] = {
      {"eligible on no holdout trade",
       [](qjson::Object& v) {
         v["promotionEligible"] = true;
         v["failedRules"] = qjson::Array{};
       },
       "verdict-decision",
       "failedRules is [] but the rule gives [\"minHoldoutClosedTrades\","
       "\"minHoldoutQualityScore\"] for 0 closed holdout trades, a holdout score of -10000.0 and "
       "a probability of overfitting of 0.008547008547008548"},
      {"eligible with the failed rules kept",
       [](qjson::Object& v) { v["promotionEligible"] = true; }, "verdict-decision",
       "promotionEligible is true but failedRules is [\"minHoldoutClosedTrades\","
       "\"minHoldoutQualityScore\"]"},
      {"the failed rules in another order",
       [](qjson::Object& v) {
         v["failedRules"] = qjson::Array{"minHoldoutQualityScore", "minHoldoutClosedTrades"};
       },
       "verdict-decision", "failedRules is [\"minHoldoutQualityScore\""},
      {"a rule that asks for no trade",
       [](qjson::Object& v) {
         v.at("rule").as_object()["minHoldoutClosedTrades"] = Value::unsigned_integer(0);
         v["failedRules"] = qjson::Array{"minHoldoutQualityScore"};
       },
       "verdict-decision",
       "rule is {\"maxProbabilityOfOverfitting\":0.5,\"minHoldoutClosedTrades\":0,"},
      {"another round result",
       [](qjson::Object& v) {
         v["resultId"] = "TGRR-0123456789ABCDEF0123";
         v["resultFingerprintSha256"] = std::string(64, 'a');
       },
       "verdict-result",
       "the verdict is of round result TGRR-0123456789ABCDEF0123 but the responses merge to "
       "TGRR-3F0ADDE050A45D8633C4",
       true},
      {"101 holdout scores for 100 candidates",
       [](qjson::Object& v) {
         v.at("holdoutQualityScores").as_array().push_back(Value::from_f64(-10000.0));
       },
       "verdict-scores", "holdoutQualityScores holds 101 scores for the universe's 100 candidates"},
      {"101 candidates evaluated",
       [](qjson::Object& v) { v["candidatesEvaluated"] = Value::unsigned_integer(101); },
       "verdict-scores", "candidatesEvaluated is 101 but the round's universe holds 100"},
      {"a best outside the universe",
       [&](qjson::Object& v) { best(v)["globalIndex"] = Value::unsigned_integer(100); },
       "verdict-scores", "best.globalIndex is 100, outside the universe of 100 candidates"},
      {"a best holdout score that is not its own",
       [&](qjson::Object& v) { best(v)["holdoutQualityScore"] = Value::from_f64(5.0); },
       "verdict-scores",
       "best.holdoutQualityScore is 5.0 but holdoutQualityScores[64] is -10000.0"},
      {"holdout rank 0",
       [&](qjson::Object& v) { best(v)["holdoutRank"] = Value::unsigned_integer(0); },
       "verdict-rank", "best.holdoutRank is 0, outside 1 to 100"},
      {"holdout rank 2 where all tie",
       [&](qjson::Object& v) { best(v)["holdoutRank"] = Value::unsigned_integer(2); },
       "verdict-rank",
       "best.holdoutRank is 2 but its holdout score -10000.0 ranks 1 among the verdict's holdout "
       "scores"},
      {"a holdout best other than the first of equals",
       [](qjson::Object& v) { v["holdoutBestGlobalIndex"] = Value::unsigned_integer(64); },
       "verdict-rank",
       "holdoutBestGlobalIndex is 64 but the worker's rule over the holdout scores picks 0"},
      {"probability -5",
       [&](qjson::Object& v) { overfitting(v)["probability"] = Value::from_f64(-5.0); },
       "verdict-overfitting", "overfitting.probability is -5.0, outside [0, 1]"},
      {"a probability that is not the share of splits",
       [&](qjson::Object& v) { overfitting(v)["probability"] = Value::from_f64(0.25); },
       "verdict-overfitting",
       "overfitting.probability is 0.25 but overfitSplits / splits is 110 / 12870 = "
       "0.008547008547008548"},
      {"more overfit splits than splits",
       [&](qjson::Object& v) { overfitting(v)["overfitSplits"] = Value::unsigned_integer(12871); },
       "verdict-overfitting", "overfitting.overfitSplits is 12871, more than its 12870 splits"},
      {"another count of blocks",
       [&](qjson::Object& v) { overfitting(v)["blocks"] = Value::unsigned_integer(8); },
       "verdict-overfitting", "overfitting is not the tool's cross-validation"},
      {"a foreign roundId", [](qjson::Object& v) { v["roundId"] = "TGSR-0123456789ABCDEF0123"; },
       "verdict-identity",
       "roundId is TGSR-0123456789ABCDEF0123 but the pinned round's is TGSR-620DE9A068622E0EC125"},
      {"a foreign training window",
       [](qjson::Object& v) { v["trainingFingerprintSha256"] = std::string(64, '0'); },
       "verdict-identity", "trainingFingerprintSha256 is 0000"},
      {"a foreign dataset",
       [](qjson::Object& v) { v["datasetFingerprintSha256"] = std::string(64, '0'); },
       "verdict-identity", "datasetFingerprintSha256 is 0000"},
  };
  int n = 0;
  for (const auto& c : cases) {
    qjson::Object edited = golden.as_object();
    c.edit(edited);
    reseal_verdict(edited);
    const std::string text = qjson::canonical_json::write(Value(edited));
    const std::string file = dir_.write("forged-" + std::to_string(n) + ".json", text);
    const std::string message_start = "check " + std::string(c.check) + " failed: " + c.detail;
    if (!c.report_only) {
      const std::string message = failure_of(run_tilvar({"verify"}, text));
      EXPECT_TRUE(message.starts_with(message_start))
          << c.name << ": " << message_start << "\n -> " << message;
    }
    const std::string out = dir_.file("forged-" + std::to_string(n) + ".svg");
    std::vector<std::string> line = {"report", "--verdict", file, "--out", out};
    line.insert(line.end(), responses_.begin(), responses_.end());
    const std::string message = failure_of(run_tilvar(line));
    EXPECT_TRUE(message.starts_with(file + ": " + message_start))
        << c.name << ": " << message_start << "\n -> " << message;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    ++n;
  }
}

}  // namespace
}  // namespace tilvar::testing
