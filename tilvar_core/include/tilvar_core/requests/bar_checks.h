// The checks every bar the tool reads goes through before any work: each value
// a finite number, every price above 0, the high at or above and the low at or
// below the bar's other prices, the volume not negative, and the times strictly
// increasing. The price and volume checks may be made warnings (authors who
// test on synthetic data); the order check always holds. A fault names its row
// and column as the input's reader names them: "line 7, column high" for a CSV
// file, "/bars/7/high" for JSON.
//
//   auto warnings = check_bars(bars, times, json_bar_place, {.odd_bars_allowed = false});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

// Where bar `index`'s `column` ("high", or "" for the row as a whole) is.
using BarPlace = std::function<std::string(std::size_t index, std::string_view column)>;

// "/bars/<index>" and "/bars/<index>/<column>".
std::string json_bar_place(std::size_t index, std::string_view column);

struct BarCheckOptions {
  bool odd_bars_allowed = false;  // price and volume faults are warnings
};

// The warnings (the price and volume faults when they are allowed, in one
// message), or the message of the faults: up to the first 10 by row and column,
// with the count of all. `times` holds each bar's time when every bar has one
// (the order is checked then), or is empty.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> check_bars(
    std::span<const tilvarscript_cuda_engine::Bar> bars, std::span<const std::int64_t> times,
    const BarPlace& place, BarCheckOptions options);

// Each bar's time when every bar's timestamp reads as an ISO 8601 time, else
// empty: JSON bars may carry any text as a timestamp, or none.
std::vector<std::int64_t> iso_times(std::span<const tilvarscript_cuda_engine::Bar> bars);

// The bars of a JSON list read by the engine's reader; its message gets the
// path of the first bar it refuses in front ("/bars/700/close: invalid type:
// null, expected f64").
[[nodiscard]] tl::expected<std::vector<tilvarscript_cuda_engine::Bar>, std::string>
bars_with_places(const qjson::Value& list);

}  // namespace tilvar
