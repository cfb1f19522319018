// Bar times: the texts an author's files and options give a time in (an ISO
// 8601 date, a date-time with or without a zone offset, epoch seconds or
// milliseconds) read into seconds since 1970-01-01 UTC, and the one form every
// time is stored and shown in, YYYY-MM-DDTHH:MM:SSZ.
//
//   auto t = read_bar_time("2021-01-04 09:30:00-05:00");  // 1609770600
//   normal_bar_time(*t);                                   // "2021-01-04T14:30:00Z"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tilvar {

// How a time given as a bare number counts: by default a value of 10^11 or more
// is milliseconds and a smaller one seconds.
enum class EpochUnit { Guess, Seconds, Milliseconds };

// Seconds since 1970-01-01T00:00:00Z of `text`: YYYY-MM-DD, optionally followed
// by `T` or one space and HH:MM or HH:MM:SS (a fraction of zeros allowed), then
// optionally `Z` or an offset +HH:MM, +HHMM or +HH (no zone means UTC); or a
// number of digits alone (epoch seconds or milliseconds, by `unit`). Years
// 0001 to 9999. Fails with what is wrong with the text, without naming it.
[[nodiscard]] tl::expected<std::int64_t, std::string> read_bar_time(
    std::string_view text, EpochUnit unit = EpochUnit::Guess);

// Only the ISO 8601 forms of read_bar_time, no epoch numbers: how a JSON bar's
// timestamp, which is text, reads as a time.
[[nodiscard]] std::optional<std::int64_t> read_iso_time(std::string_view text);

// `seconds` as YYYY-MM-DDTHH:MM:SSZ. Requires a time read by read_bar_time.
std::string normal_bar_time(std::int64_t seconds);

}  // namespace tilvar
