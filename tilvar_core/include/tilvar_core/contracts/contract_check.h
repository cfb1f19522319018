// The contract reader that explains itself: one pass over a contract that says,
// line by line, what the engine will do with it. It is built on the engine's own
// parse (each line's use), its catalogue (how each atom is read, after the
// parameters are applied), its vocabulary and rewrite rows, so that what it
// reports is what the engine reads. Errors are readings that cannot be what the
// author meant (an atom that matches no form is false at every bar; a skipped
// line; a dropped exit value); warnings are legal readings easy to misjudge (a
// default standing in for an argument, `<=` read as `<`, an ignored unit).
//
//   auto check = check_contract({.text = contract, .use = ContractUse::Sweep});
//   if (check.has_error()) print(compiler_lines("contract.tilvar", contract, check.diagnostics));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

enum class Severity { Error, Warning };

struct Diagnostic {
  std::size_t line = 0;    // 1-based; 0 for the contract as a whole
  std::size_t column = 0;  // 1-based byte column
  Severity severity = Severity::Error;
  std::string code;  // "unknown-form", ...
  std::string message;
  std::optional<std::string> suggestion;  // a corrected text
};

// What the contract is checked for: the parameters the run will apply decide
// how its atoms read.
enum class ContractUse {
  Check,     // every distinct rewrite of the grids (or the first and last set)
  Backtest,  // the given set, or none
  Sweep,     // as Check, and a sweep parameter is required
};

struct ContractCheckRequest {
  std::string_view text;
  ContractUse use = ContractUse::Check;
  const tilvarscript_cuda_engine::ParamSet* params = nullptr;  // Backtest: the set applied
  // With bars, every atom is counted over them and one true on no bar is a
  // warning.
  std::optional<std::span<const tilvarscript_cuda_engine::Bar>> bars;
  // With series, an external(NAME) they do not hold is an error.
  const tilvarscript_cuda_engine::ExternalSeriesContext* external = nullptr;
  // The run backtests over bars: without series, an external(NAME) is then an
  // error too, since no series is given to hold it.
  bool evaluated = false;
};

struct ContractCheck {
  std::vector<Diagnostic> diagnostics;  // by line, then column
  qjson::Value sweep_parameters;        // [{"name","declaredName","line","grid","rewrites"}...]
  qjson::Value atoms;                   // [{"line","column","text","form","row"...}...]

  bool has_error() const;
  bool has_warning() const;
  const Diagnostic* first_error() const;
};

ContractCheck check_contract(const ContractCheckRequest& request);

// [{"code","column","line","message","severity","suggestion"?}...]
qjson::Value diagnostics_to_json(const std::vector<Diagnostic>& diagnostics);

// Compiler-style lines: "FILE:LINE:COLUMN: error: MESSAGE", then the source
// line and a caret under the column, and "  did you mean `...`?" when there is
// a suggestion.
std::string compiler_lines(std::string_view file, std::string_view text,
                           const std::vector<Diagnostic>& diagnostics);

// "FILE:LINE:COLUMN: error: MESSAGE [CODE]" of a diagnostic ("FILE: ..." for
// one about the contract as a whole), for one-line error texts.
std::string diagnostic_line(std::string_view file, const Diagnostic& diagnostic);

// The nearest of `names` to `word` by edit distance (ASCII case ignored), when
// it is near enough to be a misspelling.
std::optional<std::string_view> nearest_name(std::string_view word,
                                             std::span<const std::string_view> names);

}  // namespace tilvar
