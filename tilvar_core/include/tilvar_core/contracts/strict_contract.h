// The strict author commands: backtest, sweep and walk-forward check their
// contract as `tilvar check` does before any work. An error refuses the run
// (its diagnostics on stderr and in the error document) unless the run is
// lenient, in which case the answer carries them; warnings never refuse and
// ride along under "warnings". A contract with neither gets exactly the answer
// it always got.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/contracts/contract_check.h"

namespace tilvar {

// The stdin form's "lenient" member taken out of the document, and its value
// (false when absent); an error when it is not a boolean.
[[nodiscard]] tl::expected<std::pair<qjson::Value, bool>, std::string> take_lenient(
    qjson::Value input);

// The check of an input document's contract for `use`. Absent when the
// document holds no contract text, the contract does not parse or it breaks
// the tool's limits: the command then reports that itself, in its own words.
std::optional<ContractCheck> check_input_contract(const qjson::Value& input, ContractUse use);

// check_input_contract, with the warnings about the given parameters
// (normalise_params') among its diagnostics, all in line and column order.
std::optional<ContractCheck> check_author_contract(const qjson::Value& input, ContractUse use,
                                                   const std::vector<Diagnostic>& param_warnings);

// The document's "params" with every name written as the sweep names it
// ("rsi_threshold" and "RSI_Threshold" become "rsiThreshold"), and the warnings
// about the values: a name the contract does not declare (applied as given), a
// value outside its declared bounds (used as given), a fraction for an integer
// parameter (rounded). A name that normalises to no sweep name is the error,
// which lists the contract's parameters. The document is unchanged when it has
// no well-formed "params" or its contract does not parse.
[[nodiscard]] tl::expected<std::vector<Diagnostic>, std::string> normalise_params(
    qjson::Value& input);

// A failure of the engine's universe said in the tool's words, with what to do:
// what the grid holds and the universe to ask for, or which param lines were
// left out and why. Other messages come back unchanged.
std::string reworded_failure(std::string message, const qjson::Value& input, bool file_form);

// {"diagnostics": [...], "error": {"message": FIRST ERROR}, "ok": false}.
std::string refusal_document_text(const ContractCheck& check, std::string_view file);

// The answer with "diagnostics" (every one, when there is an error) or
// "warnings" (when there are warnings only); unchanged when there are neither.
qjson::Value with_diagnostics(qjson::Value answer, const ContractCheck& check);

}  // namespace tilvar
