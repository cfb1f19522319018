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

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bars_file_options.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar_cli {

struct CsvBars {
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  std::vector<std::uint64_t> lines;  // each bar's line in the file
  std::vector<std::int64_t> times;   // each bar's time, seconds since 1970 UTC
};

// Fails on a file without the columns (listing the header found), on a row the
// CSV reading refuses, and on the values that do not read (a number that is not
// one, missing or not finite; a time that is not one), naming the first of
// them by line and column. The message does not name the file.
[[nodiscard]] tl::expected<CsvBars, std::string> bars_from_csv(std::string_view text,
                                                               const BarsFileOptions& options);

}  // namespace tilvar_cli
