// The command line of the tilvar tool: the subcommands, their options, and the
// one rule for answering. A command prints one line of canonical JSON on
// standard output and exits 0, or prints the error document
// {"error":{"message":...},"ok":false} on standard error and exits 1; a command
// line it does not understand gets the usage text on standard error and exit
// status 2.
//
//   int status = tilvar_cli::run_command_line({"tilvar", "verify"});
#pragma once

#include <string>
#include <vector>

namespace tilvar_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs one command line (argv[0] first) against the process's standard
// streams and returns the exit status. Never throws.
int run_command_line(const std::vector<std::string>& argv);

}  // namespace tilvar_cli
