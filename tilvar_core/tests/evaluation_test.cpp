#include "tilvar_core/rules/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qjson/canonical_json.h"
#include "test_support.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvar_core/slice/dataset.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(BestSelection, KeepsTheEarliestStrictlyHighestScore) {
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::size_t best;
  };
  const Case cases[] = {
      {"ties keep the earlier candidate", {1.0, 2.0, 2.0, 1.5}, 1},
      {"no candidate traded", {-10000.0, -10000.0, -10000.0}, 0},
      {"a NaN first candidate is never replaced", {kNaN, 5.0, 7.0}, 0},
      {"a later NaN is never selected", {1.0, kNaN, 0.5}, 0},
      {"a later NaN does not block a higher score", {1.0, kNaN, 3.0}, 2},
      {"negative zero ties zero", {0.0, -0.0}, 0},
      {"infinity is higher", {1.0, kInfinity, kInfinity}, 1},
  };
  for (const Case& c : cases) {
    BestSelection selection;
    std::size_t best = c.scores.size();
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      if (selection.offer(c.scores[i])) best = i;
    }
    EXPECT_TRUE(selection.has_best());
    EXPECT_EQ(best, c.best) << c.name;
  }
}

TEST(ExecutionFee, ConvertsEveryNumberKindAndRejectsTheRest) {
  struct Case {
    const char* name;
    Value fee;
    double expected;  // NaN: "execution fee is missing"
  };
  const Case cases[] = {
      {"unsigned integer", Value::unsigned_integer(10), 10.0},
      {"float", Value::from_f64(10.0), 10.0},
      {"zero", Value::unsigned_integer(0), 0.0},
      {"negative integer", Value::signed_integer(-5), -5.0},
      {"largest unsigned integer rounds to nearest", Value::unsigned_integer(UINT64_MAX),
       18446744073709551616.0},
      {"string", Value("10"), kNaN},
      {"null", Value(), kNaN},
  };
  for (const Case& c : cases) {
    Value workload = testing::read_fixture_document("workload.json");
    testing::member(workload, {"executionContract", "feeBps"}) = c.fee;
    auto fee = execution_fee_bps(workload);
    if (std::isnan(c.expected)) {
      ASSERT_FALSE(fee) << c.name;
      EXPECT_EQ(fee.error(), "execution fee is missing");
    } else {
      ASSERT_TRUE(fee) << c.name;
      EXPECT_EQ(*fee, c.expected) << c.name;
    }
  }
  Value workload = testing::read_fixture_document("workload.json");
  testing::erase_member(workload, {"executionContract"}, "feeBps");
  EXPECT_FALSE(execution_fee_bps(workload));
}

TEST(BenchmarkReturn, IsTheBuyAndHoldReturnOfTheTrainingBars) {
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset) << dataset.error();
  std::string text;
  qjson::canonical_json::append_float(benchmark_return_pct(dataset->training_bars), text);
  EXPECT_EQ(text, "7.09975864843122");

  const auto bars_with_closes = [](std::vector<double> closes) {
    std::vector<tce::Bar> bars(closes.size());
    for (std::size_t i = 0; i < closes.size(); ++i) bars[i].close = closes[i];
    return bars;
  };
  EXPECT_EQ(benchmark_return_pct({}), 0.0);
  EXPECT_EQ(benchmark_return_pct(bars_with_closes({0.0, 5.0})), 0.0);
  EXPECT_EQ(benchmark_return_pct(bars_with_closes({-2.0, 5.0})), 0.0);
  EXPECT_EQ(benchmark_return_pct(bars_with_closes({4.0, 5.0})), 25.0);
  EXPECT_TRUE(std::isnan(benchmark_return_pct(bars_with_closes({kNaN, 5.0}))));
}

TEST(EvaluateSlice, ReportsFailuresInStepOrder) {
  const std::string contract = testing::read_fixture("contract.tilvar");
  const Value workload = testing::read_fixture_document("workload.json");
  Value without_fee = workload;
  testing::erase_member(without_fee, {"executionContract"}, "feeBps");
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset);
  const std::vector<tce::Bar> few_bars(dataset->training_bars.begin(),
                                       dataset->training_bars.begin() + 12);
  const SliceAssignment slice_1{.slice = &pinned::kSlices[1], .workload = &workload};

  struct Case {
    const char* name;
    std::string contract;
    const Value* workload;
    std::vector<tce::Bar> bars;
    std::string message;
  };
  const Case cases[] = {
      {"contract error before the fee", "capital: ten\n" + contract, &without_fee,
       dataset->training_bars,
       "TilvarScript contract failed to parse: TilvarScript parse error: invalid capital: ten"},
      {"range error before the fee", contract.substr(0, contract.find("params:")), &without_fee,
       dataset->training_bars,
       "candidate range materialization failed: TilvarScript parse error: candidate range "
       "requires at least one sweep parameter"},
      {"fee missing", contract, &without_fee, dataset->training_bars, "execution fee is missing"},
      {"first candidate of the range fails the slice", contract, &workload, few_bars,
       "candidate 34 failed: not enough bars: need at least 60, got 12"},
  };
  for (const Case& c : cases) {
    auto evaluation = evaluate_slice(c.contract, *c.workload, slice_1, c.bars);
    ASSERT_FALSE(evaluation) << c.name;
    EXPECT_EQ(evaluation.error(), c.message) << c.name;
  }
}

TEST(EvaluateSlice, ConvertsTheFeeBeforeBacktesting) {
  const std::string contract = testing::read_fixture("contract.tilvar");
  const Value workload = testing::read_fixture_document("workload.json");
  Value float_fee = workload;
  testing::member(float_fee, {"executionContract", "feeBps"}) = Value::from_f64(10.0);
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset);
  const SliceAssignment slice_2{.slice = &pinned::kSlices[2], .workload = &workload};
  Value no_fee = workload;
  testing::member(no_fee, {"executionContract", "feeBps"}) = Value::unsigned_integer(0);
  auto integer_run = evaluate_slice(contract, workload, slice_2, dataset->training_bars);
  auto float_run = evaluate_slice(contract, float_fee, slice_2, dataset->training_bars);
  auto free_run = evaluate_slice(contract, no_fee, slice_2, dataset->training_bars);
  ASSERT_TRUE(integer_run && float_run && free_run);
  EXPECT_EQ(integer_run->candidate_records, float_run->candidate_records);
  EXPECT_EQ(integer_run->candidate_records.size(), 33u);
  EXPECT_NE(integer_run->candidate_records, free_run->candidate_records);
}

}  // namespace
}  // namespace tilvar
