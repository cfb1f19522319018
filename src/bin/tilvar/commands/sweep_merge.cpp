#include "commands/sweep_merge.h"

#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "io/streams.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/sweep_merge.h"

namespace tilvar {

namespace {

tl::expected<qjson::Value, std::string> merged_from_files(const SweepMergeArguments& arguments) {
  if (auto distinct = check_distinct_files(arguments.answers); !distinct) {
    return tl::unexpected(std::move(distinct.error()));
  }
  std::vector<SweepPiece> pieces;
  pieces.reserve(arguments.answers.size());
  for (const std::string& path : arguments.answers) {
    auto document = read_file_document(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    auto verified = verify_sweep_answer(std::move(*document));
    if (!verified) return tl::unexpected(path + ": " + verified.error().text());
    pieces.push_back(SweepPiece{path, std::move(verified->answer)});
  }
  const SweepMergeOptions options{.allow_gaps = arguments.allow_gaps};
  if (auto checked = check_sweep_pieces(pieces, options); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  if (arguments.inputs) {
    SweepArguments inputs = *arguments.inputs;
    inputs.universe =
        pieces.front().answer.shared.at(sweep_answer_keys::kUniverseSize).as_unsigned();
    auto input = sweep_input_from_files(inputs);
    if (!input) return tl::unexpected(std::move(input.error()));
    // A sample no machine that answers can foresee.
    std::random_device entropy;
    const std::uint64_t seed = (std::uint64_t{entropy()} << 32) | entropy();
    auto recomputed = recompute_sweep_pieces(
        pieces, {.input = *input,
                 .per_piece = arguments.recompute,
                 .seed = seed,
                 .threads = arguments.threads.value_or(default_thread_count())});
    if (!recomputed) return tl::unexpected(std::move(recomputed.error()));
  }
  return merge_sweep_answers(std::move(pieces), options);
}

}  // namespace

Finisher<SweepMergeArguments> declare_sweep_merge(CLI::App& app) {
  struct State {
    Slot contract, bars, from, to, fee, external, recompute, threads;
    BarsFileSlots b;
    bool allow_gaps = false;
    std::vector<std::string> answers;
  };
  auto s = std::make_shared<State>();
  operands(app, "ANSWER_FILE", s->answers,
           "evaluated answers of ranges of one sweep (tilvar sweep --range with --bars)");
  value_option(app, "--contract", s->contract, "CONTRACT_FILE",
               "the sweep's contract: with --bars, a sample of each answer's candidates is "
               "evaluated again");
  value_option(
      app, "--bars", s->bars, "BARS_FILE",
      "the sweep's bars; " + std::string(kBarsHelp).substr(std::string_view("the bars: ").size()));
  declare_bars_file_options(app, s->b, nullptr);
  value_option(app, "--from", s->from, "A", "first " + std::string(kWindowHelp) + " (default 0)");
  value_option(app, "--to", s->to, "B", "end " + std::string(kWindowHelp) + " (default: all)");
  value_option(app, "--fee-bps", s->fee, "N", "the sweep's fee per side in basis points");
  value_option(app, "--external", s->external, "FILE", std::string(kExternalHelp));
  value_option(app, "--recompute", s->recompute, "N|all",
               "candidates of each answer evaluated again (default 16), or all of them");
  value_option(app, "--threads", s->threads, "N", "threads to evaluate on (default: all cores)");
  flag_option(app, "--allow-gaps", s->allow_gaps,
              "merge answers whose ranges leave gaps; the answer lists the ranges it covers");
  return [s]() -> tl::expected<SweepMergeArguments, std::string> {
    SweepMergeArguments arguments;
    arguments.allow_gaps = s->allow_gaps;
    if (s->answers.empty()) return complaint("sweep merge needs answer files");
    arguments.answers = s->answers;
    if (s->threads.given()) {
      auto count = whole_in("--threads", s->threads.text, {.min = 1, .max = kMaxThreads});
      if (!count) return tl::unexpected(std::move(count.error()));
      arguments.threads = static_cast<std::size_t>(*count);
    }
    if (!s->contract.given()) {
      if (const char* name = first_given({{"--bars", &s->bars},
                                          {"--bars-format", &s->b.format},
                                          {"--price-column", &s->b.price_column},
                                          {"--time-unit", &s->b.time_unit},
                                          {"--from", &s->from},
                                          {"--to", &s->to},
                                          {"--fee-bps", &s->fee},
                                          {"--external", &s->external},
                                          {"--external-format", &s->b.external_format},
                                          {"--recompute", &s->recompute}})) {
        return complaint(std::string(name) +
                         " needs --contract CONTRACT_FILE and --bars BARS_FILE");
      }
      if (s->b.allow_odd) {
        return complaint("--allow-odd-bars needs --contract CONTRACT_FILE and --bars BARS_FILE");
      }
      return arguments;
    }
    if (!s->bars.given()) return complaint("--contract needs --bars BARS_FILE");
    if (!s->fee.given()) return complaint("--bars needs --fee-bps N");
    SweepArguments inputs;
    inputs.contract_file = s->contract.text;
    inputs.bars_file = s->bars.text;
    auto bars_options = bars_file_options(s->b, true, s->external.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    inputs.bars_options = *bars_options;
    inputs.external_file = s->external.value();
    if (auto window =
            read_window(s->from, s->to, inputs.from, inputs.to, inputs.from_time, inputs.to_time);
        !window) {
      return complaint(std::move(window.error()));
    }
    auto fee = fee_option(s->fee);
    if (!fee) return complaint(std::move(fee.error()));
    inputs.fee_bps = *fee;
    arguments.inputs = std::move(inputs);
    arguments.recompute = kDefaultRecomputedPerPiece;
    if (s->recompute.given()) {
      if (s->recompute.text == "all") {
        arguments.recompute.reset();
      } else {
        auto count = whole_in("--recompute", s->recompute.text, {.min = 1});
        if (!count) return complaint(std::move(count.error()));
        arguments.recompute = static_cast<std::size_t>(*count);
      }
    }
    return arguments;
  };
}

int run_command(const SweepMergeArguments& arguments) {
  return answer(merged_from_files(arguments));
}

}  // namespace tilvar
