// A long evaluation's hooks: its progress reports reach the caller and end at
// the total, and a cancellation stops it with its one message before any
// answer is made.
#include "tilvar_core/evaluation/run_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "qjson/reader.h"
#include "test_support.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/walk_forward.h"

namespace tilvar {
namespace {

qjson::Value sweep_input(std::uint64_t end) {
  return qjson::Object{
      {"bars", *qjson::read(testing::read_fixture("market_bars.json"))},
      {"contract", testing::read_fixture("contract.tilvar")},
      {"end", qjson::Value::unsigned_integer(end)},
      {"feeBps", qjson::Value::from_f64(10.0)},
      {"start", qjson::Value::unsigned_integer(0)},
      {"universeSize", qjson::Value::unsigned_integer(19635)},
  };
}

TEST(RunHooks, ProgressReportsEndAtTheTotalAndChangeNoAnswer) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  SweepOptions options;
  options.threads = 3;
  options.hooks.progress = [&](std::uint64_t done, std::uint64_t total) {
    reports.emplace_back(done, total);
  };
  const auto reported = sweep_command(sweep_input(600), options);
  const auto quiet = sweep_command(sweep_input(600), SweepOptions());
  ASSERT_TRUE(reported.has_value()) << reported.error();
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_TRUE(*reported == *quiet);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{600}, std::uint64_t{600}));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LE(reports[i - 1].first, reports[i].first);
  }
}

TEST(RunHooks, ACancelledRunFailsWithItsMessage) {
  const std::atomic<bool> cancelled = true;
  SweepOptions sweep;
  sweep.threads = 2;
  sweep.hooks.cancel = &cancelled;
  const auto swept = sweep_command(sweep_input(600), sweep);
  ASSERT_FALSE(swept.has_value());
  EXPECT_EQ(swept.error(), kCancelledMessage);

  qjson::Value input = sweep_input(0);
  qjson::Object& members = input.as_object();
  members.erase("start");
  members.erase("end");
  members["universeSize"] = qjson::Value::unsigned_integer(64);
  members["train"] = qjson::Value::unsigned_integer(400);
  members["test"] = qjson::Value::unsigned_integer(200);
  WalkForwardOptions walk;
  walk.threads = 2;
  walk.hooks.cancel = &cancelled;
  const auto walked = walk_forward_command(input, walk);
  ASSERT_FALSE(walked.has_value());
  EXPECT_NE(walked.error().find(kCancelledMessage), std::string::npos) << walked.error();
}

}  // namespace
}  // namespace tilvar
