// The report's data layer in-process: score classes, the choice of axes, the
// heatmap grid and the tick rules, on small hand-made candidate sets.
#include "tilvar_report/report_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace tilvar::testing {
namespace {

using qjson::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Candidates with the given parameter values (NaN: null) and scores, as the
// points of one sweep; the records live as long as the fixture.
class Sweep {
 public:
  Sweep& add(std::vector<std::pair<std::string, double>> params, double score) {
    qjson::Array pairs;
    for (const auto& [name, value] : params) {
      qjson::Array pair;
      pair.emplace_back(name);
      pair.push_back(std::isnan(value) ? Value() : Value::from_f64(value));
      pairs.emplace_back(std::move(pair));
    }
    qjson::Object record;
    record.emplace("params", std::move(pairs));
    records_.emplace_back(std::move(record));
    const std::uint64_t index = views_.size();
    views_.push_back(CandidateView{.record = &records_.back(),
                                   .global_index = index,
                                   .score = score,
                                   .params = &records_.back().find("params")->as_array(),
                                   .training_metrics = nullptr});
    data_.points.push_back(Point{index, 0, score, classify_score(score), &views_.back()});
    if (data_.names.empty()) {
      for (const auto& [name, value] : params) data_.names.push_back(name);
    }
    return *this;
  }
  Sweep& best(std::size_t position) {
    data_.best = position;
    return *this;
  }
  const SweepData& data() const { return data_; }

 private:
  std::deque<Value> records_;
  std::deque<CandidateView> views_;
  SweepData data_;
};

TEST(ReportDataTest, ScoresFallIntoThreeClasses) {
  EXPECT_EQ(classify_score(12.5), ScoreClass::Ranked);
  EXPECT_EQ(classify_score(-9999.999), ScoreClass::Ranked);
  EXPECT_EQ(classify_score(-10000.0), ScoreClass::NoTrades);
  EXPECT_EQ(classify_score(kNaN), ScoreClass::Unscored);
  // The range of a panel spans the ranked scores only.
  const ScoreRange range = ranked_range({-10000.0, 4.0, kNaN, -2.5});
  EXPECT_EQ(range.lo, -2.5);
  EXPECT_EQ(range.hi, 4.0);
  const ScoreRange none = ranked_range({-10000.0, kNaN});
  EXPECT_EQ(none.lo, 0.0);
  EXPECT_EQ(none.hi, 1.0);
}

TEST(ReportDataTest, AxesAreTheWidestPairInSweepOrderUnlessChosen) {
  // Distinct values: a 2, b 3, c 3 -> b and c; a 3, b 2, c 3 -> a across, c up.
  Sweep bc;
  Sweep ac;
  for (double i : {1.0, 2.0, 3.0}) {
    bc.add({{"a", std::min(i, 2.0)}, {"b", i}, {"c", 10 * i}}, i);
    ac.add({{"a", i}, {"b", std::min(i, 2.0)}, {"c", 10 * i}}, i);
  }
  EXPECT_EQ(choose_axes(bc.data(), std::nullopt, std::nullopt).value(), (Axes{"b", "c"}));
  EXPECT_EQ(choose_axes(ac.data(), std::nullopt, std::nullopt).value(), (Axes{"a", "c"}));
  EXPECT_EQ(choose_axes(ac.data(), "c", "b").value(), (Axes{"c", "b"}));
  EXPECT_EQ(choose_axes(ac.data(), "a", "d").error(),
            "no sweep parameter is named d (there are a, b, c)");
  EXPECT_EQ(choose_axes(ac.data(), "a", "a").error(), "--x and --y must differ");

  Sweep single;
  single.add({{"fast", 3.0}}, 1.0).add({{"fast", 4.0}}, 2.0);
  EXPECT_EQ(choose_axes(single.data(), std::nullopt, std::nullopt).value(), (Axes{"fast", {}}));
  EXPECT_EQ(choose_axes(Sweep().data(), std::nullopt, std::nullopt).error(),
            "the candidates have no parameters");
}

// Each cell holds the strictly best score at its pair of values: a later equal
// score does not replace an earlier one, a number replaces a NaN and a NaN
// never replaces a number; candidates without a value on an axis are left out.
TEST(ReportDataTest, EachCellHoldsTheBestScoreAtItsValues) {
  Sweep sweep;
  sweep
      .add({{"x", 1.0}, {"y", 5.0}}, kNaN)      // 0: replaced by 1
      .add({{"x", 1.0}, {"y", 5.0}}, 3.0)       // 1
      .add({{"x", 1.0}, {"y", 5.0}}, 3.0)       // 2: a tie keeps 1
      .add({{"x", 1.0}, {"y", 5.0}}, kNaN)      // 3: NaN never wins
      .add({{"x", 2.0}, {"y", 5.0}}, -10000.0)  // 4: a no-trade cell
      .add({{"x", 2.0}, {"y", 6.0}}, 9.0)       // 5
      .add({{"x", 2.0}, {"y", 6.0}}, 8.0)       // 6: lower, ignored
      .add({{"x", kNaN}, {"y", 6.0}}, 50.0)     // 7: no x value, left out
      .best(5);
  const HeatGrid grid = heat_grid(sweep.data(), Axes{"x", "y"});
  EXPECT_EQ(grid.xs, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(grid.ys, (std::vector<double>{5.0, 6.0}));
  ASSERT_EQ(grid.cells.size(), 3u);
  const auto cell = [&](std::size_t x, std::size_t y) { return grid.cells.at({x, y}); };
  EXPECT_EQ(cell(0, 0).point, 1u);
  EXPECT_EQ(cell(1, 0).point, 4u);
  EXPECT_EQ(cell(1, 0).score_class, ScoreClass::NoTrades);
  EXPECT_EQ(cell(1, 1).point, 5u);
  EXPECT_EQ(grid.best, (std::pair<std::size_t, std::size_t>{1, 1}));
  EXPECT_EQ(grid.range.lo, 3.0);  // the no-trade cell does not stretch the scale
  EXPECT_EQ(grid.range.hi, 9.0);

  // With one parameter the grid is one row.
  Sweep single;
  single.add({{"fast", 3.0}}, 1.0).add({{"fast", 4.0}}, 2.0);
  const HeatGrid row = heat_grid(single.data(), Axes{"fast", {}});
  EXPECT_EQ(row.ys, (std::vector<double>{0.0}));
  EXPECT_EQ(row.cells.size(), 2u);
  EXPECT_FALSE(row.best.has_value());
}

TEST(ReportDataTest, TicksAreRoundValuesInsideTheRange) {
  const struct {
    double lo, hi;
    int wanted;
    std::vector<double> ticks;
  } cases[] = {
      {0.0, 1.0, 5, {0.0, 0.2, 0.4, 0.6000000000000001, 0.8, 1.0}},
      {12.3, 53.85, 5, {20.0, 30.0, 40.0, 50.0}},
      {-3.0, 2.0, 2, {-2.5, 0.0}},  // nothing past the top
      {7.0, 7.0, 5, {7.0}},         // a degenerate range: its one value
      {1.0, 0.0, 5, {1.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nice_ticks(c.lo, c.hi, c.wanted), c.ticks) << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(index_ticks(100),
            (std::vector<std::uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(index_ticks(35), (std::vector<std::uint64_t>{0, 10, 20, 30}));
  EXPECT_EQ(index_ticks(19635), (std::vector<std::uint64_t>{0, 1963, 3927, 5890, 7854, 9817, 11781,
                                                            13744, 15708, 17671, 19635}));
}

}  // namespace
}  // namespace tilvar::testing
