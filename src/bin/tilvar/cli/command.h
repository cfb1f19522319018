// What a subcommand unit gives the command table: its typed arguments, read by
// a finisher that its `declare_*` function returns once the options are
// declared on the command's CLI11 app, and `run_command` of those arguments,
// which answers and returns the exit status.
//
//   Finisher<SweepArguments> declare_sweep(CLI::App& app);
//   int run_command(const SweepArguments& arguments);
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

namespace CLI {
class App;
}  // namespace CLI

namespace tilvar {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Turns what was parsed into the command's arguments, or the one-line usage
// complaint.
template <class Arguments>
using Finisher = std::function<tl::expected<Arguments, std::string>()>;

}  // namespace tilvar
