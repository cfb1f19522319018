#include "tilvarscript_cuda_engine/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilvarscript_cuda_engine {
namespace {

// A minimal contract that parses. Text appended to it starts in the entry section, which is why
// "size:" can follow directly while exit lines need an "exit:" header first.
constexpr std::string_view kEntry = "entry:\ncondition: close > open\n";

// The plan the parser starts from.
TilvarScriptPlan empty_plan() {
  // A default plan has a take profit of 5.0 and a stop loss of 3.0; parsing leaves both empty
  // unless the text sets them, so expectations start with them cleared.
  TilvarScriptPlan plan;
  plan.take_profit_pct.reset();
  plan.stop_loss_pct.reset();
  return plan;
}

TilvarScriptPlan parse_ok(std::string_view text) {
  EngineResult<TilvarScriptPlan> plan = parse_tilvarscript_plan(text);
  // plan.error() is evaluated only when the check fails, because gtest builds the streamed message
  // only then.
  EXPECT_TRUE(plan.has_value()) << text << "\n-> " << plan.error().render();
  // After a failure the caller gets a default plan, so the test goes on and reports its own
  // mismatches instead of reading a value that does not exist.
  return plan ? *plan : TilvarScriptPlan{};
}

// Compares field by field first, so that a mismatch names the field.
void expect_same_plan(const TilvarScriptPlan& actual, const TilvarScriptPlan& expected) {
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.asset, expected.asset);
  EXPECT_EQ(actual.timeframe, expected.timeframe);
  EXPECT_EQ(actual.capital, expected.capital);
  EXPECT_EQ(actual.entry_conditions, expected.entry_conditions);
  EXPECT_EQ(actual.short_entry_conditions, expected.short_entry_conditions);
  EXPECT_EQ(actual.size_fraction, expected.size_fraction);
  EXPECT_EQ(actual.take_profit_pct, expected.take_profit_pct);
  EXPECT_EQ(actual.stop_loss_pct, expected.stop_loss_pct);
  EXPECT_EQ(actual.timeout_bars, expected.timeout_bars);
  EXPECT_EQ(actual.trailing_stop_pct, expected.trailing_stop_pct);
  EXPECT_EQ(actual.cooldown_bars, expected.cooldown_bars);
  EXPECT_EQ(actual.signal_exit_on_entry_failure, expected.signal_exit_on_entry_failure);
  EXPECT_EQ(actual.stop_loss_atr_multiple, expected.stop_loss_atr_multiple);
  EXPECT_EQ(actual.stop_loss_atr_period, expected.stop_loss_atr_period);
  EXPECT_EQ(actual.take_profit_atr_multiple, expected.take_profit_atr_multiple);
  EXPECT_EQ(actual.take_profit_atr_period, expected.take_profit_atr_period);
  EXPECT_EQ(actual.params, expected.params);
  // Backs up the list above: a field that operator== covers but the list lacks is still noticed.
  EXPECT_TRUE(actual == expected);
}

TEST(ParsePlanTest, WorkedExample) {
  const std::string_view contract = R"(  # RSI dip buyer with ATR stop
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
  TilvarScriptPlan expected = empty_plan();
  expected.name = "RSI Dip Buyer";
  // The quote currency is cut off and the rest is upper-cased, so "eth/usdt" becomes "ETH".
  expected.asset = "ETH";
  expected.timeframe = "10m";
  expected.capital = 25000.0;
  // A continuation line keeps its leading "and" in the stored condition.
  expected.entry_conditions = {"rsi(14) < 30", "and price > sma(50)"};
  expected.short_entry_conditions = {"rsi(14) > 70"};
  // The size is stored as a fraction (50% is 0.5), while the exit levels stay in percent (4% is
  // 4.0).
  expected.size_fraction = 0.5;
  expected.take_profit_pct = 4.0;
  // The ATR form fills the multiple and the period and leaves stop_loss_pct empty.
  expected.stop_loss_atr_multiple = 2.0;
  expected.stop_loss_atr_period = 14;
  expected.trailing_stop_pct = 1.5;
  expected.timeout_bars = 48;
  expected.cooldown_bars = 3;
  expected.signal_exit_on_entry_failure = true;
  // rsi_threshold gives no default, so the midpoint (20 + 40) / 2 = 30 is used, and without a type
  // it does not count as an integer.
  expected.params = {{"rsi_length", 7.0, 21.0, 14.0, true},
                     {"rsi_threshold", 20.0, 40.0, 30.0, false}};
  expect_same_plan(parse_ok(contract), expected);

  // The same contract with CRLF line endings and no final line feed.
  std::string crlf;
  for (const char c : contract) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Two characters go, the "\n" and the "\r" put before it, so the last line stops at the end of
  // the text.
  crlf.pop_back();
  crlf.pop_back();
  expect_same_plan(parse_ok(crlf), expected);
}

TEST(ParsePlanTest, MinimalContractKeepsDefaultsWithoutExitLevels) {
  TilvarScriptPlan expected = empty_plan();
  expected.entry_conditions = {"close > open"};
  expect_same_plan(parse_ok(kEntry), expected);
  const TilvarScriptPlan defaults;
  EXPECT_EQ(defaults.take_profit_pct, 5.0);
  EXPECT_EQ(defaults.stop_loss_pct, 3.0);
}

TEST(ParsePlanTest, FailuresStopTheParse) {
  struct Case {
    std::string contract;
    std::string message;
  };
  const std::string entry(kEntry);
  // A message quotes the text as it was read: "abc %" loses the percent sign but keeps the space
  // before it, and "three bars" is cut to its first word. A parameter name is quoted up to the
  // colon without trimming, which gives the two spaces in "param slow  missing max".
  // "signal_exit:" is taken as a directive although it ends in a colon, unlike "timeout:", and it
  // is accepted only once, in the exit section, with the lower-case value.
  const Case cases[] = {
      {entry + "signal_exit: on_entry_failure\n", "signal_exit requires the exit section"},
      {"signal_exit: on_entry_failure\n" + entry, "signal_exit requires the exit section"},
      {entry + "signal_exit:\n", "signal_exit requires the exit section"},
      {entry + "exit:\nsignal_exit:\n",
       "signal_exit requires one explicit on_entry_failure directive"},
      {entry + "exit:\nsignal_exit: ON_ENTRY_FAILURE\n",
       "signal_exit requires one explicit on_entry_failure directive"},
      {entry + "exit:\nsignal_exit: on_entry_failure\nsignal_exit: on_entry_failure\n",
       "signal_exit requires one explicit on_entry_failure directive"},
      {entry + "capital: 10,000\n", "invalid capital: 10,000"},
      {entry + "size: half\n", "invalid size: half"},
      {entry + "size: 50 percent%\n", "invalid size: 50 percent"},
      {entry + "exit:\ntake_profit: %5\n", "invalid take_profit: %5"},
      {entry + "exit:\ntake_profit: abc %\n", "invalid take_profit: abc "},
      {entry + "exit:\nstop_loss: x%\n", "invalid stop_loss: x"},
      {entry + "exit:\ntrailing_stop: one%\n", "invalid trailing_stop: one"},
      {entry + "exit:\ntimeout: soon\n", "invalid timeout: soon"},
      {entry + "exit:\ncooldown: three bars\n", "invalid cooldown: three"},
      {entry + "params:\nfast : min=5 max=x\n", "invalid fast : x"},
      {entry + "params:\nfast: min=\n", "invalid fast: "},
      {entry + "params:\nslow: max=50\n", "param slow missing min"},
      {entry + "params:\nslow : min=10\n", "param slow  missing max"},
      {"", "entry or short_entry section must contain at least one condition"},
      {"entry:\nsize: 50%\nexit:\ntake_profit: 4%\n",
       "entry or short_entry section must contain at least one condition"},
      // "timeout:" alone is a section header, so the conditions after it are skipped.
      {"exit:\ntimeout:\ncondition: close > open\n",
       "entry or short_entry section must contain at least one condition"},
      // The first error wins.
      {entry + "capital: x\nexit:\ntimeout: soon\n", "invalid capital: x"},
  };
  for (const Case& c : cases) {
    const EngineResult<TilvarScriptPlan> plan = parse_tilvarscript_plan(c.contract);
    ASSERT_FALSE(plan.has_value()) << c.contract;
    EXPECT_EQ(plan.error().kind(), EngineError::Kind::Parse) << c.contract;
    // message() is the bare text; the prefix "TilvarScript parse error: " comes from render(),
    // which is checked once after the loop.
    EXPECT_EQ(plan.error().message(), c.message) << c.contract;
  }
  EXPECT_EQ(parse_tilvarscript_plan("").error().render(),
            "TilvarScript parse error: entry or short_entry section must contain at least one "
            "condition");
}

TEST(ParsePlanTest, LinesSectionsAndConditions) {
  // Header names match in any case and with a space before the colon, but a continuation needs a
  // lower-case "and" or "or" with a plain space after it, so the "AND", "Or" and "and\t" lines are
  // dropped. "short:" opens the same section as "short_entry:", and "entry" without a colon
  // changes nothing, so "still short" lands in the short list. A header with an unknown name still
  // ends the current section.
  const TilvarScriptPlan plan = parse_ok(
      "# a comment line\n"
      "   # an indented comment\n"
      "strategy \"no closing quote\n"
      "ENTRY :\n"
      "  condition: close > open # note  \n"
      "\xC2\xA0or volume > 100\xE3\x80\x80\n"
      "AND price > 1\n"
      "Or price > 2\n"
      "and\tprice > 3\n"
      "strategy \"\"\n"
      "something else\n"
      "short:\n"
      "condition: rsi(14) > 70\n"
      "size: 20%\n"
      "entry\n"
      "condition: still short\n"
      "short_entry:\n"
      "and close < open\n"
      "unknown:\n"
      "condition: skipped\n"
      "signal_exit_like: stays a header:\n"
      "condition: skipped too");
  // The unclosed quote leaves the name alone, while the empty pair of quotes sets it to an empty
  // string.
  EXPECT_EQ(plan.name, "");
  // A "#" makes a comment only at the start of a line, so "# note" stays in the condition. The
  // white space trimmed around the second one is U+00A0 and U+3000.
  EXPECT_EQ(plan.entry_conditions,
            (std::vector<std::string>{"close > open # note", "or volume > 100"}));
  EXPECT_EQ(plan.short_entry_conditions,
            (std::vector<std::string>{"rsi(14) > 70", "still short", "and close < open"}));
  EXPECT_EQ(plan.size_fraction, 1.0);  // "size:" only counts in the entry section
}

TEST(ParsePlanTest, StrategyLineNeedsBothQuotes) {
  EXPECT_EQ(parse_ok(std::string(kEntry) + "strategy \"Mean Reversion\" v2\n").name,
            "Mean Reversion");
  // The name is the text between the first two quotes; words before and after them are ignored.
  EXPECT_EQ(parse_ok(std::string(kEntry) + "strategy x \"a\" \"b\"\n").name, "a");
  EXPECT_EQ(parse_ok(std::string(kEntry) + "strategy \"half\n").name, "TilvarScript Strategy");
  // Without a space after the keyword this is not a strategy line, so the default name stays.
  EXPECT_EQ(parse_ok(std::string(kEntry) + "strategy\"tight\"\n").name, "TilvarScript Strategy");
  // Without its quotes a strategy line ending in ":" is a section header.
  EXPECT_TRUE(parse_ok("strategy x:\nentry:\ncondition: a\n").entry_conditions.size() == 1);
  // Here the header closes the entry section, so the condition after it is skipped and the
  // contract has none.
  EXPECT_EQ(parse_tilvarscript_plan("entry:\nstrategy x:\ncondition: a\n").error().message(),
            "entry or short_entry section must contain at least one condition");
}

TEST(ParsePlanTest, GlobalDirectives) {
  struct Case {
    std::string_view line;
    std::string_view asset;
  };
  // A "usdt" ending goes with or without a separator before it, while "US/DT" loses only its
  // slash. Upper-casing touches ASCII letters only, so the two bytes of the leading "ä" pass
  // unchanged.
  const Case assets[] = {
      {"asset: btc/usdt", "BTC"}, {"symbol: BTC-USDT", "BTC"}, {"asset: solusdt", "SOL"},
      {"asset:  Eth ", "ETH"},    {"asset: US/DT", "USDT"},    {"symbol: \xC3\xA4th", "\xC3\xA4TH"},
  };
  for (const Case& c : assets) {
    EXPECT_EQ(parse_ok(std::string(kEntry) + std::string(c.line)).asset, c.asset) << c.line;
  }
  // Global directives are read in every section, the params section included,
  // and the last one wins.
  const TilvarScriptPlan plan = parse_ok(
      "capital: 500\n"
      "timeframe: 1H \n"
      "params:\n"
      "capital: 2.5e3\n"
      "asset: eth\n"
      "timeframe: 15m\n"
      "x: min=1 max=3\n" +
      std::string(kEntry));
  EXPECT_EQ(plan.capital, 2500.0);
  EXPECT_EQ(plan.asset, "ETH");
  EXPECT_EQ(plan.timeframe, "15m");
  // Global directives must be taken before parameter lines are read: "asset: eth" has no min and
  // would otherwise fail the parse.
  EXPECT_EQ(plan.params.size(), 1U);
}

TEST(ParsePlanTest, ExitLines) {
  // A level with neither "%" nor an ATR form is skipped without an error, as with "take_profit: 5"
  // and "trailing_stop: 2". Directive names are case-sensitive, so "Take_profit: 9%" sets nothing.
  const TilvarScriptPlan plan = parse_ok(std::string(kEntry) +
                                         "exit:\n"
                                         "take_profit: 5\n"
                                         "stop_loss: 2%\n"
                                         "stop_loss: 1.5 * atr(10)\n"
                                         "take_profit: 3 * atr\n"
                                         "trailing_stop: 2\n"
                                         "timeout: 10\n"
                                         "timeout: 2.9 bars\n"
                                         "cooldown: -3\n"
                                         "Take_profit: 9%\n");
  EXPECT_EQ(plan.take_profit_pct, std::nullopt);
  EXPECT_EQ(plan.take_profit_atr_multiple, 3.0);
  // The period falls back to 14 when "atr" has no number after it.
  EXPECT_EQ(plan.take_profit_atr_period, 14U);
  // The ATR form and the percent form of one level are kept side by side.
  EXPECT_EQ(plan.stop_loss_pct, 2.0);
  EXPECT_EQ(plan.stop_loss_atr_multiple, 1.5);
  EXPECT_EQ(plan.stop_loss_atr_period, 10U);
  EXPECT_EQ(plan.trailing_stop_pct, std::nullopt);
  // The later line wins, and 2.9 is cut to 2.
  EXPECT_EQ(plan.timeout_bars, 2U);
  // A negative count becomes 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(plan.cooldown_bars, 0U);
}

TEST(ParseExitLineTest, PercentAndCountValues) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view line;
    std::optional<double> take_profit_pct;
    std::optional<std::uint64_t> timeout_bars;
  };
  // A count is read as a double from the first word, then cut toward zero and held to the range of
  // uint64_t. NaN gives 0 and 1e30 gives the maximum; these need handling of their own, since
  // converting a double outside the range is undefined in C++.
  const Case cases[] = {
      {"take_profit: 5", std::nullopt, std::nullopt},
      {"take_profit: 5%%", 5.0, std::nullopt},
      {"take_profit: 4 %", 4.0, std::nullopt},
      {"take_profit: -2.5%", -2.5, std::nullopt},
      {"take_profit: 1e1%", 10.0, std::nullopt},
      {"timeout: 48 bars", std::nullopt, 48},
      {"timeout: -3", std::nullopt, 0},
      {"timeout: 2.9", std::nullopt, 2},
      {"timeout: nan", std::nullopt, 0},
      {"timeout: 1e30", std::nullopt, kMax},
      {"timeout:\t7\xC2\xA0later", std::nullopt, 7},
  };
  for (const Case& c : cases) {
    // A fresh plan for each row keeps a value set by one line from being mistaken for the result
    // of the next.
    TilvarScriptPlan plan = empty_plan();
    ASSERT_TRUE(parse_exit_line(c.line, plan).has_value()) << c.line;
    EXPECT_EQ(plan.take_profit_pct, c.take_profit_pct) << c.line;
    EXPECT_EQ(plan.timeout_bars, c.timeout_bars) << c.line;
  }
}

TEST(ParseAtrMultipleTest, Table) {
  using Atr = std::optional<std::pair<double, std::uint64_t>>;
  struct Case {
    std::string_view value;
    Atr expected;
  };
  // The value is split at the first "*", with "x" and "×" counted as the same sign; the last word
  // before it is the multiple, and "atr" must come after it. "stop at 3 * atr(7)" therefore gives
  // 3.0 and 7. The multiple must be finite and above zero. The period is held to 1 through 100, so
  // 1000 becomes 100 and 0 becomes 1, and its digits are joined across a space, so "1 4" gives 14.
  const Case cases[] = {
      {"2 x atr(14)", std::pair{2.0, 14U}},
      {"2×ATR(14)", std::pair{2.0, 14U}},
      {"2 * atr 14", std::pair{2.0, 14U}},
      {"1.5 * atr", std::pair{1.5, 14U}},
      {"2 * atr(1000)", std::pair{2.0, 100U}},
      {"2 * atr(0)", std::pair{2.0, 1U}},
      {"2.5x ATR(21)", std::pair{2.5, 21U}},
      {"stop at 3 * atr(7)", std::pair{3.0, 7U}},
      {"2 * atr(1 4)", std::pair{2.0, 14U}},
      {"2 * atr(007)", std::pair{2.0, 7U}},
      {"2 * atr atr(5)", std::pair{2.0, 14U}},  // period only up to the next "atr"
      {"2 * atr(9) atr(5)", std::pair{2.0, 9U}},
      {"atr * 2", std::nullopt},
      {"2 atr", std::nullopt},
      {"2 * sma(14)", std::nullopt},
      {"* atr", std::nullopt},
      {"0 * atr", std::nullopt},
      {"-1 * atr", std::nullopt},
      {"inf * atr", std::nullopt},
      {"nan * atr", std::nullopt},
      {"max 2 * atr(10)", std::nullopt},  // the "x" of "max" becomes the first "*"
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_atr_multiple(c.value), c.expected) << c.value;
}

TEST(ParsePercentTest, ErrorTextIsTheValueWithoutItsPercentSigns) {
  // The result stays in percent units; turning 50 into 0.5 is left to the handling of the size
  // line.
  EXPECT_EQ(parse_percent(" 12.5%%% ", "size"), 12.5);
  EXPECT_EQ(parse_percent("7", "size"), 7.0);
  EXPECT_EQ(parse_percent("%", "take_profit").error().message(), "invalid take_profit: ");
  // Only percent signs at the end are removed, so the inner one remains and makes the number
  // unreadable.
  EXPECT_EQ(parse_percent("5%5%", "stop_loss").error().message(), "invalid stop_loss: 5%5");
  // The value is trimmed before its percent sign is removed and not again for the message, so the
  // white space in front of the sign is still quoted.
  EXPECT_EQ(parse_percent("\xC2\xA0x \xC2\xA0%", "size").error().message(),
            "invalid size: x \xC2\xA0");
}

TEST(ParseParamSpecTest, Lines) {
  struct Case {
    std::string_view line;
    std::optional<ParamSpec> expected;
  };
  // The expected fields are name, min, max, default and whether the type is int. A line without a
  // colon is no error and yields no parameter. The name ends at the first colon, a repeated key
  // takes its last value, and unknown keys are skipped with their values unread, so "MIN=x" does
  // not fail. The default is the midpoint unless given: -10 and 0.5 make -4.75.
  const Case cases[] = {
      {"no colon here min=1 max=2", std::nullopt},
      {"slow: min=10 max=50 type=INT", ParamSpec{"slow", 10.0, 50.0, 30.0, true}},
      {"slow : min=10 max=50 type=int default=12", ParamSpec{"slow", 10.0, 50.0, 12.0, true}},
      {"k: min=1 max=2 type=integer", ParamSpec{"k", 1.0, 2.0, 1.5, false}},
      {"k: min=1 max=2 type=int type=float", ParamSpec{"k", 1.0, 2.0, 1.5, false}},
      {"k: min=1 max=2 type=iNt", ParamSpec{"k", 1.0, 2.0, 1.5, true}},
      {"k: min=1 max=2 min=4 step=0.5 MIN=x", ParamSpec{"k", 4.0, 2.0, 3.0, false}},
      {"k:min=-1e1\xC2\xA0max=.5", ParamSpec{"k", -10.0, 0.5, -4.75, false}},
      {"a:b: min=1 max=2", ParamSpec{"a", 1.0, 2.0, 1.5, false}},
  };
  for (const Case& c : cases) {
    // There are two layers: the outer result tells whether the line could be read, the inner
    // optional whether it holds a parameter.
    const EngineResult<std::optional<ParamSpec>> param = parse_param_spec(c.line);
    ASSERT_TRUE(param.has_value()) << c.line << " -> " << param.error().message();
    EXPECT_EQ(*param, c.expected) << c.line;
  }
  // An unreadable number fails before the missing keys are looked at.
  EXPECT_EQ(parse_param_spec("p: default=x").error().message(), "invalid p: x");
}

// The reading of a contract names every line's use and is the parse itself.
TEST(ReadContractTest, SaysWhatBecameOfEachLine) {
  constexpr std::string_view kText =
      "# note\n"
      "strategy \"S\"\n"
      "entry:\n"
      "  condition: rsi(14) < 30\n"
      "  AND price > sma(50)\n"
      "  size: 50%\n"
      "\n"
      "exit:\n"
      "  take_profit: 3\n"
      "  take_proft: 4%\n"
      "  timeout: 10 days\n"
      "notes:\n"
      "  capital: 500\n"
      "  anything\n"
      "params:\n"
      "  fast: min=5 max=9\n"
      "  no colon here\n";
  const ContractReading reading = read_contract(kText);
  ASSERT_TRUE(reading.plan.has_value());
  EXPECT_EQ(*reading.plan, *parse_tilvarscript_plan(kText));
  using U = ContractLineUse;
  const std::vector<std::pair<U, std::string_view>> expected = {
      {U::Comment, ""},         {U::Strategy, "strategy"}, {U::Header, ""},      {U::Condition, ""},
      {U::Skipped, ""},         {U::Size, "size"},         {U::Blank, ""},       {U::Header, ""},
      {U::Exit, "take_profit"}, {U::Skipped, ""},          {U::Exit, "timeout"}, {U::Header, ""},
      {U::Global, "capital"},   {U::Skipped, ""},          {U::Header, ""},      {U::Param, ""},
      {U::Skipped, ""}};
  ASSERT_EQ(reading.lines.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(reading.lines[k].number, k + 1);
    EXPECT_EQ(reading.lines[k].use, expected[k].first) << k;
    EXPECT_EQ(reading.lines[k].directive, expected[k].second) << k;
  }
  EXPECT_TRUE(reading.lines[8].dropped);  // take_profit: 3 has neither % nor ATR
  EXPECT_FALSE(reading.lines[10].dropped);
  EXPECT_EQ(reading.lines[3].column, 3U);
  EXPECT_EQ(reading.lines[13].section, "notes");

  const ContractReading failed = read_contract("entry:\ncondition: a\ncapital: ten\n");
  ASSERT_FALSE(failed.plan.has_value());
  EXPECT_EQ(failed.plan.error().message(), "invalid capital: ten");
  EXPECT_EQ(failed.lines.back().use, U::Failed);
  EXPECT_EQ(failed.lines.back().number, 3U);
}

// Every directive of the table is read as that directive in its section.
TEST(ReadContractTest, DirectiveTableMatchesTheParser) {
  for (const ContractDirective& d : contract_directives()) {
    const std::string section =
        d.section == "any" ? "exit" : std::string(d.section.substr(0, d.section.find(',')));
    std::string text = "entry:\ncondition: a\n" + section + ":\n" + std::string(d.example) + "\n";
    const ContractReading reading = read_contract(text);
    ASSERT_TRUE(reading.plan.has_value()) << d.keyword << ": " << reading.plan.error().render();
    const ContractLine& line = reading.lines.back();
    if (d.keyword == "condition") {
      EXPECT_EQ(line.use, ContractLineUse::Condition);
    } else {
      EXPECT_EQ(line.directive, d.keyword);
      EXPECT_FALSE(line.dropped) << d.keyword;
    }
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
