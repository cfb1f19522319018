// The typed command-line forms of `backtest` and `sweep` turned into the very
// JSON inputs those commands read on stdin, so that both forms share one
// reading of the input and one set of messages. The contract is read as text
// from its file; the bars file is a JSON list of bars (either bar form) or a
// CSV file, of which the window [--from, --to) is kept.
//
//   auto input = backtest_input_from_files(arguments);  // {"bars":[...],"contract":...,...}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "commands/backtest.h"
#include "commands/sweep.h"
#include "commands/walk_forward.h"
#include "qjson/value.h"

namespace tilvar {

// The bars of the file at `path` (JSON or CSV, see bars_file.h) from index
// `from` (default 0) up to but not including `to` (default: all), as a JSON
// list. Fails when the file holds no list of bars or the window does not lie
// inside it.
[[nodiscard]] tl::expected<qjson::Value, std::string> bar_window(const std::string& path,
                                                                 const BarsFileOptions& options,
                                                                 std::optional<std::uint64_t> from,
                                                                 std::optional<std::uint64_t> to);

// The series of the external file at `path` for a bars file of `bar_count`
// bars, each list cut to the window [from, to) as the bars are: a JSON object
// of lists, or a CSV file (see external_series_csv.h) joined to the bars by
// their times `bar_times` (empty when the bars do not all carry one). Fails
// when a list has not one entry per bar of the file.
[[nodiscard]] tl::expected<qjson::Value, std::string> external_window(
    const std::string& path, const BarsFileOptions& options,
    std::span<const std::int64_t> bar_times, std::uint64_t bar_count,
    std::optional<std::uint64_t> from, std::optional<std::uint64_t> to);

// {"contract", "bars", "feeBps" (0 when not given), "params" (with --set),
// "external" (with --external)}.
[[nodiscard]] tl::expected<qjson::Value, std::string> backtest_input_from_files(
    const BacktestArguments& arguments);

// {"contract", "universeSize", "start", "end" (the whole universe without
// --range)}, with "bars", "feeBps", "from" and "to" (the window's place in the
// file) when --bars is given, and "external" with --external.
[[nodiscard]] tl::expected<qjson::Value, std::string> sweep_input_from_files(
    const SweepArguments& arguments);

// {"contract", "bars" (the whole file), "universeSize", "train", "test"} and
// each of "step", "from", "to", "feeBps", "external" that was given.
[[nodiscard]] tl::expected<qjson::Value, std::string> walk_forward_input_from_files(
    const WalkForwardArguments& arguments);

}  // namespace tilvar
