// The command line of the tilvar tool: its subcommands, their options and the
// one rule for answering. A command prints one line of canonical JSON on
// standard output and exits 0, or prints the error document
// {"error":{"message":...},"ok":false} on standard error and exits 1. A command
// line it does not understand (an unknown command or option, an option given
// twice, a missing or malformed value) gets one line naming the bad argument and
// the command's usage on standard error, exit status 2; `--help` on the tool or
// any subcommand prints its help on standard output, exit 0.
//
// Every subcommand is one row of the command table in cli.cpp (its words,
// synopsis and summary) and one `declare_*` function that configures its CLI11
// app: the usage text, `--help`, parsing and the typed arguments below all come
// from that one description.
//   - A new option: a field in the command's `*Arguments` struct (with `{}`,
//     so that designated initialisers may leave it out), one
//     `add_option`/`add_flag` line in its `declare_*` function (use the
//     `value_option`/`flag_option` helpers there, which refuse repeats), the
//     conversion of its text in the same function's finisher, and the option in
//     the row's synopsis (a test fails when an option is missing from it).
//   - A new subcommand: an `*Arguments` struct here and its alternative in
//     `Arguments`, a `declare_*` function and a row in the table, and an
//     overload of `run_arguments` in cli.cpp that runs it.
//
//   int status = tilvar::run_command_line({"tilvar", "verify"});
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A parameter value given on the command line as NAME=VALUE.
using NamedNumber = std::pair<std::string, double>;

// `tilvar backtest`: without a contract file the JSON input is read on stdin;
// with one, the input is built from the files and options.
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

// `tilvar sweep`: like backtest, stdin JSON or a contract file with options;
// --threads, --top and the progress switches go with either form.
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

// `tilvar walk-forward`: stdin JSON, or a contract file with the bars file and
// the window options; --threads and the progress switches go with either form.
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

// `tilvar verify`: a response (with --replay, its slice evaluated again) or a
// verdict (with its dataset, workload and responses, computed again).
struct VerifyArguments {
  std::optional<std::string> replay{};
  std::optional<std::string> dataset{};
  std::optional<std::string> workload{};
  std::vector<std::string> slices{};
  std::vector<std::string> responses{};
  friend bool operator==(const VerifyArguments&, const VerifyArguments&) = default;
};

struct RoundMergeArguments {
  std::vector<std::string> slices{};  // the round's slice documents
  std::vector<std::string> responses{};
  friend bool operator==(const RoundMergeArguments&, const RoundMergeArguments&) = default;
};

struct RoundVerdictArguments {
  std::string dataset{};
  std::string workload{};
  std::vector<std::string> slices{};
  std::vector<std::string> responses{};
  friend bool operator==(const RoundVerdictArguments&, const RoundVerdictArguments&) = default;
};

struct RoundRunArguments {
  std::optional<std::size_t> jobs{};
  std::optional<std::string> out{};
  std::optional<std::string> worker{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::size_t> retries{};
  bool resume = false;
  std::vector<std::string> slices{};
  friend bool operator==(const RoundRunArguments&, const RoundRunArguments&) = default;
};

struct ReportArguments {
  std::string out{};
  bool html = false;
  std::optional<std::string> x{};
  std::optional<std::string> y{};
  std::vector<std::string> responses{};
  std::optional<std::string> walk_forward{};  // a walk-forward document instead of responses
  std::optional<std::string> verdict{};       // a round verdict, drawn below the responses
  std::optional<std::string> dataset{};       // with the verdict and the workload: replay it
  std::optional<std::string> workload{};
  std::vector<std::string> slices{};            // the slice documents of that replay
  std::optional<BacktestArguments> backtest{};  // the backtest to chart instead of responses
  std::optional<std::string> sweep{};           // an evaluated sweep answer instead of responses
  friend bool operator==(const ReportArguments&, const ReportArguments&) = default;
};

// `tilvar check`: a contract file, and optionally bars to count its atoms on.
struct CheckArguments {
  std::string contract_file{};
  std::optional<std::string> bars_file{};
  BarsFileOptions bars_options{};
  friend bool operator==(const CheckArguments&, const CheckArguments&) = default;
};

using Arguments = std::variant<BacktestArguments, SweepArguments, WalkForwardArguments,
                               VerifyArguments, RoundMergeArguments, RoundRunArguments,
                               RoundVerdictArguments, ReportArguments, CheckArguments>;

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

}  // namespace tilvar
