// backtest, sweep and walk-forward refuse a contract the check finds an error
// in, and with --lenient (or "lenient": true on stdin) answer as they always
// did, with the diagnostics added.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/documents/walk_forward_view.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/walk_forward.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// Contracts with an error each, and a sweep parameter so that every command
// can run them.
const std::vector<std::string>& erring_contracts() {
  static const std::vector<std::string> contracts = {
      "entry:\n condition: close > sma(200)\nparams:\n fast: min=2 max=4 type=int\n",
      "entry:\n condition: rsi(14) < 60\nexit:\n take_profit: 3\nparams:\n rsi_threshold: "
      "min=40 max=60\n",
      "entry:\n condition: rsi(14) < 60\nexit:\n take_proft: 3%\nparams:\n rsi_length: min=7 "
      "max=9 type=int\n",
      "entry:\n condition: ema(fast) crosses above ema(slow)\n and price > ema(20)\nnotes:\n x\n"
      "params:\n fast: min=2 max=4 type=int\n slow: min=5 max=7 type=int\n",
  };
  return contracts;
}

Value without(Value answer, const char* member) {
  answer.as_object().erase(member);
  return answer;
}

std::string text_of(const Value& v) { return qjson::canonical_json::write(v); }

TEST(StrictContractTest, RefusesUnlessLenientAndThenAnswersAsBefore) {
  const Value bars = stepping_bars(120);
  for (const std::string& contract : erring_contracts()) {
    SCOPED_TRACE(contract);
    const Value backtest{
        qjson::Object{{"bars", bars}, {"contract", contract}, {"feeBps", Value::from_f64(10.0)}}};
    const Value sweep{qjson::Object{{"bars", bars},
                                    {"contract", contract},
                                    {"end", Value::unsigned_integer(3)},
                                    {"feeBps", Value::from_f64(10.0)},
                                    {"start", Value::unsigned_integer(0)},
                                    {"universeSize", Value::unsigned_integer(3)}}};
    const Value walk{qjson::Object{{"bars", bars},
                                   {"contract", contract},
                                   {"test", Value::unsigned_integer(20)},
                                   {"train", Value::unsigned_integer(60)},
                                   {"universeSize", Value::unsigned_integer(3)}}};
    const struct {
      const char* command;
      Value input;
      tl::expected<Value, std::string> engine;
    } cases[] = {
        {"backtest", backtest, backtest_command(backtest)},
        {"sweep", sweep, sweep_command(sweep, {})},
        {"walk-forward", walk, walk_forward_command(walk, {})},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      ASSERT_TRUE(c.engine.has_value()) << c.engine.error();
      const ProcessOutcome refused = run_tilvar({c.command}, text_of(c.input));
      EXPECT_EQ(refused.exit_status, 1);
      EXPECT_EQ(refused.out, "");
      // The compiler-style lines, then the error document with every diagnostic.
      EXPECT_TRUE(refused.err.starts_with("contract:")) << refused.err;
      const std::string last_line =
          refused.err.substr(refused.err.rfind('\n', refused.err.size() - 2) + 1);
      const Value document = *qjson::read(last_line);
      EXPECT_TRUE(document.find("error")->find("message")->as_string().starts_with("contract:"));
      EXPECT_FALSE(document.find("diagnostics")->as_array().empty());

      Value lenient_input = c.input;
      lenient_input.as_object().emplace("lenient", true);
      const Value lenient = answer_of(run_tilvar({c.command}, text_of(lenient_input)));
      EXPECT_NE(lenient.find("diagnostics"), nullptr);
      // A sealed document's seal covers the diagnostics too: it reads back,
      // and without them it is the engine's, sealed again.
      const auto sealed_again = [](Value document) {
        seal_sweep_answer(document);
        if (*document.find("ok") == Value(true) && document.find("walkForwardId") != nullptr) {
          reseal(document, kWalkForwardSeal);
        }
        return document;
      };
      if (std::string_view(c.command) == "sweep") {
        EXPECT_TRUE(verify_sweep_answer(lenient).has_value());
      }
      if (std::string_view(c.command) == "walk-forward") {
        auto verified = verify_walk_forward(lenient);
        EXPECT_TRUE(verified.has_value()) << verified.error().text();
      }
      EXPECT_EQ(text_of(sealed_again(without(lenient, "diagnostics"))),
                text_of(sealed_again(*c.engine)));
      const Value flagged = answer_of(run_tilvar({c.command, "--lenient"}, text_of(c.input)));
      EXPECT_EQ(text_of(flagged), text_of(lenient));
    }
  }
}

// A clean contract's answer is the engine command's, byte for byte; warnings
// ride along only when there are some.
TEST(StrictContractTest, CleanAnswersAreUnchangedAndWarningsRideAlong) {
  const Value bars = stepping_bars(120);
  const std::string pinned = read_text((kSourceDir / "fixtures/contract.tilvar").string());
  const Value clean{
      qjson::Object{{"bars", bars}, {"contract", pinned}, {"feeBps", Value::from_f64(10.0)}}};
  const ProcessOutcome run = run_tilvar({"backtest"}, text_of(clean));
  EXPECT_EQ(run.out, text_of(*backtest_command(clean)) + "\n");

  const Value warned{qjson::Object{{"bars", bars},
                                   {"contract", "entry:\n condition: rsi < 60\n"},
                                   {"feeBps", Value::from_f64(10.0)}}};
  const Value answer = answer_of(run_tilvar({"backtest"}, text_of(warned)));
  ASSERT_NE(answer.find("warnings"), nullptr);
  EXPECT_EQ(*answer.find("warnings")->as_array().front().find("code"), Value("period-left-out"));
  EXPECT_EQ(text_of(without(answer, "warnings")), text_of(*backtest_command(warned)));

  const Value bad_flag{qjson::Object{
      {"bars", bars}, {"contract", pinned}, {"feeBps", Value::from_f64(10.0)}, {"lenient", "yes"}}};
  EXPECT_EQ(failure_of(run_tilvar({"backtest"}, text_of(bad_flag))),
            "`lenient` must be true or false");
}

// --set and "params" take every spelling the sweep normalises, refuse a name
// outside the vocabulary with the contract's parameters listed, and warn about
// values the contract does not expect.
TEST(StrictContractTest, ParamsByTheContractsOwnNames) {
  const std::string contract = (kSourceDir / "fixtures/contract.tilvar").string();
  const std::string bars = (kSourceDir / "fixtures/market_bars.json").string();
  const auto run = [&](std::vector<std::string> sets) {
    std::vector<std::string> arguments = {"backtest", contract, "--bars", bars, "--to", "200"};
    for (std::string& set : sets) {
      arguments.push_back("--set");
      arguments.push_back(std::move(set));
    }
    return run_tilvar(arguments);
  };
  const Value canonical = answer_of(run({"rsiThreshold=60"}));
  EXPECT_EQ(canonical.find("appliedPlan")->find("entry_conditions")->as_array()[1],
            Value("and rsi(14) < 60"));
  for (const char* spelling : {"rsi_threshold=60", "RSI_Threshold=60", "rsi-threshold=60"}) {
    EXPECT_EQ(text_of(answer_of(run({spelling}))), text_of(canonical)) << spelling;
  }

  const std::string listed =
      "parameter `lookback` is no sweep parameter name; the contract's parameters are: fast, "
      "slow, rsiThreshold (declared as rsi_threshold), takeProfitPct (declared as "
      "take_profit_pct)";
  const ProcessOutcome usage = run({"lookback=4"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_TRUE(usage.err.starts_with("tilvar: --set: " + listed + "\n")) << usage.err;
  const Value stdin_input{qjson::Object{
      {"bars", stepping_bars(80)},
      {"contract", read_text(contract)},
      {"feeBps", Value::from_f64(0.0)},
      {"params", qjson::Array{Value(qjson::Array{Value("lookback"), Value::from_f64(4.0)})}}}};
  EXPECT_EQ(failure_of(run_tilvar({"backtest"}, text_of(stdin_input))), listed);

  const struct {
    const char* set;
    const char* code;
    const char* message;
    std::uint64_t line;  // of the declaration; 0 for a name the contract does not declare
  } warned[] = {
      {"timeoutBars=10", "undeclared-param",
       "`timeoutBars=10`: the contract does not declare timeoutBars; the value is applied as "
       "given",
       0},
      {"fast=500", "value-outside-bounds",
       "`fast=500` lies outside the declared min=5 max=15; it is used as given", 20},
      {"slow=22.5", "value-rounded", "`slow=22.5`: slow is an integer parameter, so 23 is used",
       21},
  };
  for (const auto& w : warned) {
    const Value answer = answer_of(run({w.set}));
    ASSERT_NE(answer.find("warnings"), nullptr) << w.set;
    const Value& first = answer.find("warnings")->as_array().front();
    EXPECT_EQ(*first.find("code"), Value(w.code));
    EXPECT_EQ(*first.find("message"), Value(w.message));
    EXPECT_EQ(*first.find("line"), Value::unsigned_integer(w.line));
  }
  EXPECT_EQ(
      answer_of(run({"slow=22.5"})).find("appliedPlan")->find("entry_conditions")->as_array()[0],
      Value("ema(12) crosses above ema(23)"));
}

// The universe's failures say what the grid holds and what to pass.
TEST(StrictContractTest, UniverseMessagesSayWhatToDo) {
  const ProcessOutcome wide = run_tilvar(
      {"sweep", (kSourceDir / "fixtures/contract.tilvar").string(), "--universe", "20000"});
  EXPECT_EQ(failure_of(wide),
            "the contract's grid holds 19635 valid sets (fast 11 x slow 21 x rsiThreshold 17 x "
            "takeProfitPct 5, less the sets where slow does not round above fast): use "
            "--universe 19635 or less");
  const Value none{qjson::Object{
      {"contract", "entry:\n condition: rsi(14) < 30\nparams:\n oversold_level: min=1 max=3\n"},
      {"end", Value::unsigned_integer(1)},
      {"lenient", true},
      {"start", Value::unsigned_integer(0)},
      {"universeSize", Value::unsigned_integer(1)}}};
  EXPECT_EQ(failure_of(run_tilvar({"sweep"}, text_of(none))),
            "the contract declares no sweep parameter, so there is nothing to sweep; the param "
            "lines left out: line 4 `oversold_level` (not a sweep name)");
}

}  // namespace
}  // namespace tilvar::testing
