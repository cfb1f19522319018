// `tilvar verify`: a worker response (with --replay, its slice evaluated
// again) or a round verdict (with its dataset, workload and responses,
// computed again), read on stdin, checked by the documents' own check tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace tilvar {

struct VerifyArguments {
  std::optional<std::string> replay{};
  std::optional<std::string> dataset{};
  std::optional<std::string> workload{};
  std::vector<std::string> slices{};
  std::vector<std::string> responses{};
  friend bool operator==(const VerifyArguments&, const VerifyArguments&) = default;
};

Finisher<VerifyArguments> declare_verify(CLI::App& app);
int run_command(const VerifyArguments& arguments);

}  // namespace tilvar
