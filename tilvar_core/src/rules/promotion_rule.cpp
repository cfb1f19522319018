#include "tilvar_core/rules/promotion_rule.h"

#include "tilvar_core/evaluation/overfitting.h"
#include "tilvar_core/rules/evaluation.h"

namespace tilvar {

std::vector<std::string_view> failed_promotion_rules(std::uint64_t closed_trades,
                                                     double holdout_score, double probability) {
  std::vector<std::string_view> failed;
  if (!(closed_trades >= kMinHoldoutClosedTrades)) {
    failed.emplace_back(rule_names::kMinHoldoutClosedTrades);
  }
  // Written as the negation of "passes" so that a NaN fails.
  if (!(holdout_score >= kMinHoldoutQualityScore)) {
    failed.emplace_back(rule_names::kMinHoldoutQualityScore);
  }
  if (!(probability <= kMaxProbabilityOfOverfitting)) {
    failed.emplace_back(rule_names::kMaxProbabilityOfOverfitting);
  }
  return failed;
}

std::uint64_t holdout_rank(std::span<const double> scores, double score) {
  std::uint64_t rank = 1;
  for (double other : scores) {
    if (score_ranks_above(other, score)) ++rank;
  }
  return rank;
}

std::size_t holdout_best_position(std::span<const double> scores) {
  tilvar::BestSelection selection;
  std::size_t best = 0;
  for (std::size_t c = 0; c < scores.size(); ++c) {
    if (selection.offer(scores[c])) best = c;
  }
  return best;
}

}  // namespace tilvar
