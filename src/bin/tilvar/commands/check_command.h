// `tilvar check CONTRACT_FILE [--bars BARS_FILE]`: the contract reader's
// diagnostics as compiler-style lines for stderr and as one JSON answer for
// stdout.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "cli/cli.h"
#include "qjson/value.h"

namespace tilvar {

struct CheckAnswer {
  qjson::Value answer;     // {"atoms","diagnostics","ok","sweepParameters"}
  std::string compiler;    // the compiler-style lines, empty when clean
  bool has_error = false;  // the command exits 1
};

// Reads the files and checks the contract; an unreadable file is the error.
[[nodiscard]] tl::expected<CheckAnswer, std::string> check_command(const CheckArguments& arguments);

}  // namespace tilvar
