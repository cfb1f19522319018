// One author command (backtest, sweep, walk-forward) run for Python as the tool
// runs it: the parameter names normalised, the contract checked first (an error
// refuses the run unless it is lenient), the command over its input document,
// and a failure reworded as the tool words it. Nothing here touches Python, so
// the whole run goes on with the interpreter's lock released.
//
//   auto run = run_author_command(document, {.file = "contract", .use = ContractUse::Sweep},
//                                 [&](const qjson::Value& input) { return sweep_command(input, o);
//                                 });
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/contracts/contract_check.h"

namespace tilvar::python {

// What raises which Python error.
enum class FailureKind { Contract, Bars, Argument, Engine, Cancelled };

struct AuthorFailure {
  FailureKind kind = FailureKind::Engine;
  std::string message;
  std::vector<Diagnostic> diagnostics;  // a refused contract's
};

struct AuthorRun {
  qjson::Value answer;
  std::vector<Diagnostic> diagnostics;      // the check's (errors only when lenient)
  std::vector<std::string> input_warnings;  // bars allowed though odd, one line each
};

struct AuthorRequest {
  std::string file;  // the contract's name in the diagnostics
  ContractUse use = ContractUse::Backtest;
  bool lenient = false;
};

using AuthorCommand = std::function<tl::expected<qjson::Value, std::string>(const qjson::Value&)>;

[[nodiscard]] tl::expected<AuthorRun, AuthorFailure> run_author_command(
    qjson::Value document, const AuthorRequest& request, const AuthorCommand& command);

// Installs the warning sink that run_author_command gathers from; once, when
// the module loads.
void gather_input_warnings();

}  // namespace tilvar::python
