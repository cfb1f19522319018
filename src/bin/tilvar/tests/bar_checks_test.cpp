// Bars checked row by row before any work: each fault named by row and column
// (a CSV file's line, a JSON bar's path), the first ten of many with the count,
// newest-first files told so, --allow-odd-bars making the price and volume
// faults warnings while the order still holds.
#include "tilvar_core/requests/bar_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;
using testing::failure_of;
using testing::kSourceDir;
using testing::run_tilvar;
using testing::ScratchDir;

tce::Bar bar(double open, double high, double low, double close, double volume = 1.0) {
  tce::Bar b;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  b.volume = volume;
  return b;
}

TEST(BarChecksTest, EachFaultIsNamedByRowAndColumn) {
  const struct {
    std::vector<tce::Bar> bars;
    std::vector<std::int64_t> times;
    std::string message;  // empty: accepted
  } cases[] = {
      {{bar(10, 11, 9, 10), bar(1, 1, 1, 1, 0)}, {0, 60}, ""},
      {{bar(10, 11, 9, 10), bar(10, 9.5, 9, 10)}, {}, "/bars/1/high: 9.5 is below the open 10.0"},
      {{bar(10, 11, 10.5, 10)}, {}, "/bars/0/low: 10.5 is above the open 10.0"},
      {{bar(0, 11, -1, 10)},
       {},
       "2 faults in the bars: /bars/0/open: 0.0 is not above 0; /bars/0/low: -1.0 is not above "
       "0"},
      {{bar(10, 11, 9, 10, -5)}, {}, "/bars/0/volume: -5.0 is negative"},
      {{bar(10, 11, 9, 10), bar(10, 11, 9, 10), bar(10, 11, 9, 10)},
       {0, 60, 60},
       "/bars/2/timestamp: 1970-01-01T00:01:00Z is the time of /bars/1 (1970-01-01T00:01:00Z); "
       "times must increase strictly, oldest first"},
      {{bar(10, 11, 9, 10), bar(10, 11, 9, 10), bar(10, 11, 9, 10)},
       {0, 120, 60},
       "/bars/2/timestamp: 1970-01-01T00:01:00Z is before the time of /bars/1 "
       "(1970-01-01T00:02:00Z); times must increase strictly, oldest first"},
      {{bar(10, 11, 9, 10), bar(10, 11, 9, 10), bar(10, 11, 9, 10)},
       {120, 60, 0},
       "the bars run newest first (/bars/0 is 1970-01-01T00:02:00Z, /bars/1 is "
       "1970-01-01T00:01:00Z): sort them oldest first"},
  };
  for (const auto& c : cases) {
    auto checked = check_bars(c.bars, c.times, json_bar_place, {});
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.message;
      EXPECT_EQ(checked.error(), c.message);
    }
  }
  // Allowed, the odd values are one warning; the order is never allowed.
  std::vector<tce::Bar> odd = {bar(10, 9, 9, 10), bar(10, 11, 9, 10)};
  auto allowed =
      check_bars(odd, std::vector<std::int64_t>{0, 60}, json_bar_place, {.odd_bars_allowed = true});
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(*allowed, std::vector<std::string>{"/bars/0/high: 9.0 is below the open 10.0"});
  EXPECT_FALSE(
      check_bars(odd, std::vector<std::int64_t>{60, 60}, json_bar_place, {.odd_bars_allowed = true})
          .has_value());
  std::vector<tce::Bar> many(25, bar(10, 9, 9, 10));
  auto counted = check_bars(many, {}, json_bar_place, {});
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(counted.error().starts_with("25 faults in the bars (the first 10 shown): /bars/0/"))
      << counted.error();
}

TEST(BarChecksTest, TheToolRefusesFaultyFilesAndInputsBeforeAnyWork) {
  ScratchDir dir;
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  const std::string header = "Date,Open,High,Low,Close,Volume\n";
  const std::string newest_first =
      dir.write("newest.csv", header +
                                  "2021-01-06,10,11,9,10,1\n2021-01-05,10,11,9,10,1\n"
                                  "2021-01-04,10,11,9,10,1\n");
  EXPECT_EQ(failure_of(run_tilvar({"backtest", contract, "--bars", newest_first})),
            newest_first +
                ": the bars run newest first (line 2 is 2021-01-06T00:00:00Z, line 3 is "
                "2021-01-05T00:00:00Z): sort them oldest first");
  const std::string same_time =
      dir.write("same.csv", header + "2021-01-04,10,11,9,10,1\n2021-01-04,10,11,9,10,1\n");
  EXPECT_EQ(failure_of(run_tilvar({"check", contract, "--bars", same_time})),
            same_time +
                ": line 3, column time: 2021-01-04T00:00:00Z is the time of line 2 "
                "(2021-01-04T00:00:00Z); times must increase strictly, oldest first");
  // Seventy daily bars in epoch seconds, the third with its high below its open.
  std::string odd_rows = "time,open,high,low,close,volume\n";
  for (int day = 0; day < 70; ++day) {
    odd_rows += std::to_string(1609459200 + 86400 * day) +
                (day == 2 ? ",10,9,9,10,1\n" : ",10,11,9,10,1\n");
  }
  const std::string odd = dir.write("odd.csv", odd_rows);
  EXPECT_EQ(failure_of(run_tilvar({"backtest", contract, "--bars", odd})),
            odd + ": line 4, column high: 9.0 is below the open 10.0");
  const auto allowed = run_tilvar({"backtest", contract, "--bars", odd, "--allow-odd-bars"});
  EXPECT_EQ(allowed.exit_status, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("warning: bars allowed though odd (allowOddBars): /bars/2/high: 9.0 "
                             "is below the open 10.0"),
            std::string::npos)
      << allowed.err;
  EXPECT_EQ(run_tilvar({"backtest", "--allow-odd-bars"}).exit_status, 2);

  // JSON: the engine's messages get the bar's path.
  const std::string json = dir.write(
      "bars.json", R"([[null,1,2,0.5,1,1],{"open":1,"high":2,"low":0.5,"close":null,"volume":1}])");
  EXPECT_EQ(failure_of(run_tilvar({"backtest", contract, "--bars", json})),
            json + ": /bars/1/close: invalid type: null, expected f64");
  const std::string input =
      R"({"bars":[[null,1,2,0.5,1,1],[null,1,2,0.5,1,1],["t",1,2,0.5,1,"x"]],"contract":"","feeBps":0})";
  EXPECT_EQ(failure_of(run_tilvar({"backtest"}, input)),
            "bars are invalid: /bars/2/5: invalid type: string \"x\", expected f64");
  // Timestamps that are not all times leave the order alone (JSON bars may
  // carry any text); times that are must increase.
  const std::string unordered =
      R"({"bars":[["2021-01-05",1,2,0.5,1,1],["2021-01-04",1,2,0.5,1,1]],"contract":"","feeBps":0})";
  EXPECT_NE(failure_of(run_tilvar({"backtest"}, unordered)).find("newest first"),
            std::string::npos);
  const std::string free_text =
      R"({"bars":[["b",1,2,0.5,1,1],["a",1,2,0.5,1,1]],"contract":"","feeBps":0,"allowOddBars":true})";
  EXPECT_EQ(failure_of(run_tilvar({"backtest"}, free_text)).find("bars are invalid"),
            std::string::npos);
}

}  // namespace
}  // namespace tilvar
