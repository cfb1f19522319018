// The promotion rule at each threshold and one step past it, with NaN figures,
// and the order holdout scores are ranked and the holdout's best picked in.
#include "tilvar_core/rules/promotion_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace tilvar {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Figures that pass every rule, one of which each case moves.
constexpr std::uint64_t kTrades = 7;
constexpr double kScore = 12.5;
constexpr double kProbability = 0.1;

TEST(PromotionRuleTest, EachRuleAtItsThresholdPassesAndOneStepPastFails) {
  using Names = std::vector<std::string_view>;
  const Names none;
  const Names trades{rule_names::kMinHoldoutClosedTrades};
  const Names score{rule_names::kMinHoldoutQualityScore};
  const Names probability{rule_names::kMaxProbabilityOfOverfitting};
  const struct {
    const char* name;
    std::uint64_t closed_trades;
    double holdout_score;
    double probability;
    Names failed;
  } cases[] = {
      {"every figure clear of its threshold", kTrades, kScore, kProbability, none},
      {"trades at the minimum", kMinHoldoutClosedTrades, kScore, kProbability, none},
      {"one trade short", kMinHoldoutClosedTrades - 1, kScore, kProbability, trades},
      {"no trade", 0, kScore, kProbability, trades},
      {"score at the minimum", kTrades, kMinHoldoutQualityScore, kProbability, none},
      {"score one step below", kTrades, std::nextafter(kMinHoldoutQualityScore, -kInfinity),
       kProbability, score},
      {"a NaN score", kTrades, kNaN, kProbability, score},
      {"the no-trade score", kTrades, -10000.0, kProbability, score},
      {"probability at the maximum", kTrades, kScore, kMaxProbabilityOfOverfitting, none},
      {"probability one step above", kTrades, kScore,
       std::nextafter(kMaxProbabilityOfOverfitting, kInfinity), probability},
      {"a NaN probability", kTrades, kScore, kNaN, probability},
      {"a certain overfit", kTrades, kScore, 1.0, probability},
      // Every rule fails, and they are named in the rule's order.
      {"all three",
       0,
       kNaN,
       kNaN,
       {rule_names::kMinHoldoutClosedTrades, rule_names::kMinHoldoutQualityScore,
        rule_names::kMaxProbabilityOfOverfitting}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failed_promotion_rules(c.closed_trades, c.holdout_score, c.probability), c.failed)
        << c.name;
  }
}

TEST(PromotionRuleTest, HoldoutRankCountsTheScoresStrictlyAbove) {
  const std::vector<double> scores = {5.0, 3.0, kNaN, 1.0, 3.0, -10000.0};
  const struct {
    double score;
    std::uint64_t rank;
  } cases[] = {
      {5.0, 1},       // the highest
      {3.0, 2},       // second of the list; the other 3.0 shares the rank
      {1.0, 4},       // below 5 and the two 3s
      {-10000.0, 5},  // the no-trade score still ranks above a NaN
      {kNaN, 6},      // a NaN ranks below every number
      {7.0, 1},       // a score above all of them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdout_rank(scores, c.score), c.rank) << c.score;
  }
  // The best ranked second of three, whichever way the list is ordered.
  EXPECT_EQ(holdout_rank(std::vector<double>{9.0, 4.0, 2.0}, 4.0), 2u);
  EXPECT_EQ(holdout_rank(std::vector<double>{2.0, 4.0, 9.0}, 4.0), 2u);
  EXPECT_EQ(holdout_rank(std::vector<double>{2.0, 9.0, 4.0}, 2.0), 3u);
  EXPECT_EQ(holdout_rank({}, 1.0), 1u);
}

TEST(PromotionRuleTest, HoldoutBestIsTheWorkersChoice) {
  const struct {
    const char* name;
    std::vector<double> scores;
    std::size_t best;
  } cases[] = {
      {"the highest", {1.0, 4.0, 2.0}, 1},
      {"the first of equal scores", {1.0, 4.0, 4.0}, 1},
      {"a NaN never wins", {1.0, kNaN, 0.5}, 0},
      {"a NaN first stays best", {kNaN, 3.0, 9.0}, 0},
      {"no scores", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(holdout_best_position(c.scores), c.best) << c.name;
}

}  // namespace
}  // namespace tilvar
