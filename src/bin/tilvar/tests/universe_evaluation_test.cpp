// The evaluation on threads, in-process: over a market whose last close is
// NaN, every run that traded ends with a NaN score, and the chunked choice of
// the best must still be the worker's rule applied in global-index order.
#include "tilvar_core/evaluation/universe_evaluation.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/parser.h"

namespace tilvar::testing {
namespace {

namespace tce = tilvarscript_cuda_engine;

std::vector<tce::Bar> training_bars_ending_in_nan() {
  auto text = read_text((kSourceDir / "fixtures" / "market_bars.json").string());
  auto bars = tce::bars_from_json(text);
  EXPECT_TRUE(bars.has_value());
  if (!bars) return {};
  bars->resize(800);
  // The NaN reaches the figures of every run that traded; runs without trades
  // keep their fixed score.
  bars->back().close = std::numeric_limits<double>::quiet_NaN();
  return *bars;
}

// Every test here scores at a fee of 10 bps without external series.
tl::expected<UniverseEvaluation, std::string> evaluate(const tce::TilvarScriptPlan& plan,
                                                       CandidateSource& source,
                                                       std::span<const tce::Bar> bars,
                                                       std::size_t threads,
                                                       std::optional<std::size_t> top) {
  return evaluate_universe({.plan = plan,
                            .candidates = source,
                            .bars = bars,
                            .fee_bps = 10.0,
                            .context = nullptr,
                            .threads = threads,
                            .top = top,
                            .progress = {}});
}

// The worker's loop: every candidate offered in global-index order.
std::uint64_t sequential_best(const std::vector<CandidateOutcome>& all) {
  tilvar::BestSelection selection;
  std::uint64_t best = 0;
  for (const CandidateOutcome& outcome : all) {
    if (selection.offer(outcome.quality_score)) best = outcome.global_index;
  }
  return best;
}

TEST(UniverseEvaluationTest, NanScoresNeitherWinNorDependOnTheThreads) {
  auto plan = tce::parse_tilvarscript_plan(
      read_text((kSourceDir / "fixtures" / "contract.tilvar").string()));
  ASSERT_TRUE(plan.has_value());
  auto candidates = tce::build_param_sweep_candidate_range(*plan, 160, 0, 160);
  ASSERT_TRUE(candidates.has_value());
  const std::vector<tce::Bar> bars = training_bars_ending_in_nan();

  const auto evaluate_list = [&](std::span<const tce::Candidate> list, std::size_t threads,
                                 std::optional<std::size_t> top) {
    CandidateListSource source(list);
    auto evaluation = evaluate(*plan, source, bars, threads, top);
    EXPECT_TRUE(evaluation.has_value()) << (evaluation ? "" : evaluation.error());
    return evaluation ? std::move(*evaluation) : UniverseEvaluation{};
  };

  const UniverseEvaluation one = evaluate_list(*candidates, 1, std::nullopt);
  std::size_t nan_scores = 0;
  for (const CandidateOutcome& outcome : one.listed)
    nan_scores += std::isnan(outcome.quality_score);
  ASSERT_GT(nan_scores, 0u);
  ASSERT_LT(nan_scores, one.listed.size());
  EXPECT_EQ(one.best->global_index, sequential_best(one.listed));

  // A list that starts with a NaN score keeps its first candidate, as the
  // worker does; one that starts with a number never chooses a NaN, wherever
  // the NaNs fall among the chunks.
  std::size_t first_nan = 0;
  while (!std::isnan(one.listed[first_nan].quality_score)) ++first_nan;
  std::size_t first_number = 0;
  while (std::isnan(one.listed[first_number].quality_score)) ++first_number;
  const std::span<const tce::Candidate> all(*candidates);
  const std::vector<CandidateOutcome> numbered(one.listed.begin() + first_number, one.listed.end());
  ASSERT_FALSE(std::isnan(
      numbered[sequential_best(numbered) - numbered.front().global_index].quality_score));

  for (std::size_t threads : {3u, 7u}) {
    const UniverseEvaluation many = evaluate_list(all, threads, std::nullopt);
    ASSERT_EQ(many.listed.size(), one.listed.size());
    for (std::size_t i = 0; i < one.listed.size(); ++i) {
      EXPECT_EQ(outcome_to_json(many.listed[i]), outcome_to_json(one.listed[i])) << i;
    }
    EXPECT_EQ(many.best->global_index, one.best->global_index) << threads;

    const UniverseEvaluation top = evaluate_list(all, threads, 25);
    EXPECT_EQ(top.best->global_index, one.best->global_index);
    std::vector<CandidateOutcome> ranked = one.listed;
    std::stable_sort(
        ranked.begin(), ranked.end(),
        [](const CandidateOutcome& a, const CandidateOutcome& b) { return ranks_before(a, b); });
    ASSERT_EQ(top.listed.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
      EXPECT_EQ(top.listed[i].global_index, ranked[i].global_index) << i;
    }

    EXPECT_EQ(evaluate_list(all.subspan(first_nan), threads, 3).best->global_index,
              (*candidates)[first_nan].index);
    EXPECT_EQ(evaluate_list(all.subspan(first_number), threads, 3).best->global_index,
              sequential_best(numbered));
  }
}

// The literal reference loop, one candidate at a time, gives every figure the
// threaded evaluation reports.
TEST(UniverseEvaluationTest, EveryOutcomeIsTheReferenceRunOfItsSet) {
  auto plan = tce::parse_tilvarscript_plan(
      read_text((kSourceDir / "fixtures" / "contract.tilvar").string()));
  ASSERT_TRUE(plan.has_value());
  auto candidates = tce::build_param_sweep_candidate_range(*plan, 300, 0, 300);
  ASSERT_TRUE(candidates.has_value());
  auto bars =
      tce::bars_from_json(read_text((kSourceDir / "fixtures" / "market_bars.json").string()));
  ASSERT_TRUE(bars.has_value());
  bars->resize(800);
  CandidateListSource source(*candidates);
  auto evaluation = evaluate(*plan, source, *bars, 7, std::nullopt);
  ASSERT_TRUE(evaluation.has_value());
  const double benchmark = tilvar::benchmark_return_pct(*bars);
  ASSERT_EQ(evaluation->listed.size(), candidates->size());
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto reference = tce::cpu::run_cpu_reference(tce::BacktestRequest{
        .plan = tce::apply_sweep_params_to_plan(*plan, (*candidates)[i].params),
        .bars = *bars,
        .fee_bps = 10.0,
        .mode = tce::ExecutionMode::CpuReference});
    ASSERT_TRUE(reference.has_value());
    const CandidateOutcome& outcome = evaluation->listed[i];
    EXPECT_EQ(outcome.global_index, (*candidates)[i].index);
    EXPECT_EQ(tilvar::metric_summary(outcome.metrics), tilvar::metric_summary(*reference)) << i;
    const double score = tce::strategy_quality_score_v2_for_metrics(*reference, benchmark);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.quality_score),
              std::bit_cast<std::uint64_t>(score))
        << i;
  }
}

// A range long enough for full chunks and the shrinking ones of its end, from
// the middle of the universe: walked as the threads take it or given as a
// built list, on one thread or three, every outcome lands at its position.
TEST(UniverseEvaluationTest, AWalkedRangeGivesTheBuiltListsAnswerOnAnyThreads) {
  auto plan = tce::parse_tilvarscript_plan(
      read_text((kSourceDir / "fixtures" / "contract.tilvar").string()));
  ASSERT_TRUE(plan.has_value());
  constexpr std::uint64_t kStart = 700;
  constexpr std::uint64_t kEnd = 2700;
  auto candidates = tce::build_param_sweep_candidate_range(*plan, 19635, kStart, kEnd);
  ASSERT_TRUE(candidates.has_value());
  auto bars =
      tce::bars_from_json(read_text((kSourceDir / "fixtures" / "market_bars.json").string()));
  ASSERT_TRUE(bars.has_value());
  bars->resize(800);
  const auto evaluate_answer = [&](CandidateSource& source, std::size_t threads,
                                   std::optional<std::size_t> top) {
    auto evaluation = evaluate(*plan, source, *bars, threads, top);
    EXPECT_TRUE(evaluation.has_value()) << (evaluation ? "" : evaluation.error());
    return evaluation ? evaluated_sweep_answer(*evaluation,
                                               {.contract = "",
                                                .bars = *bars,
                                                .fee_bps = 0.0,
                                                .from = 0,
                                                .to = 800,
                                                .external = nullptr,
                                                .universe_size = 19635},
                                               {kStart, kEnd}, top)
                      : qjson::Value();
  };
  CandidateListSource list(*candidates);
  const qjson::Value expected = evaluate_answer(list, 1, std::nullopt);
  ASSERT_EQ(expected.find("candidates")->as_array().size(), kEnd - kStart);
  for (std::size_t i = 0; i < kEnd - kStart; ++i) {
    ASSERT_EQ(*expected.find("candidates")->as_array()[i].find("globalIndex"),
              qjson::Value::unsigned_integer(kStart + i));
  }
  for (const std::size_t threads : {1u, 3u}) {
    auto range = tce::walk_param_sweep_candidate_range(*plan, 19635, kStart, kEnd);
    ASSERT_TRUE(range.has_value());
    CandidateWalkSource walked(std::move(*range));
    EXPECT_EQ(evaluate_answer(walked, threads, std::nullopt), expected) << threads;
  }
}

TEST(UniverseEvaluationTest, TheRankOrderPutsNanLastAndTiesByIndex) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto outcome = [](std::uint64_t index, double score) {
    CandidateOutcome o;
    o.global_index = index;
    o.quality_score = score;
    return o;
  };
  const struct {
    CandidateOutcome a, b;
    bool before;
  } cases[] = {
      {outcome(9, 2.0), outcome(1, 1.0), true},  // higher score first
      {outcome(1, 1.0), outcome(9, 2.0), false},
      {outcome(3, 1.0), outcome(4, 1.0), true},        // a tie goes to the lower index
      {outcome(4, 0.0), outcome(3, -0.0), false},      // 0.0 and -0.0 tie
      {outcome(1, nan), outcome(2, -10000.0), false},  // NaN after every number
      {outcome(2, -10000.0), outcome(1, nan), true},
      {outcome(1, nan), outcome(2, nan), true},   // NaNs by index
      {outcome(2, nan), outcome(2, nan), false},  // irreflexive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ranks_before(c.a, c.b), c.before)
        << c.a.global_index << " " << c.a.quality_score << " / " << c.b.global_index << " "
        << c.b.quality_score;
  }
}

}  // namespace
}  // namespace tilvar::testing
