// The promotion rule of a round's verdict and the order it ranks holdout scores
// in. round_verdict decides with these functions, and verify_verdict checks a
// verdict's own figures against its decision with the same ones, so the two can
// never disagree about what the rule says.
//
//   failed_promotion_rules(7, 12.5, 0.1);  // {} : the best may be promoted
//   holdout_rank({5.0, 3.0, 1.0}, 3.0);    // 2
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tilvar {

// The rule's thresholds, carried by every verdict.
inline constexpr std::uint64_t kMinHoldoutClosedTrades = 5;
inline constexpr double kMinHoldoutQualityScore = 0.0;
inline constexpr double kMaxProbabilityOfOverfitting = 0.5;

// The rules' names: the members of a verdict's "rule" and the entries of its
// "failedRules", in this order.
namespace rule_names {
inline constexpr char kMinHoldoutClosedTrades[] = "minHoldoutClosedTrades";
inline constexpr char kMinHoldoutQualityScore[] = "minHoldoutQualityScore";
inline constexpr char kMaxProbabilityOfOverfitting[] = "maxProbabilityOfOverfitting";
}  // namespace rule_names

// The names of the rules the best candidate fails, in the rule's order: fewer
// than kMinHoldoutClosedTrades closed holdout trades; a holdout score below
// kMinHoldoutQualityScore; a probability of overfitting above
// kMaxProbabilityOfOverfitting. Each threshold itself passes, and a NaN score or
// probability fails its rule. Empty when the best may be promoted.
std::vector<std::string_view> failed_promotion_rules(std::uint64_t closed_trades,
                                                     double holdout_score, double probability);

// The rank of `score` among `scores`: 1 + the number of scores that rank
// strictly above it (a number above every NaN, numbers by IEEE comparison), so
// equal scores share a rank.
std::uint64_t holdout_rank(std::span<const double> scores, double score);

// The position the worker's selection rule picks among `scores` in order: the
// first is best and only a strictly higher score replaces it, so a NaN never
// wins. 0 for no scores.
std::size_t holdout_best_position(std::span<const double> scores);

}  // namespace tilvar
