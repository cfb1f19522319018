// `tilvar check CONTRACT_FILE [--bars BARS_FILE]`: the contract reader's
// diagnostics as compiler-style lines for stderr and as one JSON answer for
// stdout.
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "cli/command.h"
#include "qjson/value.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

// `tilvar check`: a contract file, and optionally bars to count its atoms on.
struct CheckArguments {
  std::string contract_file{};
  std::optional<std::string> bars_file{};
  BarsFileOptions bars_options{};
  friend bool operator==(const CheckArguments&, const CheckArguments&) = default;
};

Finisher<CheckArguments> declare_check(CLI::App& app);
// Prints the compiler lines on stderr and the answer on stdout; exit 1 on an error.
int run_command(const CheckArguments& arguments);

struct CheckAnswer {
  qjson::Value answer;     // {"atoms","diagnostics","ok","sweepParameters"}
  std::string compiler;    // the compiler-style lines, empty when clean
  bool has_error = false;  // the command exits 1
};

// Reads the files and checks the contract; an unreadable file is the error.
[[nodiscard]] tl::expected<CheckAnswer, std::string> check_command(const CheckArguments& arguments);

}  // namespace tilvar
