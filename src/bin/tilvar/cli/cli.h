// The command line of the tilvar tool: its subcommands, their options and the
// one rule for answering (answer.h). A command line it does not understand (an
// unknown command or option, an option given twice, a missing or malformed
// value) gets one line naming the bad argument and the command's usage on
// standard error, exit status 2; `--help` on the tool or any subcommand prints
// its help on standard output, exit 0.
//
// Every subcommand is one unit under commands/ (its typed arguments, the
// `declare_*` function that configures its CLI11 app and returns the finisher
// reading them, and `run_command` of them) and one row of the command table in
// cli.cpp (its words, synopsis and summary): the usage text, `--help`, parsing
// and the typed arguments all come from that one description.
//   - A new option: a field in the command's `*Arguments` struct (with `{}`,
//     so that designated initialisers may leave it out), one
//     `value_option`/`flag_option` line in its `declare_*` function (options.h;
//     they refuse repeats; an option of the file form is added to its FileForm,
//     which then names it when CONTRACT_FILE is missing), the conversion of its
//     text in the same function's finisher, and the option in the row's
//     synopsis (a test fails when an option is missing from it).
//   - A new subcommand: its commands/<name> unit, its row in the table, and its
//     arguments among `Arguments` below (which the argv tests compare).
//
//   int status = tilvar::run_command_line({"tilvar", "verify"});
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/backtest.h"
#include "commands/check.h"
#include "commands/report.h"
#include "commands/round_merge.h"
#include "commands/round_run.h"
#include "commands/round_verdict.h"
#include "commands/sweep.h"
#include "commands/sweep_merge.h"
#include "commands/verify.h"
#include "commands/walk_forward.h"

namespace tilvar {

using Arguments =
    std::variant<BacktestArguments, SweepArguments, WalkForwardArguments, VerifyArguments,
                 RoundMergeArguments, RoundRunArguments, RoundVerdictArguments, ReportArguments,
                 CheckArguments, SweepMergeArguments>;

// What a command line asks for.
struct ParsedLine {
  enum class Kind {
    Run,      // `arguments` holds the command to run
    Help,     // `text` is the help to print on stdout
    Version,  // `text` is the version line to print on stdout
    Usage,    // `text` is the one-line complaint; `usage` the synopsis to follow it
  };
  Kind kind = Kind::Usage;
  std::string text;
  std::string usage;
  Arguments arguments;
};

// Parses one command line (argv[0] first); never throws.
ParsedLine parse_command_line(const std::vector<std::string>& argv);

// Runs one command line against the process's standard streams and returns
// the exit status. Never throws.
int run_command_line(const std::vector<std::string>& argv);

// "usage: tilvar ..." for the rows of the command `word` ("backtest").
std::string command_usage(std::string_view word);

}  // namespace tilvar
