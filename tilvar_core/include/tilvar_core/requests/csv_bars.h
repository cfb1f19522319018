// Bars from an author's CSV file: one header row, columns found by name
// (case-insensitive, any order, other columns ignored), one bar per row. The
// time column is `datetime` or `timestamp`, or `date` (joined with a `time`
// column when there is one), or `time`; `open`, `high`, `low` and `close` are
// required and `volume` is 0 when the file has none. With a price column
// ("Adj Close") that column is the close and open, high and low are scaled by
// the same factor (price / close). Every bar's timestamp is stored in the one
// form YYYY-MM-DDTHH:MM:SSZ, so a CSV file and the same bars in JSON with
// those timestamps are the same bars.
//
//   auto read = bars_from_csv(text, options);  // read->bars[0].timestamp == "2021-01-04T00:00:00Z"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "tilvar_core/requests/bars_file_options.h"
#include "tilvar_core/requests/csv_table.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

struct CsvBars {
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  std::vector<std::uint64_t> lines;  // each bar's line in the file
  std::vector<std::int64_t> times;   // each bar's time, seconds since 1970 UTC
};

// The time of a CSV file's rows: one column, or a date column and a clock
// time column joined, named for the messages ("Date and Time").
struct CsvTimeColumns {
  std::size_t time = 0;
  std::optional<std::size_t> clock{};
  std::string name;
};

// The time columns of `header` (see above), or why it has none.
[[nodiscard]] tl::expected<CsvTimeColumns, std::string> csv_time_columns(const CsvHeader& header);

// A row's time text: the time field, or the date and the clock time joined
// with `T` into `joined`. `clock` is read only when the columns have one.
std::string_view csv_time_text(const CsvTimeColumns& columns, const char* time, const char* clock,
                               std::string& joined);

// A CSV field as a finite number, or what is wrong with it ("\"x\" is not a
// number").
[[nodiscard]] tl::expected<double, std::string> csv_number(const char* field);

// Fails on a file without the columns (listing the header found), on a row the
// CSV reading refuses, and on the values that do not read (a number that is not
// one, missing or not finite; a time that is not one), naming the first of
// them by line and column. The message does not name the file.
[[nodiscard]] tl::expected<CsvBars, std::string> bars_from_csv(std::string_view text,
                                                               const BarsFileOptions& options);

}  // namespace tilvar
