// The one rule for answering: a command prints one line of canonical JSON on
// standard output and exits 0, or prints the error document
// {"error":{"message":...},"ok":false} on standard error and exits 1. The
// author commands (backtest, sweep, walk-forward, report --backtest) answer
// through run_author_command, which checks their contract first.
//
//   return answer(merge_round(*responses, *slices));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "io/streams.h"
#include "qjson/value.h"
#include "tilvar_core/contracts/strict_contract.h"

namespace tilvar {

using Outcome = tl::expected<qjson::Value, std::string>;

// Prints the answer or the error document; the exit status.
int answer(const Outcome& outcome);

// The JSON document on standard input.
tl::expected<qjson::Value, std::string> stdin_document();

// `command` of the document on standard input.
Outcome with_stdin_document(const std::function<Outcome(const qjson::Value&)>& command);

// An author command over its input document: the contract is checked first,
// and an error refuses the run unless it is lenient. With `pieces`, the
// command may have written the start of its answer there (a listing's
// candidates); what it returns is then the rest of the answer. `finish` has
// the last word on an answer, after the check's findings are added to it (a
// sealed answer is sealed again over them).
int run_author_command(tl::expected<qjson::Value, std::string> input,
                       const std::optional<std::string>& contract_file, bool lenient,
                       ContractUse use, const std::function<Outcome(const qjson::Value&)>& command,
                       StdoutPieces* pieces = nullptr,
                       const std::function<void(qjson::Value&)>& finish = {});

}  // namespace tilvar
