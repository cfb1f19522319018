// The committed fixtures and pinned identities are exactly what the generator
// writes today, and the pinned contract gives the sweep something to choose from.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_support.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/slice/dataset.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {
namespace {

TEST(Fixtures, RegenerateByteForByte) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("generate-fixtures-" + std::to_string(::getpid()));
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string header = (out / "pinned_identities.h").string();
  const auto generated = testing::run_process(TILVAR_GENERATOR_PATH, {out.string(), header}, "");
  ASSERT_EQ(generated.exit_status, 0) << generated.err;

  const char* fixtures[] = {"market_bars.json", "contract.tilvar", "workload.json", "round.json",
                            "slice-0.json",     "slice-1.json",    "slice-2.json"};
  for (const char* name : fixtures) {
    EXPECT_TRUE(testing::read_file((out / name).string()) == testing::read_fixture(name)) << name;
  }
  EXPECT_EQ(testing::read_file(header),
            testing::read_file(
                testing::source_path("tilvar_core/include/tilvar_core/rules/pinned_identities.h")));
  std::filesystem::remove_all(out);
}

namespace tce = tilvarscript_cuda_engine;

TEST(Fixtures, TheContractGivesADiscriminatingUniverse) {
  auto plan = tce::parse_tilvarscript_plan(testing::read_fixture("contract.tilvar"));
  ASSERT_TRUE(plan) << plan.error().render();
  std::vector<tce::ParamGrid> grids;
  for (const tce::ParamSpec& spec : tce::select_sweep_params(*plan)) {
    grids.push_back({spec.name, tce::param_values(spec)});
  }
  const auto valid = tce::valid_combination_count(grids);
  ASSERT_TRUE(valid.has_value());
  EXPECT_GE(*valid, 100u);

  auto universe = tce::build_param_sweep_candidate_range(*plan, 100, 0, 100);
  ASSERT_TRUE(universe) << universe.error().render();
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset);
  const double benchmark = benchmark_return_pct(dataset->training_bars);
  std::set<tce::ParamSet> distinct_sets;
  std::set<double> distinct_scores;
  std::size_t trading = 0;
  for (const tce::Candidate& candidate : *universe) {
    distinct_sets.insert(candidate.params);
    const tce::BacktestRequest request{
        .plan = tce::apply_sweep_params_to_plan(*plan, candidate.params),
        .bars = dataset->training_bars,
        .fee_bps = 10.0,
        .mode = tce::ExecutionMode::CpuReference};
    auto metrics = tce::cpu::run_cpu_reference(request);
    ASSERT_TRUE(metrics) << metrics.error().render();
    if (metrics->trades > 0) ++trading;
    distinct_scores.insert(tce::strategy_quality_score_v2_for_metrics(*metrics, benchmark));
  }
  EXPECT_EQ(distinct_sets.size(), 100u);
  EXPECT_GT(trading, 50u);
  EXPECT_GE(distinct_scores.size(), 10u);
}

}  // namespace
}  // namespace tilvar
