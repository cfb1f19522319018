#include "author_run.h"

#include <string_view>
#include <utility>

#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/evaluation/run_hooks.h"
#include "tilvar_core/requests/input_warnings.h"

namespace tilvar::python {

namespace {

// The warnings of the run on this thread; the library says them on the thread
// that reads the input, which is the one that runs the command.
thread_local std::vector<std::string>* gathered = nullptr;

// Which error a command's failure is, told from the failure before it is
// reworded (the rewording keeps no mark of its cause).
FailureKind kind_of(const std::string& message, const qjson::Value& document) {
  constexpr std::string_view kNoParameter =
      "TilvarScript parse error: candidate range requires at least one sweep parameter";
  constexpr std::string_view kMaterialised =
      "TilvarScript parse error: candidate universe materialized ";
  if (message.find(kCancelledMessage) != std::string::npos) return FailureKind::Cancelled;
  if (message.starts_with("bars ") || message.starts_with("not enough bars") ||
      message.starts_with("/bars")) {
    return FailureKind::Bars;
  }
  if (message.starts_with(kMaterialised)) return FailureKind::Argument;
  if (message.starts_with(kNoParameter)) return FailureKind::Contract;
  if (const qjson::Value* contract = document.find("contract");
      contract != nullptr && contract->is_string()) {
    auto plan = parse_bounded_contract(contract->as_string());
    if (!plan && plan.error() == message) return FailureKind::Contract;
  }
  if (message.starts_with("TilvarScript parse error")) return FailureKind::Contract;
  if (message.starts_with("candidate ") || message.starts_with("fold ")) {
    return FailureKind::Engine;
  }
  return FailureKind::Argument;
}

}  // namespace

void gather_input_warnings() {
  set_input_warning_sink([](std::string_view line) {
    if (gathered != nullptr) gathered->emplace_back(line);
  });
}

tl::expected<AuthorRun, AuthorFailure> run_author_command(qjson::Value document,
                                                          const AuthorRequest& request,
                                                          const AuthorCommand& command) {
  AuthorRun run;
  gathered = &run.input_warnings;
  struct Release {
    ~Release() { gathered = nullptr; }
  } release;

  auto param_warnings = normalise_params(document);
  if (!param_warnings) {
    return tl::unexpected(AuthorFailure{FailureKind::Argument, param_warnings.error(), {}});
  }
  std::optional<ContractCheck> check =
      check_author_contract(document, request.use, *param_warnings);
  if (check) {
    if (check->has_error() && !request.lenient) {
      return tl::unexpected(AuthorFailure{FailureKind::Contract,
                                          diagnostic_line(request.file, *check->first_error()),
                                          std::move(check->diagnostics)});
    }
  }
  auto outcome = command(document);
  if (!outcome) {
    const FailureKind kind = kind_of(outcome.error(), document);
    return tl::unexpected(
        AuthorFailure{kind, reworded_failure(std::move(outcome.error()), document, false), {}});
  }
  run.answer = std::move(*outcome);
  if (check) run.diagnostics = std::move(check->diagnostics);
  return run;
}

}  // namespace tilvar::python
