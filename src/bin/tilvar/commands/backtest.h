// `tilvar backtest`: one contract over bars, with the worker's engine. Without
// a contract file the JSON input is read on stdin; with one, the input is built
// from the files and options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

// A parameter value given on the command line as NAME=VALUE.
using NamedNumber = std::pair<std::string, double>;

struct BacktestArguments {
  std::optional<std::string> contract_file{};
  std::optional<std::string> bars_file{};
  BarsFileOptions bars_options{};       // how the bars and external files are read
  std::optional<std::uint64_t> from{};  // bar indices, half-open
  std::optional<std::uint64_t> to{};
  std::optional<std::int64_t> from_time{};  // --from and --to as dates (seconds since 1970 UTC)
  std::optional<std::int64_t> to_time{};
  std::optional<double> fee_bps{};
  std::vector<NamedNumber> params{};  // --set, in the order given
  std::optional<std::string> external_file{};
  bool lenient = false;  // run a contract the check refuses, as the engine reads it
  friend bool operator==(const BacktestArguments&, const BacktestArguments&) = default;
};

Finisher<BacktestArguments> declare_backtest(CLI::App& app);
int run_command(const BacktestArguments& arguments);

}  // namespace tilvar
