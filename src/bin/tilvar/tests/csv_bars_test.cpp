// Bars from CSV: every accepted shape of file with the bars it gives, every
// refusal with its message (line and column named), and the same bars given as
// CSV and as JSON giving byte-identical answers.
#include "tilvar_core/requests/csv_bars.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "tilvar_core/requests/bar_time.h"
#include "tilvar_test_support.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;
using testing::kSourceDir;
using testing::read_text;
using testing::run_tilvar;
using testing::ScratchDir;

tce::Bar bar(const char* time, double open, double high, double low, double close, double volume) {
  tce::Bar b;
  b.timestamp = time;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  b.volume = volume;
  return b;
}

BarsFileOptions with_price(const char* column) {
  BarsFileOptions options;
  options.price_column = column;
  return options;
}

BarsFileOptions with_unit(EpochUnit unit) {
  BarsFileOptions options;
  options.time_unit = unit;
  return options;
}

TEST(CsvBarsTest, AcceptedShapesGiveTheirBars) {
  const auto day1 = bar("2021-01-04T00:00:00Z", 10, 11, 9, 10.5, 100);
  const auto day2 = bar("2021-01-05T00:00:00Z", 10.5, 12, 10, 11, 200);
  const struct {
    const char* name;
    std::string text;
    BarsFileOptions options;
    std::vector<tce::Bar> bars;
    std::vector<std::uint64_t> lines;
  } cases[] = {
      {"the usual vendor header",
       "Date,Open,High,Low,Close,Volume\n2021-01-04,10,11,9,10.5,100\n2021-01-05,10.5,12,10,11,"
       "200\n",
       {},
       {day1, day2},
       {2, 3}},
      {"columns in any order and case, others ignored, no final line feed",
       "VOLUME,close,Symbol,low,HIGH,open,date\n100,10.5,SPY,9,11,10,2021-01-04",
       {},
       {day1},
       {2}},
      {"semicolons, CRLF, a byte-order mark and blank trailing lines",
       "\xEF\xBB\xBF"
       "Date;Open;High;Low;Close;Volume\r\n2021-01-04;10;11;9;10.5;100\r\n\r\n  \n",
       {},
       {day1},
       {2}},
      {"tabs and quoted fields",
       "\"Date\"\t\"Open\"\tHigh\tLow\tClose\tVolume\tNote\n\"2021-01-04\"\t\"10\"\t11\t9\t10."
       "5\t100\t"
       "\"a \"\"b\"\" c\"\n",
       {},
       {day1},
       {2}},
      {"a comma delimiter with quoted commas in an ignored column",
       "date,note,open,high,low,close,volume\n2021-01-04,\"x, y\",10,11,9,10.5,100\n",
       {},
       {day1},
       {2}},
      {"no volume column is a volume of 0",
       "Date,Open,High,Low,Close\n2021-01-04,10,11,9,10.5\n",
       {},
       {bar("2021-01-04T00:00:00Z", 10, 11, 9, 10.5, 0)},
       {2}},
      {"a date column joined with a time column",
       "Date,Time,Open,High,Low,Close,Volume\n2021-01-04,09:30,10,11,9,10.5,100\n",
       {},
       {bar("2021-01-04T09:30:00Z", 10, 11, 9, 10.5, 100)},
       {2}},
      {"date-times with offsets are converted to UTC, without one they are UTC",
       "timestamp,open,high,low,close,volume\n2021-01-04T09:30:00-05:00,10,11,9,10.5,100\n"
       "2021-01-04 15:00:00.000,10,11,9,10.5,100\n2021-01-04T23:30:00+0130,10,11,9,10.5,100\n",
       {},
       {bar("2021-01-04T14:30:00Z", 10, 11, 9, 10.5, 100),
        bar("2021-01-04T15:00:00Z", 10, 11, 9, 10.5, 100),
        bar("2021-01-04T22:00:00Z", 10, 11, 9, 10.5, 100)},
       {2, 3, 4}},
      {"epoch seconds and milliseconds told apart by size",
       "time,open,high,low,close,volume\n1546387200,10,11,9,10.5,100\n1546473600000,10,11,9,10.5,"
       "100\n",
       {},
       {bar("2019-01-02T00:00:00Z", 10, 11, 9, 10.5, 100),
        bar("2019-01-03T00:00:00Z", 10, 11, 9, 10.5, 100)},
       {2, 3}},
      {"--time-unit ms reads small numbers as milliseconds",
       "time,open,high,low,close,volume\n86400000,10,11,9,10.5,100\n",
       with_unit(EpochUnit::Milliseconds),
       {bar("1970-01-02T00:00:00Z", 10, 11, 9, 10.5, 100)},
       {2}},
      {"a datetime column is taken over a time column beside it",
       "datetime,time,open,high,low,close,volume\n2021-01-04T10:00:00Z,junk,10,11,9,10.5,100\n",
       {},
       {bar("2021-01-04T10:00:00Z", 10, 11, 9, 10.5, 100)},
       {2}},
      {"--price-column scales open, high and low by the adjusted close",
       "Date,Open,High,Low,Close,Adj Close,Volume\n2021-01-04,10,12,8,10,5,100\n",
       with_price("adj close"),
       {bar("2021-01-04T00:00:00Z", 5, 6, 4, 5, 100)},
       {2}},
      {"numbers in every spelling a double has",
       "date,open,high,low,close,volume\n"
       "2021-01-04,+1e1,11.0,9,10.50,1E2\n",
       {},
       {day1},
       {2}},
  };
  for (const auto& c : cases) {
    auto read = bars_from_csv(c.text, c.options);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    EXPECT_EQ(read->bars, c.bars) << c.name;
    EXPECT_EQ(read->lines, c.lines) << c.name;
  }
}

TEST(CsvBarsTest, RefusalsNameTheLineAndColumn) {
  const std::string header = "Date,Open,High,Low,Close,Volume\n";
  const struct {
    std::string text;
    BarsFileOptions options;
    std::string message;
  } cases[] = {
      {"Date,Open,High,Low,Volume\n2021-01-04,1,2,0.5,9\n",
       {},
       "has no close column; its header (line 1) is: Date,Open,High,Low,Volume"},
      {"Open,High,Low,Close\n1,2,0.5,1\n",
       {},
       "has no date or time column; its header (line 1) is: Open,High,Low,Close"},
      {header + "2021-01-04,1,2,0.5,1,9\n", with_price("Adj Close"),
       "has no \"Adj Close\" (--price-column) column; its header (line 1) is: "
       "Date,Open,High,Low,Close,Volume"},
      {"Date,Close,Open,High,Low,close\n",
       {},
       "the header names the column close twice (columns 2 and 6)"},
      {"", {}, "has no header row (and no rows)"},
      {header + "2021-01-04,1,2,0.5,1\n", {}, "line 2: the row has fewer fields than the header"},
      {header + "2021-01-04,1,2,0.5,1,9,7\n",
       {},
       "line 2: the row has more fields than the header"},
      {header + "2021-01-04,\"1,2,0.5,1,9\n",
       {},
       "line 2: a quoted field is not closed on its line"},
      {header + "2021-01-04,1,2,0.5,\"99.65\",9\n2021-01-05,1,2,0.5,,9\n",
       {},
       "line 3, column Close: is empty, a number is needed"},
      {header + "2021-01-04,1,2,0.5,1,nan\n",
       {},
       "line 2, column Volume: \"nan\" is not a finite number"},
      {header + "2021-01-04,1,2,0.5,1e400,9\n",
       {},
       "line 2, column Close: \"1e400\" is not a finite number"},
      {header + "yesterday-ish,1,2,0.5,1,9\n",
       {},
       "line 2, column Date: \"yesterday-ish\" is not a time: expected YYYY-MM-DD, "
       "YYYY-MM-DDTHH:MM:SS with an optional Z or +HH:MM, or epoch seconds or milliseconds"},
      {header + "2021-02-29,1,2,0.5,1,9\n",
       {},
       "line 2, column Date: \"2021-02-29\" is not a date of the calendar"},
      {"Date,Time,Open,High,Low,Close\n2021-01-04,25:00,1,2,0.5,1\n",
       {},
       "line 2, column Date and Time: \"2021-01-04T25:00\" is not a time of day"},
      {"time,open,high,low,close\n1546387200123,1,2,0.5,1\n",
       {},
       "line 2, column time: \"1546387200123\" has a fraction of a second; bar times are kept to "
       "the second"},
      {"Date,Open,High,Low,Close,Adj Close\n2021-01-04,1,2,0.5,0,1\n", with_price("Adj Close"),
       "line 2, column Close: the close must be above 0 to scale the row to Adj Close"},
      {header + "x,1,2,0.5,a,9\n2021-01-05,b,2,0.5,1,9\n",
       {},
       "3 faults in the bars: line 2, column Date: \"x\" is not a time: expected YYYY-MM-DD, "
       "YYYY-MM-DDTHH:MM:SS with an optional Z or +HH:MM, or epoch seconds or milliseconds; line "
       "2, column Close: \"a\" is not a number; line 3, column Open: \"b\" is not a number"},
  };
  for (const auto& c : cases) {
    auto read = bars_from_csv(c.text, c.options);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
  std::string many = header;
  for (int row = 0; row < 12; ++row) many += "2021-01-04,1,2,0.5,x,9\n";
  auto read = bars_from_csv(many, {});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("12 faults in the bars (the first 10 shown): line 2, "))
      << read.error();
  EXPECT_NE(read.error().find("line 11, column Close"), std::string::npos);
  EXPECT_EQ(read.error().find("line 12, column Close"), std::string::npos);
}

TEST(CsvBarsTest, TimesReadAndWriteInTheNormalForm) {
  const struct {
    const char* text;
    const char* normal;
  } cases[] = {{"1970-01-01", "1970-01-01T00:00:00Z"},
               {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
               {"2000-01-01T00:30:00+01:00", "1999-12-31T23:30:00Z"},
               {"0001-01-01", "0001-01-01T00:00:00Z"},
               {"9999-12-31T23:59:59", "9999-12-31T23:59:59Z"},
               {"253402300799", "9999-12-31T23:59:59Z"}};
  for (const auto& c : cases) {
    auto read = read_bar_time(c.text, EpochUnit::Seconds);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(normal_bar_time(*read), c.normal) << c.text;
  }
  for (const char* refused : {"2021-1-4", "2021-01-04T", "2021-01-04T10", "2021-01-04Z",
                              "2021-01-04T10:00+", "2021-01-04T10:00:00+24:00", "0000-01-01",
                              "253402300800", "1e9", "-5", "2021-01-04T10:00:00.5"}) {
    EXPECT_FALSE(read_bar_time(refused).has_value()) << refused;
  }
  EXPECT_EQ(read_iso_time("2026-06-22T00:00:00Z"), std::optional<std::int64_t>(1782086400));
  EXPECT_FALSE(read_iso_time("1782086400").has_value());
}

// The pinned bars written as CSV (every number as its shortest spelling, which
// reads back to the same double).
std::string pinned_bars_csv() {
  auto bars =
      tce::bars_from_json(read_text((kSourceDir / "fixtures" / "market_bars.json").string()));
  EXPECT_TRUE(bars.has_value());
  std::string text = "Date,Open,High,Low,Close,Volume\r\n";
  for (const tce::Bar& b : *bars) {
    text += *b.timestamp;
    for (double value : {b.open, b.high, b.low, b.close, b.volume}) {
      char digits[64];
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      text.push_back(',');
      text.append(digits, end);
    }
    text += "\r\n";
  }
  return text;
}

TEST(CsvBarsTest, TheSameBarsAsCsvAndJsonGiveTheSameAnswers) {
  ScratchDir dir;
  const std::string csv = dir.write("bars.csv", pinned_bars_csv());
  const std::string json = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  const std::vector<std::vector<std::string>> lines = {
      {"backtest", contract, "--fee-bps", "5", "--from", "100", "--to", "900"},
      {"sweep", contract, "--universe", "40", "--fee-bps", "5", "--to", "800", "--threads", "2"},
      {"walk-forward", contract, "--universe", "20", "--train", "400", "--test", "100", "--threads",
       "2"},
      {"check", contract}};
  for (const auto& line : lines) {
    auto with = [&](const std::string& bars) {
      auto words = line;
      words.push_back("--bars");
      words.push_back(bars);
      return run_tilvar(words);
    };
    const auto from_json = with(json);
    const auto from_csv = with(csv);
    EXPECT_EQ(from_json.exit_status, 0) << line.front() << from_json.err;
    EXPECT_EQ(from_csv.out, from_json.out) << line.front() << from_csv.err;
  }
  // Forced formats: the CSV file read as JSON is refused as JSON.
  const auto forced = run_tilvar({"backtest", contract, "--bars", csv, "--bars-format", "json"});
  EXPECT_EQ(forced.exit_status, 1);
  EXPECT_NE(forced.err.find("is not one JSON document"), std::string::npos) << forced.err;
  const auto as_csv = run_tilvar({"backtest", contract, "--bars", json, "--bars-format", "csv"});
  EXPECT_EQ(as_csv.exit_status, 1);
  EXPECT_NE(as_csv.err.find("has no date or time column"), std::string::npos) << as_csv.err;
  EXPECT_EQ(run_tilvar({"backtest", contract, "--bars", csv, "--bars-format", "xml"}).exit_status,
            2);
  EXPECT_EQ(run_tilvar({"check", contract, "--time-unit", "ms"}).exit_status, 2);
}

TEST(CsvBarsTest, DatesGoInAndComeOutBesideTheIndices) {
  const std::string json = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  auto bars = tce::bars_from_json(read_text(json));
  ASSERT_TRUE(bars.has_value());
  // Bar 100 is at 2026-06-22T16:40:00Z and bar 900 at 2026-06-28T06:00:00Z;
  // a --from between two bars starts at the later one.
  const auto by_index =
      run_tilvar({"backtest", contract, "--bars", json, "--from", "100", "--to", "900"});
  const auto by_date = run_tilvar({"backtest", contract, "--bars", json, "--from",
                                   "2026-06-22T16:35:00Z", "--to", "2026-06-28 08:00+02:00"});
  EXPECT_EQ(by_date.out, by_index.out) << by_date.err;
  const qjson::Value answer = testing::answer_of(by_index);
  const qjson::Value* trades = answer.find("metrics")->find("trade_log");
  const qjson::Value* times = answer.find("tradeTimes");
  ASSERT_TRUE(trades != nullptr && times != nullptr);
  ASSERT_EQ(times->as_array().size(), trades->as_array().size());
  ASSERT_FALSE(trades->as_array().empty());
  for (std::size_t i = 0; i < trades->as_array().size(); ++i) {
    const qjson::Value& trade = trades->as_array()[i];
    const qjson::Value& time = times->as_array()[i];
    EXPECT_EQ(time.find("entryTime")->as_string(),
              *(*bars)[100 + trade.find("entry_index")->as_unsigned()].timestamp);
    EXPECT_EQ(time.find("exitTime")->as_string(),
              *(*bars)[100 + trade.find("exit_index")->as_unsigned()].timestamp);
  }
  // Walk-forward: recorded from and to stay indices, each fold shows its times.
  const auto walk =
      run_tilvar({"walk-forward", contract, "--bars", json, "--universe", "4", "--train", "300",
                  "--test", "100", "--from", "2026-06-22T16:40:00Z"});
  const qjson::Value document = testing::answer_of(walk);
  EXPECT_EQ(*document.find("from"), qjson::Value::unsigned_integer(100));
  const qjson::Value& fold = document.find("folds")->as_array().front();
  EXPECT_EQ(*fold.find("trainWindowTimes"),
            qjson::Value(qjson::Array{*(*bars)[100].timestamp, *(*bars)[399].timestamp}));
  EXPECT_EQ(*fold.find("testWindowTimes"),
            qjson::Value(qjson::Array{*(*bars)[400].timestamp, *(*bars)[499].timestamp}));
  // Dates need bars with times; a date that is none is a usage error.
  ScratchDir dir;
  const std::string untimed = dir.write("untimed.json", "[[null,1,2,0.5,1,1]]");
  EXPECT_EQ(testing::failure_of(
                run_tilvar({"backtest", contract, "--bars", untimed, "--from", "2021-01-01"})),
            "--from is a date, but bar 0 of " + untimed +
                " has no ISO 8601 timestamp: give a bar index instead");
  const auto bad = run_tilvar({"backtest", contract, "--bars", json, "--from", "2021-13-01"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("--from needs a bar index or an ISO 8601 date or date-time, got "
                         "2021-13-01, which is not a date of the calendar"),
            std::string::npos)
      << bad.err;
}

TEST(CsvBarsTest, AnExternalSeriesInCsvIsJoinedByTime) {
  const std::string json = (kSourceDir / "fixtures" / "market_bars.json").string();
  const std::string contract = (kSourceDir / "fixtures" / "contract.tilvar").string();
  auto bars = tce::bars_from_json(read_text(json));
  ASSERT_TRUE(bars.has_value());
  // Rows for bars 0, 1 and 3 (bar 1's level empty), out of order, and one row
  // at a time that is no bar's.
  std::string csv = "Date;Level;Other\n";
  csv += *(*bars)[3].timestamp + ";3.5;30\n";
  csv += *(*bars)[0].timestamp + ";1.5;10\n";
  csv += "2020-01-01;9;9\n";
  csv += *(*bars)[1].timestamp + ";;20\n";
  qjson::Array level(bars->size()), other(bars->size());
  level[0] = qjson::Value::from_f64(1.5);
  level[3] = qjson::Value::from_f64(3.5);
  other[0] = qjson::Value::from_f64(10.0);
  other[1] = qjson::Value::from_f64(20.0);
  other[3] = qjson::Value::from_f64(30.0);
  const qjson::Value same_in_json = qjson::Object{{"Level", level}, {"Other", other}};
  ScratchDir dir;
  const std::string csv_file = dir.write("series.csv", csv);
  const std::string json_file =
      dir.write("series.json", qjson::canonical_json::write(same_in_json));
  auto walk = [&](const std::string& external) {
    return run_tilvar({"walk-forward", contract, "--bars", json, "--universe", "4", "--train",
                       "300", "--test", "100", "--external", external});
  };
  const auto from_csv = walk(csv_file);
  const auto from_json = walk(json_file);
  EXPECT_EQ(from_csv.exit_status, 0) << from_csv.err;
  EXPECT_EQ(from_csv.out, from_json.out);
  EXPECT_NE(from_csv.err.find("1 rows have a time that is no bar's and are not used"),
            std::string::npos)
      << from_csv.err;
  // Two rows of one time are refused; bars without times cannot be joined.
  const std::string twice = dir.write("twice.csv", "time,level\n" + *(*bars)[0].timestamp + ",1\n" +
                                                       *(*bars)[0].timestamp + ",2\n");
  EXPECT_EQ(testing::failure_of(walk(twice)),
            twice + ": line 3, column time: 2026-06-22T00:00:00Z is also the time of line 2");
  const std::string untimed =
      dir.write("untimed.json", qjson::canonical_json::write(testing::stepping_bars(80)));
  EXPECT_NE(testing::failure_of(
                run_tilvar({"backtest", contract, "--bars", untimed, "--external", csv_file}))
                .find("an external series in CSV is joined to the bars by time"),
            std::string::npos);
}

}  // namespace
}  // namespace tilvar
