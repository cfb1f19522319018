// An external series file in CSV: a time column (found as for bars) and one
// column per series, joined to the bars by time. A bar with no row in the file
// gets null; a row whose time is no bar's is left out and counted, for a
// warning. The result is the JSON object of lists, one entry per bar, that the
// external member takes.
//
//   auto joined = external_series_from_csv(text, bar_times, EpochUnit::Guess);
//   joined->series;    // {"vix": [12.5, null, ...]}
//   joined->unmatched; // rows with no bar
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_core/requests/bar_time.h"

namespace tilvar {

struct JoinedSeries {
  qjson::Value series;
  std::size_t unmatched = 0;
};

// `bar_times` are the bars' times, strictly increasing. Fails on a file
// without a time column or a series column, a time or a value that does not
// read (an empty field is null), and two rows of one time, naming the line and
// column.
[[nodiscard]] tl::expected<JoinedSeries, std::string> external_series_from_csv(
    std::string_view text, std::span<const std::int64_t> bar_times, EpochUnit unit);

}  // namespace tilvar
