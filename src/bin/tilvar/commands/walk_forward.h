// `tilvar walk-forward`: the universe re-optimised on rolling training
// windows and each choice traded on the bars that follow. Stdin JSON, or a
// contract file with the bars file and the window options; --threads and the
// progress switches go with either form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

struct WalkForwardArguments {
  std::optional<std::string> contract_file{};
  std::optional<std::string> bars_file{};
  BarsFileOptions bars_options{};
  std::optional<std::string> external_file{};
  std::optional<std::uint64_t> universe{};
  std::optional<std::uint64_t> train{};
  std::optional<std::uint64_t> test{};
  std::optional<std::uint64_t> step{};
  std::optional<std::uint64_t> from{};
  std::optional<std::uint64_t> to{};
  std::optional<std::int64_t> from_time{};
  std::optional<std::int64_t> to_time{};
  std::optional<double> fee_bps{};
  std::optional<std::size_t> threads{};
  std::optional<bool> progress{};
  bool lenient = false;
  friend bool operator==(const WalkForwardArguments&, const WalkForwardArguments&) = default;
};

Finisher<WalkForwardArguments> declare_walk_forward(CLI::App& app);
int run_command(const WalkForwardArguments& arguments);

}  // namespace tilvar
