// The round's verdict on the pinned round: the golden document and its pinned
// fingerprint, the inputs that must be the round's own (one tampered input per
// check), and the verification of a verdict on its own and by recomputation.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "round_verdict.h"
#include "slice_worker/failure_document.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar_cli::testing {
namespace {

using qjson::Value;

// The verdict of the pinned round. It changes only when the engine's results,
// the pinned inputs or the verdict's layout change.
constexpr std::string_view kPinnedVerdictFingerprint =
    "17c2d58a4aeb9fafa64709f4e719956fb68aca0a1bacc2d0e5cdea20b33c5c94";

const std::string kDatasetPath = (kSourceDir / "fixtures" / "market_bars.json").string();
const std::string kWorkloadPath = (kSourceDir / "fixtures" / "workload.json").string();
const std::string kGoldenPath =
    (kSourceDir / "src" / "bin" / "tilvar" / "tests" / "golden" / "round_verdict.json").string();

Value read_json_file(const std::string& path) {
  auto value = qjson::read(read_text(path));
  EXPECT_TRUE(value.has_value()) << path;
  return value ? *value : Value();
}

// Recomputes verdictFingerprintSha256 and verdictId after the verdict was
// edited, as a forger would.
void reseal_verdict(qjson::Object& verdict) {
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

  ScratchDir dir_;
  std::vector<std::string> responses_;
};

TEST_F(VerdictTest, PinnedRoundGivesTheGoldenVerdict) {
  const ProcessOutcome outcome = run_verdict(kDatasetPath, kWorkloadPath, responses_);
  const Value verdict = answer_of(outcome);
  // TILVAR_WRITE_GOLDEN=1 rewrites the document instead of comparing with it;
  // the fingerprint below stays pinned either way.
  if (const char* write = std::getenv("TILVAR_WRITE_GOLDEN"); write != nullptr && *write == '1') {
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
  auto passed = verify_verdict(golden, std::nullopt);
  ASSERT_TRUE(passed.has_value()) << passed.error().text();
  EXPECT_EQ(passed->checks,
            (std::vector<std::string>{"verdict-envelope", "verdict-fingerprint", "verdict-id"}));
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
  EXPECT_EQ(*replayed.find("checks"), Value(qjson::Array{"verdict-envelope", "verdict-fingerprint",
                                                         "verdict-id", "verdict-replay"}));

  auto edited = [&](const std::function<void(qjson::Object&)>& edit) {
    Value copy = golden;
    edit(copy.as_object());
    return copy;
  };
  const Value promoted = edited([](qjson::Object& v) { v["promotionEligible"] = true; });
  const Value forged = edited([](qjson::Object& v) {
    v["promotionEligible"] = true;
    v["failedRules"] = qjson::Array{};
    reseal_verdict(v);
  });
  const Value wrong_id =
      edited([](qjson::Object& v) { v["verdictId"] = "TGRV-00000000000000000000"; });
  const Value no_holdout = edited([](qjson::Object& v) {
    v["effects"] = slice_worker::zero_effects();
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
    auto result = verify_verdict(*t.verdict, std::nullopt);
    ASSERT_FALSE(result.has_value()) << t.check;
    EXPECT_EQ(result.error().check, t.check) << result.error().text();
  }
  ASSERT_TRUE(verify_verdict(forged, std::nullopt).has_value());
  EXPECT_EQ(failure_of(run_tilvar(replay, qjson::canonical_json::write(forged))),
            "check verdict-replay failed: computing the verdict again gives one that differs in "
            "failedRules, promotionEligible, verdictFingerprintSha256, verdictId");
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
      {other_round, other_round + ": the verdict is of round TGSR-0123456789ABCDEF0123"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> line = {"report", "--verdict", r.verdict, "--out", dir_.file("x.svg")};
    line.insert(line.end(), responses_.begin(), responses_.end());
    const std::string message = failure_of(run_tilvar(line));
    EXPECT_TRUE(message.starts_with(r.message_start)) << r.message_start << "\n -> " << message;
  }
}

}  // namespace
}  // namespace tilvar_cli::testing
