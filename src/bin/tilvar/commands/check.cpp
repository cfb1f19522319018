#include "commands/check.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "io/streams.h"
#include "tilvar_core/contracts/contract_check.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvarscript_cuda_engine/parser.h"

namespace tilvar {

tl::expected<CheckAnswer, std::string> check_command(const CheckArguments& arguments) {
  auto contract = read_file_text(arguments.contract_file);
  if (!contract) return failure(std::move(contract.error()));
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  if (arguments.bars_file) {
    auto window =
        bar_window(*arguments.bars_file, arguments.bars_options, std::nullopt, std::nullopt);
    if (!window) return failure(std::move(window.error()));
    qjson::Object input{{"bars", std::move(*window)}};
    if (arguments.bars_options.allow_odd_bars) input.emplace("allowOddBars", true);
    auto read = bars_member(qjson::Value(std::move(input)));
    if (!read) return failure(*arguments.bars_file + ": " + read.error());
    bars = std::move(*read);
  }
  // Reading every atom under every checked set, and counting it over the bars,
  // is bounded by the tool's limits, as every other command's work is.
  if (auto lines = check_contract_text(*contract); !lines) return failure(std::move(lines.error()));
  if (auto plan = tilvarscript_cuda_engine::parse_tilvarscript_plan(*contract)) {
    if (auto within = check_contract_limits(*plan); !within) {
      return failure(std::move(within.error()));
    }
  }
  ContractCheckRequest request;
  request.text = *contract;
  if (arguments.bars_file) request.bars = std::span<const tilvarscript_cuda_engine::Bar>(bars);
  const ContractCheck check = check_contract(request);
  CheckAnswer out;
  out.has_error = check.has_error();
  out.compiler = compiler_lines(arguments.contract_file, *contract, check.diagnostics);
  out.answer = qjson::Object{{"atoms", check.atoms},
                             {"diagnostics", diagnostics_to_json(check.diagnostics)},
                             {"ok", !out.has_error},
                             {"sweepParameters", check.sweep_parameters}};
  return out;
}

Finisher<CheckArguments> declare_check(CLI::App& app) {
  struct State {
    Slot contract, bars;
    BarsFileSlots b;
  };
  auto s = std::make_shared<State>();
  operand(app, "CONTRACT_FILE", s->contract, "the contract to check");
  value_option(app, "--bars", s->bars, "BARS_FILE",
               "bars to count each atom on (an atom true on no bar is a warning); " +
                   std::string(kBarsHelp).substr(std::string_view("the bars: ").size()));
  declare_bars_file_options(app, s->b, nullptr, false);
  return [s]() -> tl::expected<CheckArguments, std::string> {
    if (!s->contract.given()) return complaint("check needs CONTRACT_FILE");
    auto bars_options = bars_file_options(s->b, s->bars.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    return CheckArguments{.contract_file = s->contract.text,
                          .bars_file = s->bars.value(),
                          .bars_options = *bars_options};
  };
}

int run_command(const CheckArguments& arguments) {
  auto checked = check_command(arguments);
  if (!checked) return answer(tl::unexpected(std::move(checked.error())));
  if (!checked->compiler.empty()) (void)write_all(STDERR_FILENO, checked->compiler);
  if (!write_stdout(document_line(checked->answer))) return kExitFailed;
  return checked->has_error ? kExitFailed : kExitOk;
}

}  // namespace tilvar
