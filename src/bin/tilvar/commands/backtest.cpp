#include "commands/backtest.h"

#include <memory>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/evaluation/engine_commands.h"

namespace tilvar {

Finisher<BacktestArguments> declare_backtest(CLI::App& app) {
  struct State {
    Slot contract;
    BacktestFileSlots f;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  declare_backtest_file_options(app, s->f);
  return [s]() -> tl::expected<BacktestArguments, std::string> {
    if (!s->contract.given()) {
      BacktestArguments arguments;
      arguments.lenient = s->f.lenient;
      if (const auto name = s->f.form.first_given()) return needs_contract_file(*name);
      return arguments;
    }
    auto arguments = read_backtest_file_options(s->f, s->contract.text, "backtest CONTRACT_FILE");
    if (!arguments) return tl::unexpected(std::move(arguments.error()));
    return *arguments;
  };
}

int run_command(const BacktestArguments& arguments) {
  return run_author_command(
      arguments.contract_file ? backtest_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Backtest, backtest_command);
}

}  // namespace tilvar
