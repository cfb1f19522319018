#include "commands/sweep.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "io/available_memory.h"
#include "io/progress_line.h"
#include "io/streams.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

Finisher<SweepArguments> declare_sweep(CLI::App& app) {
  struct State {
    Slot contract, universe, range, bars, top;
    BarsFileSlots b;
    EvaluationSlots e;
    bool lenient = false;
    FileForm form;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  s->form.add(
      value_option(app, "--universe", s->universe, "N", "the size of the candidate universe"));
  s->form.add(value_option(app, "--range", s->range, "START:END",
                           "the candidates listed, by global index, half-open (default: all)"));
  s->form.add(
      value_option(app, "--bars", s->bars, "BARS_FILE",
                   "the bars to evaluate on; " +
                       std::string(kBarsHelp).substr(std::string_view("the bars: ").size())));
  declare_bars_file_options(app, s->b, &s->form);
  declare_bar_options(app, s->e,
                      {.from = "first " + std::string(kWindowHelp) + " (default 0)",
                       .to = "end " + std::string(kWindowHelp) + " (default: all)",
                       .fee_value_name = "N",
                       .fee = "fee per side in basis points, with --bars"},
                      s->form);
  value_option(app, "--top", s->top, "K", "list only the K best candidates");
  declare_evaluation_switches(app, s->e, "N");
  flag_option(app, "--lenient", s->lenient, std::string(kLenientHelp));
  return [s]() -> tl::expected<SweepArguments, std::string> {
    SweepArguments arguments;
    arguments.lenient = s->lenient;
    if (auto read = read_evaluation_switches(s->e, arguments.threads, arguments.progress); !read) {
      return complaint(std::move(read.error()));
    }
    if (s->top.given()) {
      auto top = whole_in("--top", s->top.text, {.min = 1});
      if (!top) return tl::unexpected(std::move(top.error()));
      arguments.top = static_cast<std::size_t>(*top);
    }
    if (!s->contract.given()) {
      if (const auto name = s->form.first_given()) return needs_contract_file(*name);
      return arguments;
    }
    arguments.contract_file = s->contract.text;
    if (!s->universe.given()) return complaint("sweep CONTRACT_FILE needs --universe N");
    auto universe = whole_option(s->universe, "--universe");
    if (!universe) return complaint(std::move(universe.error()));
    arguments.universe = *universe;
    if (s->range.given()) {
      auto range = index_range(s->range.text);
      if (!range) return complaint(std::move(range.error()));
      if (range->second > **universe) {
        return complaint("--range " + s->range.text + " ends beyond --universe " +
                         s->universe.text);
      }
      arguments.range = *range;
    }
    auto bars_options = bars_file_options(s->b, s->bars.given(), s->e.external.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    arguments.bars_options = *bars_options;
    if (!s->bars.given()) {
      if (const char* name = first_given({{"--top", &s->top},
                                          {"--from", &s->e.from},
                                          {"--to", &s->e.to},
                                          {"--fee-bps", &s->e.fee},
                                          {"--external", &s->e.external}})) {
        return complaint(std::string(name) + " needs --bars BARS_FILE");
      }
      return arguments;
    }
    if (!s->e.fee.given()) return complaint("--bars needs --fee-bps N");
    arguments.bars_file = s->bars.text;
    arguments.external_file = s->e.external.value();
    if (auto window = read_window(s->e.from, s->e.to, arguments.from, arguments.to,
                                  arguments.from_time, arguments.to_time);
        !window) {
      return complaint(std::move(window.error()));
    }
    auto fee = fee_option(s->e.fee);
    if (!fee) return complaint(std::move(fee.error()));
    arguments.fee_bps = *fee;
    return arguments;
  };
}

int run_command(const SweepArguments& arguments) {
  SweepOptions options;
  options.threads = arguments.threads.value_or(default_thread_count());
  options.top = arguments.top;
  ProgressLine line("sweep", 0, progress_mode(arguments.progress));
  options.hooks = progress_hooks(line);
  options.memory_available = available_memory_bytes();
  // A listing goes out as it is walked, behind its first member's name.
  StdoutPieces pieces;
  const ListingWriter listing = [&pieces](std::string_view piece) {
    if (!pieces.started() && !pieces.write(R"({"candidates":)")) return false;
    return pieces.write(piece);
  };
  options.listing = &listing;
  const auto sweep = [&](const qjson::Value& input) { return sweep_command(input, options); };
  return run_author_command(
      arguments.contract_file ? sweep_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Sweep, sweep, &pieces,
      seal_sweep_answer);
}

}  // namespace tilvar
