// --from and --to given as dates: an ISO 8601 date or date-time read into a
// time, and that time turned into the bar index the window options have always
// taken (the first bar at or after it) once the bars are read. The recorded
// window stays in indices.
//
//   if (is_date_text("2021-01-01")) auto t = read_date_option("--from", "2021-01-01");
//   auto index = index_of_time(bars, *t, "--from 2021-01-01", "spy.csv");  // first bar at or after
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"

namespace tilvar {

// Whether a window option's text is meant as a date (it starts with a year and
// a dash) rather than a bar index.
bool is_date_text(std::string_view text);

// The time of a date option, or the usage complaint naming it.
[[nodiscard]] tl::expected<std::int64_t, std::string> read_date_option(std::string_view name,
                                                                       std::string_view text);

// The index of the first bar of the JSON list `bars` (either bar form) at or
// after `time`, the list's size when none is. Fails, naming `option` and
// `what`, when a bar's timestamp is absent or not an ISO 8601 time.
[[nodiscard]] tl::expected<std::uint64_t, std::string> index_of_time(const qjson::Array& bars,
                                                                     std::int64_t time,
                                                                     std::string_view option,
                                                                     std::string_view what);

// Each bar's time when every bar of the JSON list has an ISO 8601 timestamp,
// else empty.
std::vector<std::int64_t> list_times(const qjson::Array& bars);

}  // namespace tilvar
