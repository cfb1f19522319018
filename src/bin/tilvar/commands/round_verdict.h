// `tilvar round verdict`: the one step of a round's life that opens the
// withheld bars; the verdict is computed by tilvar_core from the files read here.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace tilvar {

struct RoundVerdictArguments {
  std::string dataset{};
  std::string workload{};
  std::vector<std::string> slices{};
  std::vector<std::string> responses{};
  friend bool operator==(const RoundVerdictArguments&, const RoundVerdictArguments&) = default;
};

Finisher<RoundVerdictArguments> declare_round_verdict(CLI::App& app);
int run_command(const RoundVerdictArguments& arguments);

}  // namespace tilvar
