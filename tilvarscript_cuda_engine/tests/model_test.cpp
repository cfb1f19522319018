/*
 * Checks the engine's model types at their text boundaries: how errors render, how backtest
 * metrics become JSON, and how JSON becomes a list of bars. Metrics go through metrics_to_json and
 * then the canonical writer, so the expected strings pin key order and number format together.
 * Bars are read both straight from text and from an already parsed value, and the two paths must
 * agree. Failures are compared by message, in full for the structure of bars and by fragment for
 * faults found by the JSON reader.
 */
#include "tilvarscript_cuda_engine/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"

namespace tilvarscript_cuda_engine {
namespace {

TEST(EngineError, Renders) {
  struct Case {
    EngineError error;
    const char* text;
  };
  // not_enough_bars takes the needed count first and the received count second; 60 and 12 differ
  // so that a swap would change the text.
  const Case cases[] = {
      {EngineError::parse("invalid capital: ten"),
       "TilvarScript parse error: invalid capital: ten"},
      {EngineError::not_enough_bars(60, 12), "not enough bars: need at least 60, got 12"},
      {EngineError::unsupported_backend("no device"), "unsupported CUDA backend: no device"},
      {EngineError::cuda("launch failed"), "CUDA error: launch failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.render(), c.text);
  EXPECT_EQ(EngineError::not_enough_bars(60, 12).kind(), EngineError::Kind::NotEnoughBars);
}

TEST(MetricsJson, CanonicalTextInSortedKeyOrder) {
  BacktestMetrics metrics;
  // JSON has no NaN or infinity, so such a value is expected as null rather than as a failed
  // write.
  metrics.equity_final = std::nan("");
  metrics.pnl_pct = -1.5;
  metrics.max_drawdown_pct = 2.0;
  metrics.trades = 1;
  metrics.win_rate_pct = 100.0;
  metrics.bars_processed = 800;
  metrics.strategy_name = "Dip \"Buyer\"";
  metrics.asset = "BTC";
  // The initialiser follows the field order: side, entry index, exit index, entry price, exit
  // price, percent, reason. The two indexes and the two prices differ, so a mix-up of fields shows
  // in the text.
  metrics.trade_log.push_back({"long", 3, 9, 99.5, 101.0, 1.5075376884422111, "take_profit"});
  // Keys are sorted inside the trade entry as well, and doubles keep a decimal point (2.0) while
  // counts do not (800). The mode is not set above, so "cpu_reference" is the default.
  EXPECT_EQ(qjson::canonical_json::write(metrics_to_json(metrics)),
            R"({"asset":"BTC","bars_processed":800,"equity_final":null,"max_drawdown_pct":2.0,)"
            R"("mode":"cpu_reference","pnl_pct":-1.5,"strategy_name":"Dip \"Buyer\"",)"
            R"("trade_log":[{"entry_index":3,"entry_price":99.5,"exit_index":9,"exit_price":101.0,)"
            R"("pnl_pct":1.5075376884422111,"reason":"take_profit","side":"long"}],"trades":1,)"
            R"("win_rate_pct":100.0})");
}

// An empty trade log must be written as [] and empty names as "", so the document keeps the same
// ten top-level keys as a filled one.
TEST(MetricsJson, DefaultsAndKinds) {
  BacktestMetrics metrics;
  metrics.mode = ExecutionMode::Cuda;
  metrics.pnl_pct = std::numeric_limits<double>::infinity();
  qjson::Value doc = metrics_to_json(metrics);
  EXPECT_EQ(qjson::canonical_json::write(doc),
            R"({"asset":"","bars_processed":0,"equity_final":0.0,"max_drawdown_pct":0.0,)"
            R"("mode":"cuda","pnl_pct":null,"strategy_name":"","trade_log":[],"trades":0,)"
            R"("win_rate_pct":0.0})");
}

// An expected bar list, or the failure message.
struct BarsCase {
  const char* name;
  std::string json;
  std::vector<Bar> bars;
  // Null means that the text must parse and that bars is compared; otherwise bars is ignored and
  // this must equal the whole message.
  const char* error = nullptr;
};

TEST(BarsFromJson, Table) {
  const std::optional<std::string> none;
  // An object may leave out the timestamp but not a price or the volume, while an array needs
  // exactly six elements, with null for no timestamp. A field counts as seen even when its value
  // is null, so a null timestamp followed by a second one is a duplicate. The integer
  // 18446744073709551615 has no exact double and rounds to 2^64, as the expected literal does too.
  const BarsCase cases[] = {
      {"object in field order",
       R"([{"timestamp":"2026-06-22T00:00:00Z","open":99.28999999999999,"high":99.89,)"
       R"("low":98.99,"close":99.44,"volume":1900.0}])",
       {{"2026-06-22T00:00:00Z", 99.28999999999999, 99.89, 98.99, 99.44, 1900.0}}},
      {"object in any order with integers widened",
       R"([{"volume":1900,"close":3,"low":-1,"high":2.5,"open":18446744073709551615}])",
       {{none, 18446744073709551615.0, 2.5, -1.0, 3.0, 1900.0}}},
      {"extra members dropped whatever they hold",
       R"([{"vwap":1.0,"open":1,"high":2,"note":"x","low":3,"close":4,"volume":5,)"
       R"("meta":{"open":"not a field","close":[{"close":null}],"x":[[]]},"flags":[true,null]}])",
       {{none, 1, 2, 3, 4, 5}}},
      {"null timestamp is absent",
       R"([{"timestamp":null,"open":1,"high":2,"low":3,"close":4,"volume":5}])",
       {{none, 1, 2, 3, 4, 5}}},
      {"empty timestamp is present",
       R"([{"timestamp":"","open":1,"high":2,"low":3,"close":4,"volume":5}])",
       {{"", 1, 2, 3, 4, 5}}},
      {"array forms",
       R"([["t0",1,2,3,4,5.5],[null,6,7,8,9,10]])",
       {{"t0", 1, 2, 3, 4, 5.5}, {none, 6, 7, 8, 9, 10}}},
      {"both forms in one list",
       R"([{"open":1,"high":2,"low":3,"close":4,"volume":5},["t",1,2,3,4,5]])",
       {{none, 1, 2, 3, 4, 5}, {"t", 1, 2, 3, 4, 5}}},
      {"empty list", " [ ] ", {}},
      {"missing field", R"([{"open":1,"high":2,"low":3,"volume":5}])", {}, "missing field `close`"},
      {"first missing field in field order",
       R"([{"volume":1,"timestamp":null}])",
       {},
       "missing field `open`"},
      {"missing field after a good bar",
       R"([["t",1,2,3,4,5],{"open":1,"low":3,"close":4,"volume":5}])",
       {},
       "missing field `high`"},
      {"duplicate field",
       R"([{"open":1,"open":1,"high":2,"low":3,"close":4,"volume":5}])",
       {},
       "duplicate field `open`"},
      {"duplicate timestamp",
       R"([{"timestamp":null,"open":1,"high":2,"low":3,"close":4,"volume":5,"timestamp":"t"}])",
       {},
       "duplicate field `timestamp`"},
      {"array of five",
       R"([["t",1,2,3,4]])",
       {},
       "invalid length 5, expected struct Bar with 6 elements"},
      {"empty array", R"([[]])", {}, "invalid length 0, expected struct Bar with 6 elements"},
      {"array of seven",
       R"([["t",1,2,3,4,5,6]])",
       {},
       "trailing elements, expected struct Bar with 6 elements"},
      {"string price",
       R"([{"open":"x","high":2,"low":3,"close":4,"volume":5}])",
       {},
       "invalid type: string \"x\", expected f64"},
      {"null price", R"([["t",1,null,3,4,5]])", {}, "invalid type: null, expected f64"},
      {"boolean price",
       R"([["t",1,2,true,4,5]])",
       {},
       "invalid type: boolean `true`, expected f64"},
      {"nested price",
       R"([{"open":1,"high":2,"low":3,"close":{"v":4},"volume":5}])",
       {},
       "invalid type: map, expected f64"},
      {"number timestamp",
       R"([[5,1,2,3,4,5]])",
       {},
       "invalid type: integer `5`, expected a string or null"},
      {"float timestamp",
       R"([{"timestamp":-1.5e-7}])",
       {},
       "invalid type: floating point `-1.5e-7`, expected a string or null"},
      {"list element not a bar",
       R"([["t",1,2,3,4,5],7])",
       {},
       "invalid type: integer `7`, expected struct Bar"},
      {"top level an object",
       R"({"open":1})",
       {},
       "invalid type: map, expected a sequence of bars"},
      {"top level a string",
       R"("bars")",
       {},
       "invalid type: string \"bars\", expected a sequence of bars"},
  };
  for (const BarsCase& c : cases) {
    // A parsed list reads as its canonical text does; a text the JSON reader
    // refuses (a repeated member) has no parsed form.
    if (auto parsed = qjson::read(c.json)) {
      // The canonical text and not c.json is the partner here, because sorted keys can change the
      // order in which a bar's members are met.
      EXPECT_EQ(bars_from_value(*parsed), bars_from_json(qjson::canonical_json::write(*parsed)))
          << c.name;
    }
    auto bars = bars_from_json(c.json);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test at the first wrong outcome, because the value or the error
      // read next would not exist; later rows then go unchecked.
      ASSERT_TRUE(bars.has_value()) << c.name << ": " << bars.error();
      EXPECT_EQ(*bars, c.bars) << c.name;
    } else {
      ASSERT_FALSE(bars.has_value()) << c.name;
      EXPECT_EQ(bars.error(), c.error) << c.name;
    }
  }
}

TEST(BarsFromJson, ReaderRulesApply) {
  struct Case {
    const char* name;
    std::string json;
    const char* fragment;
  };
  // The list, the object and 126 arrays make 128 levels, one past the limit, and the excess sits
  // in a member that is not a bar field.
  const std::string deep_extra = R"([{"x":)" + std::string(126, '[') + std::string(126, ']') + "}]";
  // Only a fragment is matched, because the rest of the message belongs to the JSON reader. 1e400
  // is above the largest double, about 1.8e308. The NUL case passes an explicit length of 3, since
  // a string built from the literal alone would end before the NUL.
  const Case cases[] = {
      {"syntax error", R"([{"open":1,}])", "line 1"},
      {"trailing text", "[] []", "line 1"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "byte 0"},
      {"float beyond the double range", R"([["t",1e400,2,3,4,5]])", "number out of range"},
      {"nesting inside an ignored member", deep_extra, "nesting deeper than 127 levels"},
      {"NUL byte", std::string("[]\0", 3), "byte 2"},
  };
  for (const Case& c : cases) {
    auto bars = bars_from_json(c.json);
    ASSERT_FALSE(bars.has_value()) << c.name;
    EXPECT_NE(bars.error().find(c.fragment), std::string::npos) << c.name << ": " << bars.error();
  }
}

TEST(BarsFromJson, NegativeZeroStaysNegative) {
  // Integer zeros have no sign, so "-0" must not pass through an integer type on its way to a
  // double. Comparing values cannot show the difference, because -0.0 == 0.0, hence signbit.
  auto bars = bars_from_json(R"([[null,-0,-0.0,0,0.0,-0]])");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 1u);
  const Bar& bar = bars->front();
  EXPECT_TRUE(std::signbit(bar.open));
  EXPECT_TRUE(std::signbit(bar.high));
  EXPECT_FALSE(std::signbit(bar.low));
  EXPECT_FALSE(std::signbit(bar.close));
  EXPECT_TRUE(std::signbit(bar.volume));
}

// Every cut of a valid list is rejected (and none crashes the reader).
TEST(BarsFromJson, EveryTruncationIsRejected) {
  const std::string text =
      R"([{"timestamp":"t","open":1.5,"x":[{"y":null}],"high":2,"low":1e-3,"close":-4,)"
      R"("volume":5},["u",1,2,3,4,5]])";
  // The full text must parse first, so that each rejection below is due to the cut alone.
  ASSERT_TRUE(bars_from_json(text).has_value());
  // Lengths run from the empty text to the one that lacks just the final "]". The cut bytes still
  // follow the view in memory, so a reader that ran past its end would see the complete list and
  // succeed.
  for (std::size_t length = 0; length < text.size(); ++length) {
    EXPECT_FALSE(bars_from_json(std::string_view(text).substr(0, length)).has_value()) << length;
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
