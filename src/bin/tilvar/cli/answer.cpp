#include "cli/answer.h"

#include <unistd.h>

#include <utility>

#include "cli/cli.h"
#include "qjson/canonical_json.h"
#include "tilvar_core/documents/document_text.h"

namespace tilvar {

int answer(const Outcome& outcome) {
  if (outcome) {
    return write_stdout(document_line(*outcome)) ? kExitOk : kExitFailed;
  }
  (void)write_all(STDERR_FILENO, error_document_text(outcome.error()));
  return kExitFailed;
}

Outcome with_stdin_document(const std::function<Outcome(const qjson::Value&)>& command) {
  auto text = read_input_text(STDIN_FILENO, "input");
  if (!text) return tl::unexpected(std::move(text.error()));
  auto document = parse_document(*text, "input");
  if (!document) return tl::unexpected(std::move(document.error()));
  return command(*document);
}

int run_author_command(tl::expected<qjson::Value, std::string> input,
                       const std::optional<std::string>& contract_file, bool lenient,
                       ContractUse use, const std::function<Outcome(const qjson::Value&)>& command,
                       StdoutPieces* pieces, const std::function<void(qjson::Value&)>& finish) {
  if (!input) return answer(tl::unexpected(std::move(input.error())));
  auto taken = take_lenient(std::move(*input));
  if (!taken) return answer(tl::unexpected(std::move(taken.error())));
  qjson::Value& document = taken->first;
  auto param_warnings = normalise_params(document);
  if (!param_warnings) {
    if (!contract_file) return answer(tl::unexpected(std::move(param_warnings.error())));
    // --set on the command line: a usage error.
    (void)write_all(STDERR_FILENO,
                    "tilvar: --set: " + param_warnings.error() + "\n" +
                        command_usage(use == ContractUse::Backtest ? "backtest" : "sweep"));
    return kExitUsage;
  }
  std::optional<ContractCheck> check = check_author_contract(document, use, *param_warnings);
  if (check && check->has_error() && !(lenient || taken->second)) {
    const std::string file = contract_file.value_or("contract");
    const std::string_view text = document.find("contract")->as_string();
    (void)write_all(STDERR_FILENO, compiler_lines(file, text, check->diagnostics) +
                                       refusal_document_text(*check, file));
    return kExitFailed;
  }
  Outcome outcome = command(document);
  if (!outcome) {
    outcome = tl::unexpected(
        reworded_failure(std::move(outcome.error()), document, contract_file.has_value()));
  }
  if (outcome && check) outcome = with_diagnostics(std::move(*outcome), *check);
  if (outcome && finish) finish(*outcome);
  if (pieces != nullptr && pieces->started()) {
    if (!outcome) {
      pieces->abandon(outcome.error());
      return kExitFailed;
    }
    // The rest of the object after the members already written, which sort first.
    const std::string rest = qjson::canonical_json::write(*outcome);
    std::string tail = ",";
    tail.append(rest, 1);
    tail.push_back('\n');
    if (!pieces->write(tail)) {
      pieces->abandon({});
      return kExitFailed;
    }
    return kExitOk;
  }
  return answer(outcome);
}

tl::expected<qjson::Value, std::string> stdin_document() {
  auto text = read_input_text(STDIN_FILENO, "input");
  if (!text) return tl::unexpected(std::move(text.error()));
  return parse_document(*text, "input");
}

}  // namespace tilvar
