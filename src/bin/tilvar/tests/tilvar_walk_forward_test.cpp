// `tilvar walk-forward`: the golden run of the pinned contract, folds that can
// be followed by hand, the window arithmetic and the refusals.
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// The pinned contract over all 1000 pinned bars: train 400, test 100, universe
// 100, six folds.
constexpr std::string_view kGoldenFingerprint =
    "02e6c44014acaac691fafe41cd17bd0cda03c4c2af01d6327cb8f7842240f93e";

std::string fixture(const char* name) { return (kSourceDir / "fixtures" / name).string(); }

// Only the thread count varies, so a difference between two runs can come from nothing else.
std::vector<std::string> golden_line(const char* threads) {
  return {"walk-forward", fixture("contract.tilvar"),
          "--bars",       fixture("market_bars.json"),
          "--universe",   "100",
          "--train",      "400",
          "--test",       "100",
          "--threads",    threads};
}

TEST(WalkForwardTest, TheGoldenRunIsPinnedAndTheSameInEveryForm) {
  const ProcessOutcome outcome = run_tilvar(golden_line("1"));
  const Value document = answer_of(outcome);
  EXPECT_EQ(*document.find("walkForwardFingerprintSha256"), Value(kGoldenFingerprint));
  EXPECT_EQ(*document.find("walkForwardId"), Value("TGWF-02E6C44014ACAAC691FA"));
  EXPECT_EQ(*document.find("schema"), Value("quenrith.tilvar_walk_forward.v1"));
  EXPECT_EQ(document.find("folds")->as_array().size(), 6u);

  // The fingerprint is the SHA-256 of the document's canonical text without it
  // and the identifier.
  qjson::Object body = document.as_object();
  body.erase("walkForwardFingerprintSha256");
  body.erase("walkForwardId");
  EXPECT_EQ(qjson::sha256_bytes(qjson::canonical_json::write(Value(body))), kGoldenFingerprint);

  EXPECT_EQ(run_tilvar(golden_line("7")).out, outcome.out);
  auto bars = qjson::read(read_text(fixture("market_bars.json")));
  ASSERT_TRUE(bars.has_value());
  const Value input = qjson::Object{{"bars", *bars},
                                    {"contract", read_text(fixture("contract.tilvar"))},
                                    {"test", Value::unsigned_integer(100)},
                                    {"train", Value::unsigned_integer(400)},
                                    {"universeSize", Value::unsigned_integer(100)}};
  EXPECT_EQ(run_tilvar({"walk-forward"}, qjson::canonical_json::write(input)).out, outcome.out);
}

// Gentle steps up; only the external series opens positions and every one
// ends by its 5-bar timeout (a take profit of 50 % or more is never reached).
constexpr std::string_view kDominanceContract =
    "entry:\n condition: external(dominance) > 50\n"
    "exit:\n timeout: 5 bars\n"
    "params:\n take_profit_pct: min=50 max=60\n";

// Bars not listed stay null, which means no signal; the listed ones get 80, above the contract's
// threshold of 50. Each position must be below `count`, as it indexes the series directly.
Value signals_at(std::size_t count, std::initializer_list<std::size_t> bars) {
  qjson::Array series(count);
  for (std::size_t bar : bars) series[bar] = Value::from_f64(80.0);
  return series;
}

std::string walk_input(const Value& bars,
                       std::initializer_list<std::pair<const char*, Value>> more) {
  // By default a series that never signals: the contract names it, so it must
  // be given, and nothing trades.
  const std::size_t count = bars.is_array() ? bars.as_array().size() : 0;
  qjson::Object input{{"bars", bars},
                      {"contract", kDominanceContract},
                      {"external", qjson::Object{{"dominance", signals_at(count, {})}}},
                      {"test", Value::unsigned_integer(30)},
                      {"train", Value::unsigned_integer(60)},
                      {"universeSize", Value::unsigned_integer(2)}};
  for (const auto& [key, value] : more) input[key] = value;
  return qjson::canonical_json::write(Value(std::move(input)));
}

TEST(WalkForwardTest, TwoFoldsFollowedByHand) {
  // 120 bars, train 60, test 30: folds at 0 and 30. Signals at 58 (fold 0's
  // training, where it trades, and its test run's warm-up, where it must not),
  // 62 (fold 0's test), 86 (fold 0's test and fold 1's training, whose first
  // entry bar 55 is bar 85) and 95 (fold 1's test).
  const Value external = qjson::Object{{"Dominance", signals_at(120, {58, 62, 86, 95})}};
  const ProcessOutcome outcome =
      run_tilvar({"walk-forward"}, walk_input(stepping_bars(120), {{"external", external}}));
  const Value answer = answer_of(outcome);

  // The file form reads the same series, indexed like the whole bars file.
  ScratchDir dir;
  EXPECT_EQ(
      run_tilvar({"walk-forward", dir.write("c.tvs", std::string(kDominanceContract)), "--bars",
                  dir.write("b.json", qjson::canonical_json::write(stepping_bars(120))),
                  "--external", dir.write("e.json", qjson::canonical_json::write(external)),
                  "--universe", "2", "--train", "60", "--test", "30"})
          .out,
      outcome.out);
  const qjson::Array& folds = answer.find("folds")->as_array();
  // A third fold would start at 60 and need bars up to 150, but there are 120.
  ASSERT_EQ(folds.size(), 2u);
  // The prices rise by 0.5 a bar from 100, so bar 62 closes at 131.0. Fold 0's test return is
  // 133.5 / 131.0 × 144.5 / 143.0 = 1.02977, or 2.98 % after rounding, with no fee taken off. Its
  // 90 processed bars are 60 of warm-up and 30 of test. Curve points carry bar numbers of the
  // whole series, not of the window: 67 is where the first trade closes.
  const struct {
    const char* pointer;
    Value expected;
  } facts[] = {
      {"/0/trainWindow", qjson::Array{Value::unsigned_integer(0), Value::unsigned_integer(60)}},
      {"/0/testWindow", qjson::Array{Value::unsigned_integer(60), Value::unsigned_integer(90)}},
      {"/1/trainWindow", qjson::Array{Value::unsigned_integer(30), Value::unsigned_integer(90)}},
      {"/1/testWindow", qjson::Array{Value::unsigned_integer(90), Value::unsigned_integer(120)}},
      // Both sets trade alike, so the first stays best.
      {"/0/bestGlobalIndex", Value::unsigned_integer(0)},
      {"/1/bestGlobalIndex", Value::unsigned_integer(0)},
      {"/0/trainMetrics/closedTrades", Value::unsigned_integer(1)},  // 58 -> final close at 59
      {"/1/trainMetrics/closedTrades", Value::unsigned_integer(1)},  // 86 -> final close at 89
      // 62 -> 67: 131.0 to 133.5, 86 -> final close at 89: 143.0 to 144.5;
      // 95 -> 100: 147.5 to 150.0.
      {"/0/testMetrics/closedTrades", Value::unsigned_integer(2)},
      {"/0/testMetrics/totalReturnPct", Value::from_f64(2.98)},
      {"/1/testMetrics/closedTrades", Value::unsigned_integer(1)},
      {"/1/testMetrics/totalReturnPct", Value::from_f64(1.69)},
      {"/0/testMetrics/barsProcessed", Value::unsigned_integer(90)},
      {"/0/testEquityCurve/1/0", Value::unsigned_integer(67)},
      {"/0/testEquityCurve/2/0", Value::unsigned_integer(89)},
      {"/1/testEquityCurve/1/0", Value::unsigned_integer(100)},
  };
  // Wrapping the array in a value of its own makes the pointers start at the fold number, without
  // a `/folds` prefix.
  const Value list = folds;
  for (const auto& fact : facts) {
    const Value* found = qjson::value_at(list, fact.pointer);
    // Stops the test here when a path is missing, since the next line dereferences the result.
    ASSERT_NE(found, nullptr) << fact.pointer;
    EXPECT_EQ(*found, fact.expected) << fact.pointer;
  }
  const Value& summary = *answer.find("outOfSample");
  EXPECT_EQ(*summary.find("closedTrades"), Value::unsigned_integer(3));
  // Both folds chose set 0, so there is one distinct set.
  EXPECT_EQ(*summary.find("distinctBestSets"), Value::unsigned_integer(1));
  // Prices only rise while a position is open, so no fold falls below an earlier peak.
  EXPECT_EQ(*summary.find("worstDrawdownPct"), Value::from_f64(0.0));
  // Compounds the rounded fold returns, not the raw ones: 1.0298 × 1.0169 = 1.04720, about 4.72 %.
  // The comparison is exact, so the order of operations is part of the expectation; regrouping the
  // terms could change the last bit.
  EXPECT_EQ(*summary.find("compoundedReturnPct"),
            Value::from_f64(((1.0 + 2.98 / 100.0) * (1.0 + 1.69 / 100.0) - 1.0) * 100.0));
  EXPECT_NE(answer.find("externalSha256"), nullptr);
}

TEST(WalkForwardTest, WindowsRollByTheStepWithinFromAndTo) {
  const struct {
    std::uint64_t step, from, to;
    std::vector<std::uint64_t> starts;
  } cases[] = {
      // Test windows of 30 bars every 20 bars overlap; the fold at 90 would
      // end at 180, past 170.
      {20, 10, 170, {10, 30, 50, 70}},
      // The default step is the test length; a fold may end exactly at `to`.
      {30, 0, 150, {0, 30, 60}},
      {45, 5, 200, {5, 50, 95}},
  };
  for (const auto& c : cases) {
    // All cases use 200 bars. In the first two `to` lies below that, so the limit under test is
    // `to` and not the end of the data. In the third a fold at 140 would end at 230, past 200.
    const Value answer = answer_of(run_tilvar(
        {"walk-forward"}, walk_input(stepping_bars(200), {{"step", Value::unsigned_integer(c.step)},
                                                          {"from", Value::unsigned_integer(c.from)},
                                                          {"to", Value::unsigned_integer(c.to)}})));
    const qjson::Array& folds = answer.find("folds")->as_array();
    // Must stop the test on a mismatch, because the loop indexes `c.starts` by fold number.
    ASSERT_EQ(folds.size(), c.starts.size()) << c.step;
    for (std::size_t k = 0; k < folds.size(); ++k) {
      // `starts` lists training starts. With train 60 and test 30, a start of 10 gives training
      // bars 10 to 70 and test bars 70 to 100, ends exclusive.
      const std::uint64_t s = c.starts[k];
      EXPECT_EQ(*folds[k].find("trainWindow"),
                Value(qjson::Array{Value::unsigned_integer(s), Value::unsigned_integer(s + 60)}));
      EXPECT_EQ(*folds[k].find("testWindow"), Value(qjson::Array{Value::unsigned_integer(s + 60),
                                                                 Value::unsigned_integer(s + 90)}));
    }
    EXPECT_EQ(*answer.find("step"), Value::unsigned_integer(c.step));
    EXPECT_EQ(*answer.find("to"), Value::unsigned_integer(c.to));
  }
}

// What the loop reports in one run.
struct LoopEquity final : tilvarscript_cuda_engine::cpu::EquityObserver {
  std::map<std::size_t, double> marks;
  std::vector<std::pair<std::size_t, double>> exits;
  void on_bar(std::size_t bar, double equity) override { marks[bar] = equity; }
  void on_exit(std::size_t bar, double equity) override { exits.emplace_back(bar, equity); }
};

TEST(WalkForwardTest, TestEquityCurvesAreTheLoopsOwnEquity) {
  namespace tce = tilvarscript_cuda_engine;
  auto bars = tce::bars_from_json(read_text(fixture("market_bars.json")));
  ASSERT_TRUE(bars.has_value());
  std::string contract = read_text(fixture("contract.tilvar"));
  const std::string pinned_size = "size: 50%";
  const std::size_t size_at = contract.find(pinned_size);
  ASSERT_NE(size_at, std::string::npos);
  for (const char* size : {"size: 25%", "size: 100%", "size: 150%"}) {
    contract.replace(size_at, contract.find('\n', size_at) - size_at, size);
    ScratchDir dir;
    const Value document = answer_of(run_tilvar(
        {"walk-forward", dir.write("c.tilvar", contract), "--bars", fixture("market_bars.json"),
         "--universe", "4", "--train", "300", "--test", "100"}));
    auto plan = tce::parse_tilvarscript_plan(contract);
    ASSERT_TRUE(plan.has_value()) << size;
    std::size_t exits = 0;
    for (const Value& fold : document.find("folds")->as_array()) {
      const std::uint64_t start = qjson::value_at(fold, "/trainWindow/0")->as_unsigned();
      const std::uint64_t begin = qjson::value_at(fold, "/testWindow/0")->as_unsigned();
      const std::uint64_t end = qjson::value_at(fold, "/testWindow/1")->as_unsigned();
      const std::string label = std::string(size) + ", fold at " + std::to_string(begin);

      // The fold's choice run again by the reference loop over the same bars,
      // watched from outside.
      tce::ParamSet params;
      for (const Value& pair : fold.find("params")->as_array()) {
        params.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].number_as_f64());
      }
      const tce::BacktestRequest request{
          .plan = tce::apply_sweep_params_to_plan(*plan, params),
          .bars = std::vector<tce::Bar>(bars->begin() + static_cast<std::ptrdiff_t>(start),
                                        bars->begin() + static_cast<std::ptrdiff_t>(end)),
          .fee_bps = 0.0,
          .mode = tce::ExecutionMode::CpuReference};
      LoopEquity loop;
      ASSERT_TRUE(
          tce::cpu::run_reference_from_entry(request, nullptr, begin - start, &loop).has_value());
      exits += loop.exits.size();

      // The window's first and last bars and every exit bar, each with the
      // last equity the loop held there.
      std::map<std::uint64_t, double> expected{{begin, loop.marks.at(begin - start)},
                                               {end - 1, loop.marks.at(end - 1 - start)}};
      for (const auto& [bar, equity] : loop.exits) expected[start + bar] = equity;
      std::vector<std::pair<std::uint64_t, double>> curve;
      for (const Value& point : fold.find("testEquityCurve")->as_array()) {
        curve.emplace_back(point.as_array()[0].as_unsigned(), point.as_array()[1].number_as_f64());
      }
      EXPECT_EQ(curve,
                (std::vector<std::pair<std::uint64_t, double>>(expected.begin(), expected.end())))
          << label;
      const double final_cash = std::round(curve.back().second * 100.0) / 100.0;
      EXPECT_EQ(Value::from_f64(final_cash), *qjson::value_at(fold, "/testMetrics/equityFinal"))
          << label;
      if (std::string(size) == "size: 150%" && begin == 500) {
        // Once drawn from the trade log without the clamp: 9166.40 here,
        // followed by a second point at bar 599.
        EXPECT_EQ(curve.back().first, 599u);
        EXPECT_EQ(final_cash, 9441.57);
      }
    }
    EXPECT_GT(exits, 10u) << size;
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after the last match, so overlapping matches count too: `aa`
  // occurs twice in `aaa`.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(WalkForwardTest, TheReportDrawsEachFoldAndTheStitchedCurve) {
  ScratchDir dir;
  const std::string text = run_tilvar(golden_line("2")).out;
  const std::string document = dir.write("wf.json", text);
  auto parsed = qjson::read(text);
  ASSERT_TRUE(parsed.has_value());
  std::size_t curve_points = 0;
  for (const Value& fold : parsed->find("folds")->as_array()) {
    curve_points += fold.find("testEquityCurve")->as_array().size();
  }

  const Value answer =
      answer_of(run_tilvar({"report", "--walk-forward", document, "--out", dir.file("wf.svg")}));
  EXPECT_EQ(*answer.find("walkForwardId"), Value("TGWF-02E6C44014ACAAC691FA"));
  const std::string svg = read_text(dir.file("wf.svg"));
  EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 80);
  EXPECT_EQ(occurrences(svg, "class=\"fold\""), 6u);
  // The chosen set under each fold: four parameter lines per fold.
  EXPECT_EQ(occurrences(svg, "class=\"set\""), 24u);
  const std::size_t polyline = svg.find("<polyline id=\"equity\"");
  ASSERT_NE(polyline, std::string::npos);
  const std::string points = svg.substr(polyline, svg.find("/>", polyline) - polyline);
  EXPECT_EQ(occurrences(points, ","), curve_points);
  // Each test window's start on the curve's axis, in the bars' own time.
  for (const Value& fold : parsed->find("folds")->as_array()) {
    std::string start(fold.find("testWindowTimes")->as_array()[0].as_string());
    start.resize(16);
    start[10] = ' ';  // the axis writes the date and the minute
    EXPECT_NE(svg.find(">" + start + "<"), std::string::npos) << start;
  }

  answer_of(
      run_tilvar({"report", "--walk-forward", document, "--out", dir.file("wf.html"), "--html"}));
  const std::string html = read_text(dir.file("wf.html"));
  EXPECT_NE(html.find("<table id=\"folds\">"), std::string::npos);
  EXPECT_EQ(occurrences(html, "<tr><td>"), 6u);
}

// A window that closed no trade is drawn as such, never as a 0.00 % bar; past
// what fits under the folds, the chosen sets go to a legend of the distinct
// ones and the folds are numbered.
TEST(WalkForwardTest, TheReportDrawsWindowsWithoutATradeAsSuchAtAnyNumberOfFolds) {
  const struct {
    const char *train, *test;
    std::size_t folds;
    bool sets_under_folds;
  } cases[] = {{"400", "100", 6, true}, {"100", "15", 60, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const ProcessOutcome run =
        run_tilvar({"walk-forward", (kSourceDir / "fixtures" / "contract.tilvar").string(),
                    "--bars", (kSourceDir / "fixtures" / "market_bars.json").string(), "--universe",
                    "100", "--train", c.train, "--test", c.test});
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    auto parsed = qjson::read(run.out);
    ASSERT_TRUE(parsed.has_value());
    const std::string document = dir.write("wf.json", run.out);
    answer_of(run_tilvar({"report", "--walk-forward", document, "--out", dir.file("wf.svg")}));
    const std::string svg = read_text(dir.file("wf.svg"));

    std::vector<std::string> without_trade;
    std::set<std::uint64_t> chosen;
    const qjson::Array& folds = parsed->find("folds")->as_array();
    ASSERT_EQ(folds.size(), c.folds);
    for (const Value& fold : folds) {
      const std::string k = std::to_string(fold.find("fold")->as_unsigned());
      for (const char* window : {"train", "test"}) {
        const Value* trades =
            qjson::value_at(fold, std::string("/") + window + "Metrics/closedTrades");
        if (trades->as_unsigned() == 0) {
          without_trade.push_back("fold " + k +
                                  (window == std::string("train") ? ", training" : ", test"));
        }
      }
      chosen.insert(fold.find("bestGlobalIndex")->as_unsigned());
    }
    ASSERT_FALSE(without_trade.empty());
    const std::regex no_trade(
        "class=\"no-trade-window\"[^>]*><title>(fold \\d+, \\w+) bars "
        "[^<]*: no trade</title>");
    std::vector<std::string> drawn;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), no_trade);
         it != std::sregex_iterator(); ++it) {
      drawn.push_back((*it)[1].str());
    }
    EXPECT_EQ(drawn, without_trade) << c.folds;
    EXPECT_EQ(occurrences(svg, "class=\"bar\""), 2 * c.folds - without_trade.size());
    EXPECT_EQ(occurrences(svg, ">0.00 %<"), 0u) << c.folds;
    EXPECT_EQ(occurrences(svg, "class=\"set\" text-anchor=\"middle\">fast "),
              c.sets_under_folds ? c.folds : 0u);
    EXPECT_EQ(occurrences(svg, "class=\"legend\""), c.sets_under_folds ? 0u : chosen.size());
  }
}

TEST(WalkForwardTest, TheReportRefusesADocumentThatDoesNotMatchItsSeal) {
  ScratchDir dir;
  auto genuine = qjson::read(run_tilvar(golden_line("2")).out);
  ASSERT_TRUE(genuine.has_value());
  using Edit = std::function<void(qjson::Object&)>;
  const Edit edit_member = [](qjson::Object& d) {
    d["outOfSample"].as_object()["compoundedReturnPct"] = Value::from_f64(99.0);
  };
  const struct {
    const char* name;
    Edit edit;
    const char* check;
  } cases[] = {
      {"identifier edited",
       [](qjson::Object& d) { d["walkForwardId"] = "TGWF-TAMPERED0000000000"; }, "walk-forward-id"},
      {"fingerprint edited",
       [](qjson::Object& d) { d["walkForwardFingerprintSha256"] = std::string(64, '0'); },
       "walk-forward-fingerprint"},
      {"member edited under the old seal", edit_member, "walk-forward-fingerprint"},
      {"member edited and the fingerprint made again, not the identifier",
       [&](qjson::Object& d) {
         edit_member(d);
         qjson::Object body = d;
         body.erase("walkForwardFingerprintSha256");
         body.erase("walkForwardId");
         d["walkForwardFingerprintSha256"] =
             qjson::sha256_bytes(qjson::canonical_json::write(Value(std::move(body))));
       },
       "walk-forward-id"},
  };
  for (const auto& c : cases) {
    qjson::Object document = genuine->as_object();
    c.edit(document);
    const std::string forged =
        dir.write("forged.json", qjson::canonical_json::write(Value(std::move(document))));
    for (const char* form : {"x.svg", "x.html"}) {
      std::vector<std::string> line = {"report", "--walk-forward", forged, "--out", dir.file(form)};
      if (std::string_view(form) == "x.html") line.push_back("--html");
      const std::string message = failure_of(run_tilvar(line));
      EXPECT_TRUE(message.starts_with(forged + ": check " + c.check + " failed: "))
          << c.name << ": " << message;
      EXPECT_FALSE(std::filesystem::exists(dir.file(form))) << c.name;
    }
  }
}

TEST(WalkForwardTest, BadInputsAreRefused) {
  const Value bars = stepping_bars(120);
  const auto with = [&](const char* key, Value value) { return walk_input(bars, {{key, value}}); };
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {with("train", Value::unsigned_integer(0)),
       "`train` must be at least 60 bars, the engine's minimum, not 0"},
      {with("test", Value::unsigned_integer(0)), "`test` must be at least 1 bar"},
      {with("step", Value::unsigned_integer(0)), "`step` must be at least 1 bar"},
      {with("to", Value::unsigned_integer(121)), "`to` is 121, beyond the 120 bars"},
      {with("train", Value::unsigned_integer(100)),
       "no fold fits: train 100 and test 30 need more than the 120 bars from 0 to 120"},
      {with("from", Value::unsigned_integer(31)),
       "no fold fits: train 60 and test 30 need more than the 89 bars from 31 to 120"},
      {with("universeSize", Value::unsigned_integer(12)),
       "the contract's grid holds 11 valid sets (takeProfitPct 11): use \"universeSize\": 11 "
       "or less"},
      {with("bars", Value(qjson::Array{Value(qjson::Object{})})),
       "bars are invalid: /bars/0: missing field `open`"},
      {with("feeBps", Value("ten")), "`feeBps` must be a finite number of at least 0"},
      {with("feeBps", Value::from_f64(-1.0)), "`feeBps` must be a finite number of at least 0"},
      {with("external", Value(qjson::Object{{"dominance", signals_at(119, {})}})),
       "/external/dominance has 119 entries, one per bar (120) is needed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(run_tilvar({"walk-forward"}, c.input)), c.message) << c.message;
  }
  const std::string missing = failure_of(
      run_tilvar({"walk-forward", fixture("contract.tilvar"), "--bars", "/nonexistent/bars.json",
                  "--universe", "100", "--train", "400", "--test", "100"}));
  EXPECT_TRUE(missing.starts_with("/nonexistent/bars.json")) << missing;

  const std::vector<std::vector<std::string>> usage_lines = {
      {"walk-forward", fixture("contract.tilvar"), "--universe", "2", "--train", "60", "--test",
       "30"},
      {"walk-forward", fixture("contract.tilvar"), "--bars", fixture("market_bars.json"), "--train",
       "60", "--test", "30"},
      {"walk-forward", fixture("contract.tilvar"), "--bars", fixture("market_bars.json"),
       "--universe", "2", "--train", "sixty", "--test", "30"},
      {"walk-forward", "--train", "60"},
      {"walk-forward", "--threads", "0"},
  };
  for (const auto& line : usage_lines) {
    const ProcessOutcome outcome = run_tilvar(line);
    EXPECT_TRUE(outcome.exited_with(2)) << outcome.describe_end() << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
}  // namespace tilvar::testing
