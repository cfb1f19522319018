// `tilvar backtest`, `tilvar sweep` and the command line, driven as processes.
#include <cmath>
#include <string>
#include <vector>

#include "io/streams.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/memory_budget.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar::testing {
namespace {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

// The contract text that most backtest cases feed to the tool. It puts several spellings in front
// of the parser at once: a comment before the first key, a percentage, an ATR multiple, a
// condition continued on a second line, and a parameter with neither default nor type. A change
// here must be matched in kDipBuyerPlan, which is compared as exact text.
constexpr std::string_view kDipBuyer = R"(  # RSI dip buyer with ATR stop
strategy "RSI Dip Buyer"
asset: eth/usdt
timeframe: 10m
capital: 25000

entry:
  condition: rsi(14) < 30
  and price > sma(50)
  size: 50%

short_entry:
  condition: rsi(14) > 70

exit:
  take_profit: 4%
  stop_loss: 2 x atr(14)
  trailing_stop: 1.5%
  timeout: 48 bars
  cooldown: 3
  signal_exit: on_entry_failure

params:
  rsi_length: min=7 max=21 default=14 type=int
  rsi_threshold: min=20 max=40
)";

// The canonical JSON expected for kDipBuyer, with keys in sorted order and no spaces. The size of
// 50% becomes the fraction 0.5, while the take profit of 4% stays 4.0. The stop of 2 x atr(14)
// fills the multiple and the period and leaves stop_loss_pct null. A continued condition stays a
// separate entry that keeps its leading "and". The parameter rsi_threshold gives no default in the
// contract and is expected to get 30.0, halfway between 20 and 40.
constexpr std::string_view kDipBuyerPlan =
    R"json({"asset":"ETH","capital":25000.0,"cooldown_bars":3,)json"
    R"json("entry_conditions":["rsi(14) < 30","and price > sma(50)"],"name":"RSI Dip Buyer",)json"
    R"json("params":[{"default":14.0,"is_integer":true,"max":21.0,"min":7.0,"name":"rsi_length"},)json"
    R"json({"default":30.0,"is_integer":false,"max":40.0,"min":20.0,"name":"rsi_threshold"}],)json"
    R"json("short_entry_conditions":["rsi(14) > 70"],"signal_exit_on_entry_failure":true,)json"
    R"json("size_fraction":0.5,"stop_loss_atr_multiple":2.0,"stop_loss_atr_period":14,)json"
    R"json("stop_loss_pct":null,"take_profit_atr_multiple":null,"take_profit_atr_period":null,)json"
    R"json("take_profit_pct":4.0,"timeframe":"10m","timeout_bars":48,"trailing_stop_pct":1.5})json";

// A swinging market of `count` bars; every other bar is written in the array
// form, so both forms the engine reads pass through the tool.
std::pair<Value, std::vector<tce::Bar>> swinging_bars(std::size_t count) {
  // The same market is built twice, as JSON for the tool and as engine bars for the direct run, so
  // the two results can be compared exactly.
  qjson::Array json;
  std::vector<tce::Bar> bars;
  double previous = 100.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i);
    // A sine of amplitude 9 on a slow upward drift, so the price rises and falls repeatedly within
    // 120 bars. Bar 10 closes near 109.26: 100 + 9 * sin(10 / 6) + 0.3.
    const double close = 100.0 + 9.0 * std::sin(t / 6.0) + 0.03 * t;
    // Each bar opens at the previous close, and its high and low lie 0.35 outside the open and
    // close, which keeps low <= open, close <= high. Bars 0, 3, 6 and so on carry no timestamp. As
    // 3 is odd and 0 even, a null timestamp occurs in both the object and the array form.
    tce::Bar bar{
        .timestamp = i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)),
        .open = previous,
        .high = std::max(previous, close) + 0.35,
        .low = std::min(previous, close) - 0.35,
        .close = close,
        .volume = 1000.0 + 17.0 * static_cast<double>(i % 5)};
    previous = close;
    const Value stamp = bar.timestamp ? Value(*bar.timestamp) : Value();
    if (i % 2 == 0) {
      json.push_back(qjson::Object{{"timestamp", stamp},
                                   {"open", Value::from_f64(bar.open)},
                                   {"high", Value::from_f64(bar.high)},
                                   {"low", Value::from_f64(bar.low)},
                                   {"close", Value::from_f64(bar.close)},
                                   {"volume", Value::from_f64(bar.volume)}});
    } else {
      json.push_back(qjson::Array{stamp, Value::from_f64(bar.open), Value::from_f64(bar.high),
                                  Value::from_f64(bar.low), Value::from_f64(bar.close),
                                  Value::from_f64(bar.volume)});
    }
    // The move comes last because the JSON above is built from the same bar.
    bars.push_back(std::move(bar));
  }
  return {Value(std::move(json)), std::move(bars)};
}

std::string backtest_input(std::string_view contract, const Value& bars,
                           std::optional<Value> params = std::nullopt) {
  // The fee must equal the 7.5 in direct_metrics, or the tool and the direct run would price
  // trades differently. Without params the member is left out altogether rather than written as
  // null.
  qjson::Object input{{"bars", bars}, {"contract", contract}, {"feeBps", Value::from_f64(7.5)}};
  if (params) input.emplace("params", *params);
  return qjson::canonical_json::write(Value(std::move(input)));
}

// Runs the CPU reference engine in this process, giving the metrics that the tool's answer is held
// against. A failed run is recorded as a test failure and yields a null value, so the caller
// carries on without reading an empty result.
Value direct_metrics(const tce::TilvarScriptPlan& plan, std::vector<tce::Bar> bars) {
  auto metrics =
      tce::cpu::run_cpu_reference(tce::BacktestRequest{.plan = plan,
                                                       .bars = std::move(bars),
                                                       .fee_bps = 7.5,
                                                       .mode = tce::ExecutionMode::CpuReference});
  EXPECT_TRUE(metrics.has_value());
  return metrics ? tce::metrics_to_json(*metrics) : Value();
}

TEST(BacktestCommandTest, ReportsThePlanAndTheEnginesOwnMetrics) {
  const auto [json_bars, bars] = swinging_bars(120);
  const Value answer = answer_of(run_tilvar({"backtest"}, backtest_input(kDipBuyer, json_bars)));
  EXPECT_EQ(qjson::canonical_json::write(*answer.find("plan")), kDipBuyerPlan);
  // Without params in the input the answer has no appliedPlan member at all.
  EXPECT_EQ(answer.find("appliedPlan"), nullptr);
  EXPECT_EQ(*answer.find("ok"), Value(true));

  auto plan = tce::parse_tilvarscript_plan(kDipBuyer);
  ASSERT_TRUE(plan.has_value());
  // The comparison is exact, floating-point values included, so the tool must pass bars, fee and
  // plan to the engine without loss.
  const Value expected = direct_metrics(*plan, bars);
  EXPECT_EQ(*answer.find("metrics"), expected);
  EXPECT_EQ(*expected.find("bars_processed"), Value::unsigned_integer(120));
}

TEST(BacktestCommandTest, AppliesTheGivenParameterSet) {
  const auto [json_bars, bars] = swinging_bars(120);
  // Parameters go in as [name, number] pairs under their sweep names, so takeProfitPct here sets
  // take_profit_pct in the plan. One number is a float and the other an unsigned integer, so both
  // kinds are accepted.
  const Value params = qjson::Array{qjson::Array{"takeProfitPct", Value::from_f64(6.0)},
                                    qjson::Array{"rsiLength", Value::unsigned_integer(10)}};
  const Value answer =
      answer_of(run_tilvar({"backtest"}, backtest_input(kDipBuyer, json_bars, params)));
  // The reported plan stays as parsed, with its take profit of 4.0; the override to 6.0 shows only
  // in appliedPlan.
  EXPECT_EQ(qjson::canonical_json::write(*answer.find("plan")), kDipBuyerPlan);
  ASSERT_NE(answer.find("appliedPlan"), nullptr);
  EXPECT_EQ(*answer.find("appliedPlan")->find("take_profit_pct"), Value::from_f64(6.0));

  auto plan = tce::parse_tilvarscript_plan(kDipBuyer);
  ASSERT_TRUE(plan.has_value());
  // The same overrides applied through the library, with the integer 10 given as 10.0. Comparing
  // the whole plan also covers the fields that must stay unchanged, and the metrics below show
  // that the run used the applied plan rather than the parsed one.
  const tce::TilvarScriptPlan applied =
      tce::apply_sweep_params_to_plan(*plan, {{"takeProfitPct", 6.0}, {"rsiLength", 10.0}});
  EXPECT_EQ(*answer.find("appliedPlan"), plan_to_json(applied));
  EXPECT_EQ(*answer.find("metrics"), direct_metrics(applied, bars));
}

TEST(BacktestCommandTest, ReproducesTheWorkersBestCandidate) {
  // The pinned contract over the 800 training bars with the best candidate's
  // parameters gives the metrics the worker recorded for that candidate.
  auto market = qjson::read(read_text((kSourceDir / "fixtures" / "market_bars.json").string()));
  auto workload = qjson::read(read_text((kSourceDir / "fixtures" / "workload.json").string()));
  ASSERT_TRUE(market && workload);
  qjson::Array training(market->as_array().begin(), market->as_array().begin() + 800);
  // The response is kept in a named variable because best, and later recorded, refer into it.
  Value response = pinned_response(1);
  const Value& best = *receipt_of(response).find("bestCandidate");
  const Value input =
      qjson::Object{{"bars", std::move(training)},
                    {"contract", read_text((kSourceDir / "fixtures" / "contract.tilvar").string())},
                    {"feeBps", *qjson::value_at(*workload, "/executionContract/feeBps")},
                    {"params", *best.find("params")}};
  const Value answer = answer_of(run_tilvar({"backtest"}, qjson::canonical_json::write(input)));
  const Value& metrics = *answer.find("metrics");
  const Value& recorded = *best.find("trainingMetrics");
  // The worker's summary and the engine's metrics name the same quantities differently, for
  // example totalReturnPct and pnl_pct. Each pair gives the summary key first and the engine key
  // second.
  const std::pair<const char*, const char*> same[] = {
      {"barsProcessed", "bars_processed"}, {"closedTrades", "trades"},
      {"equityFinal", "equity_final"},     {"maxDrawdownPct", "max_drawdown_pct"},
      {"totalReturnPct", "pnl_pct"},       {"winRatePct", "win_rate_pct"}};
  for (const auto& [summary_key, metrics_key] : same) {
    EXPECT_EQ(*recorded.find(summary_key), *metrics.find(metrics_key)) << summary_key;
  }
}

// The two ranges give nine raw pairs. In six of them fast is below slow: (2,3), (2,4), (2,5),
// (3,4), (3,5) and (4,5). The expected rows and the refusal of a universe of seven both rest on
// that count, so changing a range changes them too.
constexpr std::string_view kFastSlow =
    "entry:\n condition: ema(fast) crosses above ema(slow)\nparams:\n"
    " fast: min=2 max=4 type=int\n slow: min=3 max=5 type=int\n";

// Builds a request for the rows from start up to but not including end, out of a universe of the
// given size.
std::string sweep_input(std::uint64_t universe, std::uint64_t start, std::uint64_t end) {
  return qjson::canonical_json::write(
      Value(qjson::Object{{"contract", kFastSlow},
                          {"end", Value::unsigned_integer(end)},
                          {"start", Value::unsigned_integer(start)},
                          {"universeSize", Value::unsigned_integer(universe)}}));
}

// Counting the nine raw pairs with slow varying fastest, the expected rows sit at positions 0, 4,
// 5 and 8. They are not simply the first four valid pairs.
TEST(SweepCommandTest, SpreadsTheUniverseOverTheValidPairs) {
  // Of the six valid (fast, slow) pairs, four are spread over the Cartesian index.
  EXPECT_EQ(run_tilvar({"sweep"}, sweep_input(4, 0, 4)).out,
            R"({"candidates":[{"globalIndex":0,"params":[["fast",2.0],["slow",3.0]]},)"
            R"({"globalIndex":1,"params":[["fast",3.0],["slow",4.0]]},)"
            R"({"globalIndex":2,"params":[["fast",3.0],["slow",5.0]]},)"
            R"({"globalIndex":3,"params":[["fast",4.0],["slow",5.0]]}],"ok":true})"
            "\n");
  // A partial range returns the same rows, under the same global indices, as the full listing.
  // Slices of one universe can therefore be computed apart and still fit together.
  EXPECT_EQ(run_tilvar({"sweep"}, sweep_input(4, 1, 3)).out,
            R"({"candidates":[{"globalIndex":1,"params":[["fast",3.0],["slow",4.0]]},)"
            R"({"globalIndex":2,"params":[["fast",3.0],["slow",5.0]]}],"ok":true})"
            "\n");
}

TEST(SweepCommandTest, RefusesASweepTooLargeForTheMemory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kRows = 10'000'000;
  // Listing every row of 22 parameters: 6,040 bytes each, 57,601 MiB.
  const SweepFootprint listing{.rows = kRows, .listed = kRows, .params = 22};
  EXPECT_EQ(check_sweep_fits(listing, 16 * kGiB).error(),
            "10000000 candidates of 22 parameters need about 57601 MiB, more than the 16384 MiB "
            "of memory available; choose a narrower range");
  const std::uint64_t exact = sweep_memory_bytes(listing);
  EXPECT_TRUE(check_sweep_fits(listing, exact).has_value());
  EXPECT_FALSE(check_sweep_fits(listing, exact - 1).has_value());
  // Scored, each listed row carries its metrics too.
  EXPECT_EQ(sweep_memory_bytes({.rows = 100, .listed = 100, .params = 22, .evaluated = true}),
            100u * 9840);
  // Keeping ten holds ten rows and the chunks in flight, 6,160 bytes each over
  // 800 bars, however many candidates run; a walk-forward also holds every set.
  const SweepFootprint top{.rows = kRows,
                           .listed = 10,
                           .in_flight = candidates_in_flight(kRows, 15),
                           .params = 22,
                           .bars = 800,
                           .evaluated = true};
  EXPECT_EQ(candidates_in_flight(kRows, 15), 15u * 256);
  EXPECT_EQ(candidates_in_flight(100, 15), 15u * 2);  // chunks of two candidates
  EXPECT_EQ(sweep_memory_bytes(top), 3840 * 6160 + 10 * 9840);
  SweepFootprint held = top;
  held.held_sets = kRows;
  EXPECT_EQ(sweep_memory_bytes(held), sweep_memory_bytes(top) + kRows * 928);
  // A name too long for a string's own buffer costs each held set a block.
  held.long_names = 5;
  EXPECT_EQ(sweep_memory_bytes(held), sweep_memory_bytes(top) + kRows * (928 + 5 * 48));
  const std::uint64_t most = ~std::uint64_t{0};
  EXPECT_FALSE(check_sweep_fits({.rows = most,
                                 .held_sets = most,
                                 .listed = most,
                                 .in_flight = most,
                                 .params = most,
                                 .bars = most,
                                 .evaluated = true},
                                most - 1)
                   .has_value());

#if !defined(__SANITIZE_ADDRESS__)
  // A listing is written as it is walked: under a 256 MiB address-space limit
  // the tool lists 1,000,000 rows of 22 parameters (about 600 MiB of text)
  // whole, the same bytes as a narrower range's where they overlap.
  std::string contract =
      "entry:\n condition: candle_doji\nparams:\n fast: min=1 max=100 type=int\n"
      " slow: min=1 max=100 type=int\n";
  for (const char* name :
       {"smaLength",      "emaLength",           "rmaLength",           "rsiLength",
        "rsiThreshold",   "rsiLowerThreshold",   "rsiUpperThreshold",   "stochLength",
        "stochThreshold", "stochLowerThreshold", "stochUpperThreshold", "cciLength",
        "cciThreshold",   "cciLowerThreshold",   "cciUpperThreshold",   "rocLength",
        "rocThreshold",   "rocLowerThreshold",   "rocUpperThreshold",   "cmoLength"}) {
    contract += std::string(" ") + name + ": min=0 max=1 type=int\n";
  }
  const auto input = [&](std::uint64_t end) {
    return qjson::canonical_json::write(
        Value(qjson::Object{{"contract", contract},
                            {"end", Value::unsigned_integer(end)},
                            {"start", Value::unsigned_integer(0)},
                            {"universeSize", Value::unsigned_integer(1'000'000)}}));
  };
  ScratchDir dir;
  const std::string wide = dir.write("wide.json", input(1'000'000));
  const ProcessOutcome streamed = run_program(
      "/bin/bash", {"-c",
                    "/usr/bin/prlimit --as=$((256 << 20)) \"$0\" sweep <\"$1\" | head -c 600; "
                    "/usr/bin/prlimit --as=$((256 << 20)) \"$0\" sweep <\"$1\" | tail -c 40",
                    kTilvar, wide});
  EXPECT_TRUE(streamed.exited_with(0)) << streamed.err;
  const Value narrow = answer_of(run_tilvar({"sweep"}, input(3)));
  const std::string narrow_text = qjson::canonical_json::write(narrow);
  const std::string first_entry = narrow_text.substr(0, narrow_text.find("},{") + 1);
  EXPECT_TRUE(streamed.out.starts_with(first_entry)) << streamed.out.substr(0, 200);
  EXPECT_TRUE(streamed.out.ends_with("]]}],\"ok\":true}\n")) << streamed.out;
#endif
}

TEST(EngineCommandsTest, FailuresGiveTheErrorDocument) {
  const auto [json_bars, bars] = swinging_bars(120);
  const auto [few_bars, unused] = swinging_bars(10);
  qjson::Value no_close = json_bars;
  no_close.as_array()[0].as_object().erase("close");
  const struct {
    const char* command;
    std::string input;
    std::string message;
  } cases[] = {
      {"backtest", backtest_input("capital: ten\nentry:\ncondition: close > open\n", json_bars),
       "TilvarScript parse error: invalid capital: ten"},
      {"backtest", backtest_input(kDipBuyer, few_bars),
       "not enough bars: need at least 60, got 10"},
      {"backtest", backtest_input(kDipBuyer, no_close),
       "bars are invalid: /bars/0: missing field `close`"},
      {"backtest", backtest_input(kDipBuyer, json_bars, Value(qjson::Array{"fast"})),
       "params must be a list of [name, number] pairs"},
      {"backtest", R"({"bars":[],"contract":"","feeBps":1,"fee":2})", "unknown input member `fee`"},
      {"backtest", R"({"bars":[],"contract":""})", "missing input member `feeBps`"},
      {"sweep", sweep_input(7, 0, 7),
       "the contract's grid holds 6 valid sets (fast 3 x slow 3, less the sets where slow does "
       "not round above fast): use \"universeSize\": 6 or less"},
      {"sweep", sweep_input(4, 2, 2),
       "TilvarScript parse error: candidate range is outside the declared sweep universe"},
      {"sweep", R"({"contract":"","universeSize":4.0,"start":0,"end":1})",
       "`universeSize` must be an unsigned integer"},
      // No cap of its own: the grid's valid count bounds a universe.
      {"sweep", sweep_input(10'000'001, 0, 1),
       "the contract's grid holds 6 valid sets (fast 3 x slow 3, less the sets where slow does "
       "not round above fast): use \"universeSize\": 6 or less"},
      {"sweep", "[1,2]", "input must be a JSON object"},
      {"sweep", "\xff", "input is not valid UTF-8"},
      {"sweep", std::string(kToolInputBound + 1, ' '), "input exceeds 64 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(run_tilvar({c.command}, c.input)), c.message) << c.message;
  }
  EXPECT_TRUE(
      failure_of(run_tilvar({"backtest"}, "{")).starts_with("input is not one JSON document: "));
}

TEST(CommandLineTest, WrongCommandLinesGiveUsageAndStatusTwo) {
  // Besides unknown words, the list covers a missing command, a missing file or option, a stray
  // operand, a job count of zero or one that is not a number, --x given without --y, and a value
  // attached to the plain flag --html.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"frobnicate"},
      {"backtest", "extra"},
      {"verify", "--replay"},
      {"verify", "response.json"},
      {"verify", "--unknown"},
      {"round"},
      {"round", "merge"},
      {"round", "split", "a.json"},
      {"round", "run", "--jobs", "0", "slice.json"},
      {"round", "run", "--jobs", "two", "slice.json"},
      {"report", "a.json"},
      {"report", "--out", "x.svg", "--x", "fast", "a.json"},
      {"report", "--html=yes", "--out", "x.svg", "a.json"},
  };
  for (const auto& line : lines) {
    const ProcessOutcome outcome = run_tilvar(line);
    // The words are joined so that a failed check names the command line that caused it.
    std::string shown;
    for (const std::string& word : line) shown += word + " ";
    EXPECT_TRUE(outcome.exited_with(2)) << shown << outcome.describe_end();
    // Standard output must stay empty, so a caller that reads answers from it gets no usage text.
    EXPECT_EQ(outcome.out, "") << shown;
    EXPECT_TRUE(outcome.err.starts_with("tilvar: ")) << shown << outcome.err;
    EXPECT_NE(outcome.err.find("usage: tilvar"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace tilvar::testing
