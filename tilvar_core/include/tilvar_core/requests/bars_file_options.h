// How the tool reads a bars file (and an external series file) named on the
// command line: its format, told by content unless forced, and the CSV
// reading's choices. The option texts are read here, so that every command
// takes them alike.
//
//   auto options = read_bars_file_options({.format = "csv", .time_unit = "ms"});
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "tilvar_core/requests/bar_time.h"

namespace tilvar {

// Detect: JSON when the text starts with `[` or `{` (after a byte-order mark
// and white space), CSV otherwise.
enum class InputFormat { Detect, Csv, Json };

struct BarsFileOptions {
  // Not an aggregate: g++ 12 at -O3 misreads a default member of an aggregate
  // nested in the commands' arguments as uninitialised.
  BarsFileOptions() {}
  InputFormat format = InputFormat::Detect;
  InputFormat external_format = InputFormat::Detect;
  std::string price_column;                // CSV: this column is the close (none when empty)
  EpochUnit time_unit = EpochUnit::Guess;  // CSV: how a bare number counts
  bool allow_odd_bars = false;  // price and volume faults are warnings (--allow-odd-bars)
  friend bool operator==(const BarsFileOptions&, const BarsFileOptions&) = default;
};

// The texts of --bars-format, --external-format, --price-column and --time-unit
// as given.
struct BarsFileOptionTexts {
  std::optional<std::string> format{};
  std::optional<std::string> external_format{};
  std::optional<std::string> price_column{};
  std::optional<std::string> time_unit{};
};

// The options, or the usage complaint naming the option: a format is csv or
// json, a time unit s or ms, a price column not empty.
[[nodiscard]] tl::expected<BarsFileOptions, std::string> read_bars_file_options(
    const BarsFileOptionTexts& texts);

}  // namespace tilvar
