#include "commands/walk_forward.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "io/available_memory.h"
#include "io/progress_line.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/walk_forward.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

Finisher<WalkForwardArguments> declare_walk_forward(CLI::App& app) {
  struct State {
    Slot contract, bars, universe, train, test, step;
    BarsFileSlots b;
    EvaluationSlots e;
    bool lenient = false;
    FileForm form;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  s->form.add(value_option(app, "--bars", s->bars, "BARS_FILE", std::string(kBarsHelp)));
  declare_bars_file_options(app, s->b, &s->form);
  s->form.add(
      value_option(app, "--universe", s->universe, "U", "the size of the candidate universe"));
  s->form.add(value_option(app, "--train", s->train, "N", "bars of each training window"));
  s->form.add(value_option(app, "--test", s->test, "M", "bars of each test window"));
  s->form.add(
      value_option(app, "--step", s->step, "S", "bars from one fold to the next (default M)"));
  declare_bar_options(app, s->e,
                      {.from = "bar index (or ISO 8601 date) of the first fold (default 0)",
                       .to = "bar index (or ISO 8601 date) no test window passes (default: all "
                             "bars)",
                       .fee_value_name = "F",
                       .fee = "fee per side in basis points (default 0)"},
                      s->form);
  declare_evaluation_switches(app, s->e, "T");
  flag_option(app, "--lenient", s->lenient, std::string(kLenientHelp));
  return [s]() -> tl::expected<WalkForwardArguments, std::string> {
    WalkForwardArguments arguments;
    arguments.lenient = s->lenient;
    if (auto read = read_evaluation_switches(s->e, arguments.threads, arguments.progress); !read) {
      return complaint(std::move(read.error()));
    }
    if (!s->contract.given()) {
      if (const auto name = s->form.first_given()) return needs_contract_file(*name);
      return arguments;
    }
    arguments.contract_file = s->contract.text;
    for (const auto& [name, slot] :
         {std::pair{"--bars", &s->bars}, std::pair{"--universe", &s->universe},
          std::pair{"--train", &s->train}, std::pair{"--test", &s->test}}) {
      if (!slot->given()) return complaint(std::string("walk-forward CONTRACT_FILE needs ") + name);
    }
    arguments.bars_file = s->bars.text;
    auto bars_options = bars_file_options(s->b, true, s->e.external.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    arguments.bars_options = *bars_options;
    arguments.external_file = s->e.external.value();
    const std::pair<const Slot*, std::optional<std::uint64_t>*> counts[] = {
        {&s->universe, &arguments.universe}, {&s->train, &arguments.train},
        {&s->test, &arguments.test},         {&s->step, &arguments.step},
        {&s->e.from, &arguments.from},       {&s->e.to, &arguments.to}};
    if (auto dates = read_window_dates(s->e.from, s->e.to, arguments.from_time, arguments.to_time);
        !dates) {
      return complaint(std::move(dates.error()));
    }
    for (const auto& [slot, target] : counts) {
      if ((slot == &s->e.from && arguments.from_time) || (slot == &s->e.to && arguments.to_time)) {
        continue;
      }
      auto value =
          whole_option(*slot, slot->option->get_name(),
                       {.max = slot == &s->universe ? kMaxUniverseSize
                                                    : std::numeric_limits<std::uint64_t>::max()});
      if (!value) return complaint(std::move(value.error()));
      *target = *value;
    }
    if (arguments.from && arguments.to && *arguments.from > *arguments.to) {
      return complaint("--from " + s->e.from.text + " is after --to " + s->e.to.text);
    }
    auto fee = fee_option(s->e.fee);
    if (!fee) return complaint(std::move(fee.error()));
    arguments.fee_bps = *fee;
    return arguments;
  };
}

int run_command(const WalkForwardArguments& arguments) {
  WalkForwardOptions options;
  options.threads = arguments.threads.value_or(default_thread_count());
  ProgressLine line("walk-forward", 0, progress_mode(arguments.progress));
  options.hooks = progress_hooks(line);
  options.memory_available = available_memory_bytes();
  const auto walk = [&](const qjson::Value& input) { return walk_forward_command(input, options); };
  return run_author_command(
      arguments.contract_file ? walk_forward_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Sweep, walk, nullptr,
      seal_walk_forward_document);
}

}  // namespace tilvar
