// `tilvar sweep`: a range of a contract's candidate universe listed as the
// worker materialises it, or, with bars, every candidate of it backtested and
// scored. Like backtest, stdin JSON or a contract file with options; --threads,
// --top and the progress switches go with either form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cli/command.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

struct SweepArguments {
  std::optional<std::string> contract_file{};
  std::optional<std::uint64_t> universe{};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range{};  // START:END
  std::optional<std::string> bars_file{};
  BarsFileOptions bars_options{};
  std::optional<std::uint64_t> from{};
  std::optional<std::uint64_t> to{};
  std::optional<std::int64_t> from_time{};
  std::optional<std::int64_t> to_time{};
  std::optional<double> fee_bps{};
  std::optional<std::string> external_file{};
  std::optional<std::size_t> threads{};  // default: the machine's cores
  std::optional<std::size_t> top{};
  std::optional<bool> progress{};  // --progress / --no-progress; default: stderr is a terminal
  bool lenient = false;
  friend bool operator==(const SweepArguments&, const SweepArguments&) = default;
};

Finisher<SweepArguments> declare_sweep(CLI::App& app);
int run_command(const SweepArguments& arguments);

}  // namespace tilvar
