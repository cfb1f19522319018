// `tilvar sweep` with bars: every candidate backtested and scored, the best
// chosen with the worker's rule, the same answer on any number of threads, and
// series supplied from outside the bars.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar::testing {
namespace {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

// A fixture that cannot be opened reads as an empty string, because read_text reports no error.
// The helpers that parse the text then fail their own expectation.
std::string fixture_text(const char* name) {
  return read_text((kSourceDir / "fixtures" / name).string());
}

// Takes bars 0 to 799 of the fixture, which must therefore hold at least 800. If the text does not
// parse, the failure is recorded and a null goes on in place of the list, so the tool's answer
// then fails as well.
Value training_bars() {
  auto market = qjson::read(fixture_text("market_bars.json"));
  EXPECT_TRUE(market.has_value());
  if (!market) return Value();
  return qjson::Array(market->as_array().begin(), market->as_array().begin() + 800);
}

// The fee comes from the workload fixture and is not repeated here, so the sweep is charged what
// the worker's contract states. The path must exist in the document, as the lookup is dereferenced
// unchecked.
Value pinned_fee() {
  auto workload = qjson::read(fixture_text("workload.json"));
  EXPECT_TRUE(workload.has_value());
  return workload ? *qjson::value_at(*workload, "/executionContract/feeBps") : Value();
}

// The pinned contract's universe of 100 over the training bars, the worker's
// own workload.
std::string pinned_sweep_input() {
  // The range runs from `start` up to but not including `end`, so 0 and 100 cover the whole
  // universe of 100 in one sweep, where the worker's round splits it into three slices.
  return qjson::canonical_json::write(Value(qjson::Object{
      {"bars", training_bars()},
      {"contract", fixture_text("contract.tilvar")},
      {"end", Value::unsigned_integer(100)},
      {"feeBps", pinned_fee()},
      {"start", Value::unsigned_integer(0)},
      {"universeSize", Value::unsigned_integer(100)},
  }));
}

const std::string& pinned_sweep_answer() {
  // The static runs the sweep once, on the first call, and the tests here share its text. Only
  // stdout is kept, so a failed run shows up where a test parses or compares the text. Three
  // threads are used, a count the thread test does not repeat.
  static const std::string text = run_tilvar({"sweep", "--threads", "3"}, pinned_sweep_input()).out;
  return text;
}

// The six-member summary of an engine metrics document.
Value summary_of_metrics(const Value& metrics) {
  // Maps the engine's member names to the ones the sweep writes, for instance pnl_pct to
  // totalReturnPct. All six must be present, since each lookup is dereferenced. Comparing whole
  // objects also catches a member too many in the sweep's summary.
  return qjson::Object{{"barsProcessed", *metrics.find("bars_processed")},
                       {"closedTrades", *metrics.find("trades")},
                       {"equityFinal", *metrics.find("equity_final")},
                       {"maxDrawdownPct", *metrics.find("max_drawdown_pct")},
                       {"totalReturnPct", *metrics.find("pnl_pct")},
                       {"winRatePct", *metrics.find("win_rate_pct")}};
}

// A null becomes NaN, and every ordered comparison with NaN is false, so a candidate without a
// score can never replace the best one found so far.
double number(const Value& value) { return value.is_null() ? NAN : value.number_as_f64(); }

// Checks the sweep against two references: the records in the worker's receipts, and a separate
// backtest of each candidate whose score is computed again here. Values are compared exactly, with
// no tolerance, so a change in the order of floating-point work can fail it.
TEST(SweepEvaluationTest, EveryCandidateIsTheBacktestOfItsSetScoredAsTheWorkerScores) {
  auto answer = qjson::read(pinned_sweep_answer());
  ASSERT_TRUE(answer.has_value()) << pinned_sweep_answer();
  EXPECT_EQ(*answer->find("candidatesEvaluated"), Value::unsigned_integer(100));
  // This benchmark goes into every score recomputed below. Pinning it first means that a wrong
  // benchmark cannot pass unseen by shifting both sides of that comparison alike.
  EXPECT_EQ(*answer->find("benchmarkReturnPct"), Value::from_f64(7.09975864843122));
  const qjson::Array& candidates = answer->find("candidates")->as_array();
  // The loops below look candidates up by their global index, so the size is asserted before any
  // of them runs.
  ASSERT_EQ(candidates.size(), 100u);

  // The worker's records of the three slices hold the same scores and metrics,
  // and the best of the universe is the best of the round.
  double best_score = -INFINITY;
  // Stays 0 if no record scores above minus infinity.
  std::uint64_t best_index = 0;
  for (int slice = 0; slice < 3; ++slice) {
    Value response = pinned_response(slice);
    // A record's place in its slice is not its place in the sweep, so the entry is found by
    // globalIndex. Comparing that member as well proves that the sweep lists its candidates in
    // index order.
    for (const Value& record : receipt_of(response).find("candidates")->as_array()) {
      const std::uint64_t index = record.find("globalIndex")->as_unsigned();
      const Value& entry = candidates.at(index);
      EXPECT_EQ(*entry.find("globalIndex"), *record.find("globalIndex"));
      EXPECT_EQ(*entry.find("params"), *record.find("params")) << index;
      EXPECT_EQ(*entry.find("qualityScore"), *record.find("qualityScore")) << index;
      EXPECT_EQ(*entry.find("metrics"), *record.find("trainingMetrics")) << index;
      const double score = number(*record.find("qualityScore"));
      // The strict comparison keeps the first record met when two scores are equal. With >= the
      // later one would win a tie and could disagree with the tool's choice.
      if (score > best_score) {
        best_score = score;
        best_index = index;
      }
    }
  }
  EXPECT_EQ(*answer->find("bestGlobalIndex"), Value::unsigned_integer(best_index));

  // And each is what `tilvar backtest` of its set gives, the literal reference.
  const Value bars = training_bars();
  const std::string contract = fixture_text("contract.tilvar");
  for (const Value& entry : candidates) {
    // The parameters go back in exactly as the sweep wrote them, so this also shows that a
    // candidate's entry is enough to repeat its run.
    const Value input = qjson::Object{{"bars", bars},
                                      {"contract", contract},
                                      {"feeBps", pinned_fee()},
                                      {"params", *entry.find("params")}};
    const Value single = answer_of(run_tilvar({"backtest"}, qjson::canonical_json::write(input)));
    const Value& metrics = *single.find("metrics");
    EXPECT_EQ(*entry.find("metrics"), summary_of_metrics(metrics))
        << qjson::canonical_json::write(entry);
    // Only these four metrics are filled in and the other members keep their defaults. The score
    // is then worked out from what the backtest printed, not from anything the sweep says about
    // the candidate except the shared benchmark.
    tce::BacktestMetrics scored;
    scored.trades = metrics.find("trades")->as_unsigned();
    scored.pnl_pct = number(*metrics.find("pnl_pct"));
    scored.max_drawdown_pct = number(*metrics.find("max_drawdown_pct"));
    scored.win_rate_pct = number(*metrics.find("win_rate_pct"));
    EXPECT_EQ(*entry.find("qualityScore"),
              Value::from_f64(tce::strategy_quality_score_v2_for_metrics(
                  scored, number(*answer->find("benchmarkReturnPct")))));
  }
}

TEST(SweepEvaluationTest, TheAnswerIsTheSameOnAnyNumberOfThreads) {
  const std::string input = pinned_sweep_input();
  // Whole output texts are compared, so the order of the candidates and the form of each number
  // must match too. A hundred candidates divide evenly by neither 7 nor 64, so threads cannot all
  // get equal shares.
  for (const char* threads : {"1", "7", "64"}) {
    EXPECT_EQ(run_tilvar({"sweep", "--threads", threads}, input).out, pinned_sweep_answer())
        << threads;
  }
  // Asked for, the progress line is drawn on stderr and cleared at the end;
  // the answer is the same. (Unasked, stderr is no terminal here and stays
  // empty, as every other run in these tests shows.)
  const ProcessOutcome drawn = run_tilvar({"sweep", "--threads", "2", "--progress"}, input);
  // Stdout is compared directly because answer_of requires an empty stderr, which a run with a
  // progress line does not have.
  EXPECT_EQ(drawn.out, pinned_sweep_answer());
  EXPECT_NE(drawn.err.find("tilvar sweep: 100 of 100 candidates"), std::string::npos) << drawn.err;
  // The carriage return goes back to the first column and the escape sequence erases to the end of
  // the line, so the terminal is left with no remains of the progress text.
  EXPECT_TRUE(drawn.err.ends_with("\r\x1b[K")) << drawn.err;

  // A shortened list could depend on which thread finishes first, so --top gets its own comparison
  // between one thread and seven.
  const std::string top = run_tilvar({"sweep", "--threads", "1", "--top", "7"}, input).out;
  EXPECT_EQ(run_tilvar({"sweep", "--threads", "7", "--top", "7"}, input).out, top);

  // --top keeps the seven best of the full list, best first, ties by index;
  // the count and the best still cover all hundred.
  auto full = qjson::read(pinned_sweep_answer());
  auto kept = qjson::read(top);
  ASSERT_TRUE(full && kept);
  qjson::Array ranked = full->find("candidates")->as_array();
  // The full list is in index order and a stable sort leaves equal scores as they were, which
  // gives the tie rule without comparing indexes.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Value& a, const Value& b) {
    return number(*a.find("qualityScore")) > number(*b.find("qualityScore"));
  });
  ranked.resize(7);
  EXPECT_EQ(*kept->find("candidates"), Value(ranked));
  EXPECT_EQ(*kept->find("bestGlobalIndex"), *full->find("bestGlobalIndex"));
  EXPECT_EQ(*kept->find("candidatesEvaluated"), Value::unsigned_integer(100));
  // Ties the two rules together: the first of the ranking must be the candidate that the sweep
  // names as best, also when scores are equal.
  EXPECT_EQ(*ranked.front().find("globalIndex"), *full->find("bestGlobalIndex"));
}

// A market of gentle steps up, in which only the external series decides
// entries: a take profit of 50 % or more is never reached, so every trade ends
// by its 5-bar timeout.
constexpr std::string_view kDominanceContract =
    "entry:\n condition: external(btc dominance) > 50\n"
    "exit:\n timeout: 5 bars\n"
    "params:\n take_profit_pct: min=50 max=60\n";

// [[name, value]]. Spelt out: a braced list holding one Array copies it.
Value one_pair(const char* name, double value) {
  // Builds a list of one pair, such as [["takeProfitPct", 55.0]], the form in which the backtest
  // takes its parameters.
  qjson::Array pairs;
  pairs.push_back(qjson::Array{Value(name), Value::from_f64(value)});
  return pairs;
}

// Above 50 at bars 40 (before the first entry bar), 60 and 72; exactly 50 at 66.
Value dominance_series(std::size_t count) {
  // Entries not set below stay null, which the tool accepts as a bar without a value. The count
  // must be above 72, the highest index written.
  qjson::Array series(count);
  series[40] = Value::from_f64(70.0);
  series[60] = Value::from_f64(51.0);
  // Lies on the threshold, so it must not trigger the contract's strict `> 50`. It is written as
  // an integer where the entries at 40 and 60 are floats, so both number forms are read.
  series[66] = Value::unsigned_integer(50);
  series[72] = Value::unsigned_integer(80);
  return series;
}

TEST(SweepEvaluationTest, ExternalSeriesDecideEntriesInBacktestAndSweep) {
  const Value bars = stepping_bars(90);
  const Value external = qjson::Object{{"BTC Dominance", dominance_series(90)}};
  const Value backtest =
      answer_of(run_tilvar({"backtest"}, qjson::canonical_json::write(Value(qjson::Object{
                                             {"bars", bars},
                                             {"contract", kDominanceContract},
                                             {"external", external},
                                             {"feeBps", Value::unsigned_integer(0)},
                                             {"params", one_pair("takeProfitPct", 55.0)},
                                         }))));
  const Value& metrics = *backtest.find("metrics");
  const qjson::Array& trades = metrics.find("trade_log")->as_array();
  ASSERT_EQ(trades.size(), 2u) << qjson::canonical_json::write(metrics);
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {{60, 65}, {72, 77}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*trades[i].find("entry_index"), Value::unsigned_integer(expected[i].first));
    EXPECT_EQ(*trades[i].find("exit_index"), Value::unsigned_integer(expected[i].second));
    EXPECT_EQ(*trades[i].find("reason"), Value("timeout"));
  }
  EXPECT_EQ(*metrics.find("win_rate_pct"), Value::from_f64(100.0));

  qjson::Object sweep{{"bars", bars},
                      {"contract", kDominanceContract},
                      {"end", Value::unsigned_integer(2)},
                      {"external", external},
                      {"feeBps", Value::unsigned_integer(0)},
                      {"start", Value::unsigned_integer(0)},
                      {"universeSize", Value::unsigned_integer(2)}};
  const Value swept = answer_of(
      run_tilvar({"sweep", "--threads", "2"}, qjson::canonical_json::write(Value(sweep))));
  for (const Value& entry : swept.find("candidates")->as_array()) {
    EXPECT_EQ(*entry.find("metrics"), summary_of_metrics(metrics));
  }

  // The file form cuts the series with the bars: over bars 5..89 the entries
  // keep their bars, so the same two trades (now at 55 -> 60 and 67 -> 72).
  ScratchDir dir;
  const std::string contract_file = dir.write("c.tvs", std::string(kDominanceContract));
  const std::string bars_file = dir.write("bars.json", qjson::canonical_json::write(bars));
  const std::string external_file = dir.write("ext.json", qjson::canonical_json::write(external));
  const std::vector<std::string> file_form = {
      "sweep", contract_file, "--universe", "2",         "--bars", bars_file,    "--from",
      "5",     "--to",        "90",         "--fee-bps", "0",      "--external", external_file};
  qjson::Object windowed = sweep;
  windowed["bars"] = qjson::Array(bars.as_array().begin() + 5, bars.as_array().end());
  const qjson::Array& series = external.find("BTC Dominance")->as_array();
  windowed["external"] =
      qjson::Object{{"BTC Dominance", qjson::Array(series.begin() + 5, series.end())}};
  // The answer records where the window lies in the file.
  windowed["from"] = Value::unsigned_integer(5);
  windowed["to"] = Value::unsigned_integer(90);
  const ProcessOutcome from_files = run_tilvar(file_form);
  EXPECT_EQ(from_files.out,
            run_tilvar({"sweep"}, qjson::canonical_json::write(Value(windowed))).out);
  EXPECT_EQ(*qjson::value_at(answer_of(from_files), "/candidates/0/metrics/closedTrades"),
            Value::unsigned_integer(2));
  const std::string short_file = dir.write(
      "short.json", qjson::canonical_json::write(Value(
                        qjson::Object{{"d", qjson::Array(series.begin(), series.end() - 1)}})));
  std::vector<std::string> short_form = file_form;
  short_form.back() = short_file;
  EXPECT_EQ(failure_of(run_tilvar(short_form)),
            short_file + ": series d has 89 entries, one per bar (90) is needed");

  // Without the series no external atom holds: refused, since nothing could
  // trade; read as the engine reads it (lenient), nothing trades.
  sweep.erase("external");
  const ProcessOutcome refused = run_tilvar({"sweep"}, qjson::canonical_json::write(Value(sweep)));
  EXPECT_TRUE(refused.exited_with(1));
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("error: series `btc dominance` is named, but no external series are "
                             "given: the atom is false at every bar (give them with --external "
                             "FILE, or \"external\" on stdin) [unknown-series]"),
            std::string::npos)
      << refused.err;
  sweep["lenient"] = true;
  const Value unseen = answer_of(run_tilvar({"sweep"}, qjson::canonical_json::write(Value(sweep))));
  for (const Value& entry : unseen.find("candidates")->as_array()) {
    EXPECT_EQ(*qjson::value_at(entry, "/metrics/closedTrades"), Value::unsigned_integer(0));
  }
}

// A universe as large as its grid: fast and slow over 1..10000 hold
// 49,995,000 valid sets. With --top 10 the last 95,000 of them run in an
// address space of 1 GiB (the walk goes straight to the range's start);
// without --top the answer would hold every row, and the memory estimate
// refuses it before any work.
TEST(SweepEvaluationTest, ATopSweepPastTenMillionCandidatesRunsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space at start, so no
  // process of a sanitized build starts under this address-space limit.
  GTEST_SKIP() << "needs a build without the address sanitizer";
#endif
  ScratchDir dir;
  const std::string contract = dir.write("wide.tilvar",
                                         "entry:\n  condition: ema(fast) crosses above ema(slow)\n"
                                         "exit:\n  take_profit: 2%\nparams:\n"
                                         "  fast: min=1 max=10000 type=int\n"
                                         "  slow: min=1 max=10000 type=int\n");
  const std::string bars = dir.write("bars.json", qjson::canonical_json::write(stepping_bars(100)));
  const auto limited = [&](const std::string& options) {
    return run_program("/bin/bash", {"-c", "ulimit -v 1048576; exec " + kTilvar + " sweep " +
                                               contract + " --universe 49995000 --bars " + bars +
                                               " --fee-bps 0 --threads 2 " + options});
  };
  const Value top = answer_of(limited("--range 49900000:49995000 --top 10"));
  EXPECT_EQ(*top.find("candidatesEvaluated"), Value::unsigned_integer(95'000));
  EXPECT_EQ(top.find("candidates")->as_array().size(), 10u);
  EXPECT_EQ(*top.find("universeSize"), Value::unsigned_integer(49'995'000));
  // No set trades over these bars, so the ten best are the range's first ten.
  EXPECT_EQ(*qjson::value_at(top, "/candidates/9/globalIndex"),
            Value::unsigned_integer(49'900'009));
  EXPECT_EQ(failure_of(limited("")),
            "49995000 candidates of 2 parameters need about 230767 MiB, more than the 1024 MiB of "
            "memory available; choose a narrower range");
}

TEST(SweepEvaluationTest, BadInputsAreRefusedBeforeAnyAnswer) {
  const Value bars = stepping_bars(90);
  const auto input = [&](std::initializer_list<std::pair<const char*, Value>> changes,
                         std::initializer_list<const char*> removed = {}) {
    // Lenient: the series the contract names is left out of most rows.
    qjson::Object document{{"bars", bars},
                           {"contract", kDominanceContract},
                           {"end", Value::unsigned_integer(2)},
                           {"feeBps", Value::unsigned_integer(0)},
                           {"lenient", true},
                           {"start", Value::unsigned_integer(0)},
                           {"universeSize", Value::unsigned_integer(2)}};
    for (const auto& [key, value] : changes) document[key] = value;
    for (const char* key : removed) document.erase(key);
    return qjson::canonical_json::write(Value(std::move(document)));
  };
  qjson::Array worded = dominance_series(90).as_array();
  worded[61] = Value("high");
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {input({{"bars", Value(qjson::Array{Value(qjson::Object{})})}}),
       "bars are invalid: /bars/0: missing field `open`"},
      {input({{"bars", stepping_bars(12)}}),
       "candidate 0 failed: not enough bars: need at least 60, got 12"},
      // A universe short of its declared size is the answer, however its
      // candidates would have run.
      {input({{"bars", stepping_bars(12)},
              {"start", Value::unsigned_integer(1)},
              {"universeSize", Value::unsigned_integer(1000)}}),
       "the contract's grid holds 11 valid sets (takeProfitPct 11): use \"universeSize\": 11 "
       "or less"},
      {input({{"external", Value(qjson::Object{{"dominance", dominance_series(89)}})}}),
       "/external/dominance has 89 entries, one per bar (90) is needed"},
      {input({{"external", Value(qjson::Object{{"a/b", Value(std::move(worded))}})}}),
       "/external/a~1b/61 must be a number or null"},
      {input({{"external", Value(qjson::Object{{"BTC dominance", dominance_series(90)},
                                               {"btc-dominance", dominance_series(90)}})}}),
       "external series \"BTC dominance\" and \"btc-dominance\" both name the series "
       "btc_dominance"},
      {input({{"external", Value(qjson::Array{})}}),
       "`external` must be an object of series, each a list of numbers or nulls"},
      {input({}, {"feeBps"}), "`feeBps` must be a finite number of at least 0"},
      {input({{"feeBps", Value("10")}}), "`feeBps` must be a finite number of at least 0"},
      {input({{"feeBps", Value::from_f64(-1e308)}}),
       "`feeBps` must be a finite number of at least 0"},
      {input({}, {"bars"}), "`feeBps` needs `bars`"},
      {input({{"end", Value::unsigned_integer(3)}}), "`end` is beyond `universeSize`"},
      {input({{"start", Value::unsigned_integer(2)}, {"end", Value::unsigned_integer(1)}}),
       "`start` is after `end`"},
      {input({{"universeSize", Value::unsigned_integer(100'000'001)}}),
       "the contract's grid holds 11 valid sets (takeProfitPct 11): use \"universeSize\": 11 or "
       "less"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(run_tilvar({"sweep"}, c.input)), c.message) << c.message;
  }

  const std::vector<std::vector<std::string>> usage_lines = {
      {"sweep", "--top", "0"},
      {"sweep", "--threads", "0"},
      {"sweep", "--threads", "many"},
      {"sweep", "--bogus"},
      {"sweep", "--top"},
      {"sweep", "--progress", "--no-progress"},
  };
  for (const auto& line : usage_lines) {
    const ProcessOutcome outcome = run_tilvar(line, input({}));
    EXPECT_TRUE(outcome.exited_with(2)) << line[1] << outcome.describe_end();
    EXPECT_EQ(outcome.out, "") << line[1];
    EXPECT_TRUE(outcome.err.starts_with("tilvar: ")) << outcome.err;
  }
}

}  // namespace
}  // namespace tilvar::testing
