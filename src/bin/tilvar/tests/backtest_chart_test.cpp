// `tilvar report --backtest`: the chart of the very run `tilvar backtest`
// makes of the same options.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

const std::string kContract = (kSourceDir / "fixtures/contract.tilvar").string();
const std::string kBars = (kSourceDir / "fixtures/market_bars.json").string();

std::vector<std::string> run_options(const std::string& contract = kContract) {
  return {contract,
          "--bars",
          kBars,
          "--to",
          "800",
          "--fee-bps",
          "10",
          "--set",
          "fast=12",
          "--set",
          "slow=22",
          "--set",
          "rsiThreshold=63.33333333333333",
          "--set",
          "takeProfitPct=5"};
}

ProcessOutcome chart(const std::string& out, std::vector<std::string> extra = {},
                     const std::string& contract = kContract) {
  std::vector<std::string> arguments = {"report", "--backtest"};
  for (std::string& option : run_options(contract)) arguments.push_back(std::move(option));
  arguments.insert(arguments.end(), {"--out", out});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return run_tilvar(arguments);
}

std::vector<std::smatch> matches(const std::string& text, const std::regex& pattern) {
  return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}

TEST(BacktestChartTest, MarksEveryTradeOfTheBacktestAndEndsAtItsFinalCash) {
  ScratchDir dir;
  std::vector<std::string> backtest = {"backtest"};
  for (std::string& option : run_options()) backtest.push_back(std::move(option));
  const Value run = answer_of(run_tilvar(backtest));
  const qjson::Array& trades = qjson::value_at(run, "/metrics/trade_log")->as_array();
  ASSERT_GT(trades.size(), 3u);

  const std::string out = dir.file("run.svg");
  const Value summary = answer_of(chart(out));
  EXPECT_EQ(summary.find("trades")->number_as_f64(), static_cast<double>(trades.size()));
  EXPECT_EQ(summary.find("out")->as_string(), out);
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));
  const std::string svg = read_text(out);

  // Two marks per trade, in trade order, the exit's class its reason.
  const auto entries = matches(svg, std::regex("<path class=\"entry\"[^>]*><title>trade (\\d+) "));
  const auto exits =
      matches(svg, std::regex("<circle class=\"exit ([a-z_]+)\"[^>]*><title>trade (\\d+) "));
  ASSERT_EQ(entries.size(), trades.size());
  ASSERT_EQ(exits.size(), trades.size());
  for (std::size_t k = 0; k < trades.size(); ++k) {
    EXPECT_EQ(entries[k][1].str(), std::to_string(k + 1));
    EXPECT_EQ(exits[k][2].str(), std::to_string(k + 1));
    EXPECT_EQ(exits[k][1].str(), trades[k].find("reason")->as_string());
  }

  // The equity path ends with the loop's final cash, whose rounding is the
  // backtest's equity_final, at the close's last bar.
  std::smatch equity;
  ASSERT_TRUE(std::regex_search(
      svg, equity,
      std::regex("id=\"equity\"[^>]* points=\"[^\"]* ([0-9.]+),[0-9.]+\"><title>equity at the "
                 "last bar: ([0-9.]+)</title>")));
  EXPECT_EQ(std::stod(equity[2].str()),
            qjson::value_at(run, "/metrics/equity_final")->number_as_f64());
  std::smatch close;
  ASSERT_TRUE(std::regex_search(
      svg, close, std::regex("id=\"close\"[^>]* points=\"[^\"]* ([0-9.]+),[0-9.]+\"")));
  EXPECT_EQ(equity[1].str(), close[1].str());
  EXPECT_EQ(summary.find("equityFinal")->number_as_f64(),
            qjson::value_at(run, "/metrics/equity_final")->number_as_f64());

  // The page adds one table row per trade.
  const std::string page = dir.file("run.html");
  answer_of(chart(page, {"--html"}));
  const std::string html = read_text(page);
  const std::size_t body = html.find("<tbody>");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(matches(html.substr(body), std::regex("<tr>")).size(), trades.size());
}

// The shared bar axis reads dates and minutes when every bar has a
// timestamp, and bar indices when one has none.
TEST(BacktestChartTest, TheBarAxisShowsDatesOnlyWhenEveryBarHasOne) {
  ScratchDir dir;
  auto bars = qjson::read(read_text(kBars));
  ASSERT_TRUE(bars.has_value());
  bars->as_array()[500].as_object().erase("timestamp");
  const std::string undated = dir.file("undated.json");
  std::ofstream(undated) << qjson::canonical_json::write(*bars);
  const std::regex first_tick("class=\"tick\" text-anchor=\"start\">([^<]*)<");
  const struct {
    std::string bars, first_label;
  } cases[] = {{kBars, "2026-06-22 00:00"}, {undated, "0"}};
  for (const auto& c : cases) {
    const std::string out = dir.file("axis.svg");
    answer_of(run_tilvar(
        {"report", "--backtest", kContract, "--bars", c.bars, "--to", "800", "--out", out}));
    std::smatch label;
    const std::string svg = read_text(out);
    ASSERT_TRUE(std::regex_search(svg, label, first_tick));
    EXPECT_EQ(label[1].str(), c.first_label);
  }
}

TEST(BacktestChartTest, RefusalsWriteNoFile) {
  ScratchDir dir;
  const std::string out = dir.file("refused.svg");
  const std::string erring = dir.file("erring.tilvar");
  std::ofstream(erring)
      << ("entry:\n condition: close > sma(200)\nparams:\n fast: min=2 max=30 type=int\n"
          " slow: min=5 max=30 type=int\n rsiThreshold: min=40 max=70\n"
          " takeProfitPct: min=1 max=9\n");

  const ProcessOutcome no_bars = run_tilvar({"report", "--backtest", kContract, "--out", out});
  EXPECT_TRUE(no_bars.exited_with(2));
  EXPECT_NE(no_bars.err.find("report --backtest needs --bars BARS_FILE"), std::string::npos);

  const ProcessOutcome refused = chart(out, {}, erring);
  EXPECT_TRUE(refused.exited_with(1)) << refused.err;
  EXPECT_NE(refused.err.find("error"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out));

  const std::string before = read_text(kBars);
  EXPECT_NE(failure_of(chart(kBars)).find("is also an input of this command; not overwritten"),
            std::string::npos);
  EXPECT_EQ(read_text(kBars), before);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace tilvar::testing
