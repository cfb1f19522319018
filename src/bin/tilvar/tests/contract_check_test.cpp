// The contract reader's diagnostics, one row per kind, and the tool's check
// command around it.
#include "tilvar_core/contracts/contract_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/reader.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;
using namespace tilvar::testing;

// A contract of one entry condition and one param line around `body`; its
// lines are: 1 "entry:", 2 the condition, 3 `extra` (or empty), 4 "params:", 5
// `param`.
struct Row {
  std::string_view name;
  std::string contract;
  ContractUse use;
  std::size_t line, column;
  Severity severity;
  std::string_view code;
  std::optional<std::string> suggestion;
};

std::string contract(std::string_view condition, std::string_view extra = "",
                     std::string_view param = "fast: min=5 max=9 type=int") {
  return "entry:\n  condition: " + std::string(condition) + "\n" + std::string(extra) +
         "\nparams:\n  " + std::string(param) + "\n";
}

constexpr ContractUse kCheck = ContractUse::Check;
constexpr Severity kError = Severity::Error;
constexpr Severity kWarning = Severity::Warning;

TEST(ContractCheckTest, OneRowPerKindOfDiagnostic) {
  const std::vector<Row> rows = {
      // Atoms that match no form, or that a form passes over for good.
      {"close for price", contract("close > sma(200)"), kCheck, 2, 14, kError, "passed-over",
       "price > sma(200)"},
      {"no form", contract("close > 0"), kCheck, 2, 14, kError, "unknown-form", std::nullopt},
      {"misspelt call", contract("price > smaa(10)"), kCheck, 2, 14, kError, "unknown-call",
       "price > sma(10)"},
      {"cross above", contract("ema(10) cross above ema(50)"), kCheck, 2, 14, kError,
       "unknown-form", "ema(10) crosses above ema(50)"},
      {"crosses over", contract("ema(10) crosses over ema(50)"), kCheck, 2, 14, kError,
       "unknown-form", "ema(10) crosses above ema(50)"},
      {"crossover call", contract("crossover(ema(10), ema(50))"), kCheck, 2, 14, kError,
       "unknown-form", "ema(10) crosses above ema(50)"},
      {"band synonym", contract("price > bollinger_upper(20)"), kCheck, 2, 14, kError,
       "unknown-form", "price > bb_upper(20)"},
      {"unspaced sign", contract("price <sma(50)"), kCheck, 2, 14, kError, "passed-over",
       "price < sma(50)"},
      {"two periods in one call", contract("ema(12, 26) crosses above"), kCheck, 2, 14, kError,
       "passed-over", "ema(12) crosses above ema(26)"},
      {"second atom", contract("rsi(14) < 30 and close > 1"), kCheck, 2, 31, kError, "unknown-form",
       std::nullopt},
      {"symbolic periods in a backtest without them", contract("ema(fast) crosses above ema(slow)"),
       ContractUse::Backtest, 2, 14, kError, "passed-over", std::nullopt},
      // Lines the parser skips or whose values it drops.
      {"unknown section", "entry:\ncondition: rsi(14) < 30\nnotes:\n", kCheck, 3, 1, kError,
       "unknown-section", std::nullopt},
      {"misspelt section", "entry:\ncondition: rsi(14) < 30\nexits:\n", kCheck, 3, 1, kError,
       "unknown-section", "exit:"},
      {"empty directive", "entry:\ncondition: rsi(14) < 30\nexit:\n timeout:\n", kCheck, 4, 2,
       kError, "empty-directive", "timeout: 72 bars"},
      {"misspelt key", contract("rsi(14) < 30", "exit:\n  take_proft: 4%"), kCheck, 4, 3, kError,
       "skipped-line", "take_profit: 4%"},
      {"upper-case connector", contract("rsi(14) < 30", "  AND price > ema(20)"), kCheck, 3, 3,
       kError, "skipped-line", "and price > ema(20)"},
      {"line before any header", "rsi(14) < 30\nentry:\ncondition: rsi(14) < 30\n", kCheck, 1, 1,
       kError, "skipped-line", std::nullopt},
      {"param line without colon", contract("rsi(14) < 30", "", "lookback min=3 max=5"), kCheck, 5,
       3, kError, "skipped-line", std::nullopt},
      {"take_profit without %", contract("rsi(14) < 30", "exit:\n  take_profit: 3"), kCheck, 4, 3,
       kError, "dropped-value", "take_profit: 3%"},
      {"stop_loss without %", contract("rsi(14) < 30", "exit:\n  stop_loss: 2"), kCheck, 4, 3,
       kError, "dropped-value", "stop_loss: 2%"},
      // Param lines.
      {"outside the vocabulary", contract("rsi(14) < 30", "", "oversold_level: min=20 max=30"),
       kCheck, 5, 3, kError, "unknown-param", std::nullopt},
      {"misspelt name", contract("rsi(14) < 30", "", "rsi_lenght: min=7 max=21"), kCheck, 5, 3,
       kError, "unknown-param", "rsiLength: min=7 max=21"},
      {"unknown type word", contract("rsi(14) < 30", "", "rsi_length: min=7 max=21 type=integer"),
       kCheck, 5, 28, kError, "unknown-type", "rsi_length: min=7 max=21 type=int"},
      {"reversed bounds", contract("rsi(14) < 30", "", "rsi_threshold: min=40 max=20"), kCheck, 5,
       3, kError, "reversed-bounds", std::nullopt},
      {"infinite bound", contract("rsi(14) < 30", "", "rsi_threshold: min=20 max=inf"), kCheck, 5,
       3, kError, "non-finite-bounds", std::nullopt},
      // Settings with which no position opens.
      {"negative size", contract("rsi(14) < 30", "  size: -10%"), kCheck, 3, 3, kError,
       "no-position", std::nullopt},
      {"zero capital", "capital: 0\nentry:\ncondition: rsi(14) < 30\n", kCheck, 1, 1, kError,
       "no-position", std::nullopt},
      // A sweep of a contract without a sweep parameter.
      {"nothing to sweep", "entry:\ncondition: rsi(14) < 30\n", ContractUse::Sweep, 1, 1, kError,
       "no-sweep-parameter", std::nullopt},
      {"parse error", "entry:\ncondition: rsi(14) < 30\ncapital: ten\n", kCheck, 3, 1, kError,
       "parse-error", std::nullopt},
      // Legal readings that are easy to misjudge.
      {"period left out", contract("rsi < 30"), kCheck, 2, 14, kWarning, "period-left-out",
       std::nullopt},
      {"period as a word", contract("rsi 14 < 30"), kCheck, 2, 14, kWarning, "period-left-out",
       std::nullopt},
      {"argument that does not read", contract("price > bb_upper(30)"), kCheck, 2, 14, kWarning,
       "default-argument", std::nullopt},
      {"<= read as <", contract("rsi(14) <= 30"), kCheck, 2, 14, kWarning, "operator-read-as",
       std::nullopt},
      {"days read as bars", contract("rsi(14) < 30", "exit:\n  timeout: 10 days"), kCheck, 4, 15,
       kWarning, "unit-ignored", std::nullopt},
      {"directive twice", "capital: 10\ncapital: 20\nentry:\ncondition: rsi(14) < 30\n", kCheck, 2,
       1, kWarning, "duplicate-directive", std::nullopt},
      {"one name declared twice",
       contract("rsi(14) < 30", "", "rsi_length: min=7 max=9\n  rsiLength: min=7 max=9"), kCheck, 6,
       3, kWarning, "duplicate-param", std::nullopt},
      {"a name that rewrites two places",
       "entry:\ncondition: price > sma(200)\nand ema(10) > ema(30)\nparams:\nfast: min=5 max=9 "
       "type=int\n",
       kCheck, 5, 1, kWarning, "rewrite-many-places", std::nullopt},
      {"default outside its bounds",
       contract("rsi(14) < 30", "", "rsi_threshold: min=20 max=30 default=50"), kCheck, 5, 3,
       kWarning, "default-outside-bounds", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContractCheckRequest request;
    request.text = row.contract;
    request.use = row.use;
    const ContractCheck check = check_contract(request);
    ASSERT_FALSE(check.diagnostics.empty()) << row.contract;
    const Diagnostic& d = check.diagnostics.front();
    EXPECT_EQ(d.code, row.code) << d.message;
    EXPECT_EQ(d.line, row.line) << d.message;
    EXPECT_EQ(d.column, row.column) << d.message;
    EXPECT_EQ(d.severity, row.severity);
    EXPECT_EQ(d.suggestion, row.suggestion) << d.message;
    // One diagnostic per row, so that each row shows one kind.
    EXPECT_EQ(check.diagnostics.size(), 1U) << diagnostic_line("c", check.diagnostics.back());
  }
}

// What a rewrite row touches names every place, and a sweep reads the atoms as
// the rewrites leave them.
TEST(ContractCheckTest, ReadsAtomsAfterTheParameters) {
  const std::string symbolic =
      contract("ema(fast) crosses above ema(slow)", "",
               "fast: min=5 max=9 type=int\n  slow: min=20 max=30 type=int");
  ContractCheckRequest sweep;
  sweep.text = symbolic;
  sweep.use = ContractUse::Sweep;
  EXPECT_TRUE(check_contract(sweep).diagnostics.empty());
  const tce::ParamSet set{{"fast", 7.0}, {"slow", 25.0}};
  ContractCheckRequest backtest;
  backtest.text = symbolic;
  backtest.use = ContractUse::Backtest;
  backtest.params = &set;
  EXPECT_TRUE(check_contract(backtest).diagnostics.empty());

  ContractCheckRequest many;
  const std::string two_places =
      "entry:\ncondition: price > sma(200)\nand ema(10) > ema(30)\nparams:\nfast: min=5 max=9 "
      "type=int\n";
  many.text = two_places;
  const ContractCheck check = check_contract(many);
  ASSERT_EQ(check.diagnostics.size(), 1U);
  EXPECT_EQ(check.diagnostics.front().message,
            "`fast` rewrites 2 places: `sma(200)` in line 2 and `ema(10)` in line 3");
  const qjson::Value& rewrites = *check.sweep_parameters.as_array().front().find("rewrites");
  EXPECT_EQ(rewrites.as_array().size(), 2U);
}

// The pinned contract reads cleanly, as does every contract among the fixtures.
TEST(ContractCheckTest, FixtureContractsHaveNoError) {
  const qjson::Value workload =
      *qjson::read(read_text((kSourceDir / "fixtures/workload.json").string()));
  const std::vector<std::string> contracts = {
      read_text((kSourceDir / "fixtures/contract.tilvar").string()),
      std::string(workload.find("executionContract")->find("body")->as_string())};
  for (const std::string& text : contracts) {
    for (ContractUse use : {ContractUse::Check, ContractUse::Sweep, ContractUse::Backtest}) {
      ContractCheckRequest request;
      request.text = text;
      request.use = use;
      const ContractCheck check = check_contract(request);
      EXPECT_TRUE(check.diagnostics.empty())
          << diagnostic_line("contract", check.diagnostics.front());
    }
  }
}

// With bars, each atom is counted over them, and one true on none is a warning;
// with external series, a series they do not hold is an error.
TEST(ContractCheckTest, BarsAndSeriesGiven) {
  const std::vector<tce::Bar> bars = *tce::bars_from_value(stepping_bars(80));
  const std::string text = contract("price > sma(20) and price < sma(20)");
  ContractCheckRequest request;
  request.text = text;
  request.bars = std::span<const tce::Bar>(bars);
  const ContractCheck counted = check_contract(request);
  ASSERT_EQ(counted.diagnostics.size(), 1U);
  EXPECT_EQ(counted.diagnostics.front().code, "never-true");
  EXPECT_EQ(counted.diagnostics.front().column, 34U);
  EXPECT_EQ(*counted.atoms.as_array()[0].find("trueOnBars"), qjson::Value::unsigned_integer(76));

  tce::ExternalSeriesContext series;
  series.series["btc_dominance"] = std::vector<std::optional<double>>(80, 50.0);
  const std::string external = contract("external(BTC Dominance) > 40 and external(funding) > 0");
  ContractCheckRequest with_series;
  with_series.text = external;
  with_series.external = &series;
  const ContractCheck missing = check_contract(with_series);
  ASSERT_EQ(missing.diagnostics.size(), 1U);
  EXPECT_EQ(missing.diagnostics.front().code, "unknown-series");
  EXPECT_EQ(missing.diagnostics.front().column, 47U);
}

TEST(CheckCommandTest, AnswersOnStdoutAndWritesCompilerLines) {
  const ProcessOutcome clean =
      run_tilvar({"check", (kSourceDir / "fixtures/contract.tilvar").string(), "--bars",
                  (kSourceDir / "fixtures/market_bars.json").string()});
  EXPECT_EQ(clean.exit_status, 0);
  EXPECT_EQ(clean.err, "");
  const qjson::Value answer = answer_of(clean);
  EXPECT_EQ(answer.find("diagnostics")->as_array().size(), 0U);
  EXPECT_EQ(answer.find("atoms")->as_array().size(), 2U);
  EXPECT_NE(answer.find("atoms")->as_array()[0].find("trueOnBars"), nullptr);

  ScratchDir dir;
  const std::string file = dir.write("typo.tilvar", "entry:\n  condition: close > sma(200)\n");
  const ProcessOutcome typo = run_tilvar({"check", file});
  EXPECT_EQ(typo.exit_status, 1);
  EXPECT_EQ(typo.err,
            file +
                ":2:14: error: `close > sma(200)` is false at every bar: the pair comparison "
                "form of `sma` needs two single-number periods, and no other form reads it "
                "[passed-over]\n"
                "    condition: close > sma(200)\n"
                "               ^\n"
                "  did you mean `price > sma(200)`?\n");
  const qjson::Value refused = *qjson::read(typo.out);
  EXPECT_EQ(*refused.find("ok"), qjson::Value(false));
  const qjson::Value& first = refused.find("diagnostics")->as_array().front();
  EXPECT_EQ(*first.find("suggestion"), qjson::Value("price > sma(200)"));
  EXPECT_EQ(*first.find("severity"), qjson::Value("error"));

  EXPECT_EQ(run_tilvar({"check"}).exit_status, 2);
  const ProcessOutcome help = run_tilvar({"check", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("docs/language.md"), std::string::npos);
}

}  // namespace
}  // namespace tilvar
