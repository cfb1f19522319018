// Merging --top answers, in-process, against the worker's rule and the rank
// order over hand-made scores (NaN first, NaN inside, ties across pieces),
// the pieces handed over in any order.
#include "tilvar_core/evaluation/sweep_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qjson/canonical_json.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/score_order.h"

namespace tilvar {
namespace {

using qjson::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The answer the sweep gives over `range` of the candidates whose scores are
// `scores` (global index = position), with the K best: the K best in rank
// order and the worker's rule, as the evaluator defines them.
Value answer_of_scores(const std::vector<double>& scores, SweepRange range, std::uint64_t top) {
  std::vector<std::uint64_t> order;
  BestSelection selection;
  std::uint64_t best = range.first;
  for (std::uint64_t i = range.first; i < range.second; ++i) {
    order.push_back(i);
    if (selection.offer(scores[i])) best = i;
  }
  std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return candidate_ranks_before(scores[a], a, scores[b], b);
  });
  order.resize(std::min<std::size_t>(order.size(), top));
  EvaluatedSweepParts parts;
  parts.inputs = sweep_input_members({.contract = "c",
                                      .bars = {},
                                      .fee_bps = 0.0,
                                      .from = 0,
                                      .to = 0,
                                      .external = nullptr,
                                      .universe_size = scores.size()});
  parts.inputs.emplace("benchmarkReturnPct", Value::from_f64(0.0));
  parts.ranges = {range};
  parts.top = top;
  parts.candidates_evaluated = range.second - range.first;
  parts.best_global_index = best;
  for (std::uint64_t i : order) {
    CandidateOutcome outcome;
    outcome.global_index = i;
    outcome.quality_score = scores[i];
    parts.candidates.push_back(outcome_to_json(outcome));
  }
  Value document = evaluated_sweep_document(std::move(parts));
  seal_sweep_answer(document);
  return document;
}

TEST(SweepMergeTest, TopAnswersMergeToTheAnswerOfTheWholeRange) {
  const struct {
    const char* name;
    std::vector<double> scores;
  } cases[] = {
      {"a NaN first candidate stays best", {kNaN, 1.0, 5.0, 5.0, kNaN, 2.0, 7.0, 7.0, 0.5}},
      {"ties across pieces go to the lower index", {1.0, 3.0, 2.0, 3.0, 3.0, 1.0, 3.0, 0.0, 3.0}},
      {"a later piece opening with NaN", {1.0, 2.0, 0.0, kNaN, kNaN, 4.0, 4.0, kNaN, 1.0}},
      {"every score NaN", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
  };
  const std::vector<std::vector<std::uint64_t>> cuts = {
      {0, 9}, {0, 3, 9}, {0, 1, 4, 5, 9}, {0, 2, 3, 4, 6, 7, 8, 9}};
  for (const auto& c : cases) {
    for (const std::uint64_t top : {1u, 2u, 4u, 20u}) {
      const std::string whole =
          qjson::canonical_json::write(answer_of_scores(c.scores, {0, 9}, top));
      for (const auto& cut : cuts) {
        SCOPED_TRACE(std::string(c.name) + ", top " + std::to_string(top) + ", " +
                     std::to_string(cut.size() - 1) + " pieces");
        std::vector<SweepPiece> pieces;
        // Handed over in reverse: the merge orders them by range.
        for (std::size_t k = cut.size() - 1; k-- > 0;) {
          auto verified =
              verify_sweep_answer(answer_of_scores(c.scores, {cut[k], cut[k + 1]}, top));
          ASSERT_TRUE(verified.has_value()) << verified.error().text();
          pieces.push_back({"piece " + std::to_string(k), std::move(verified->answer)});
        }
        auto merged = merge_sweep_answers(std::move(pieces), {});
        ASSERT_TRUE(merged.has_value()) << merged.error();
        EXPECT_EQ(qjson::canonical_json::write(*merged), whole);
      }
    }
  }
}

}  // namespace
}  // namespace tilvar
