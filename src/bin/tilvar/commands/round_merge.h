// `tilvar round merge`: the responses of a round's three slices verified,
// checked against their slice documents and merged into the round result.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace tilvar {

struct RoundMergeArguments {
  std::vector<std::string> slices{};  // the round's slice documents
  std::vector<std::string> responses{};
  friend bool operator==(const RoundMergeArguments&, const RoundMergeArguments&) = default;
};

Finisher<RoundMergeArguments> declare_round_merge(CLI::App& app);
int run_command(const RoundMergeArguments& arguments);

}  // namespace tilvar
