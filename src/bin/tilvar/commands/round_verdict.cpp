#include "commands/round_verdict.h"

#include <memory>

#include "cli/answer.h"
#include "cli/options.h"
#include "io/document_files.h"

namespace tilvar {

Finisher<RoundVerdictArguments> declare_round_verdict(CLI::App& app) {
  struct State {
    Slot dataset, workload;
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "the round's market bars, a JSON array, withheld bars included");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE", "the round's training workload");
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the worker's responses for the round's slices");
  return [s]() -> tl::expected<RoundVerdictArguments, std::string> {
    if (!s->dataset.given() || s->dataset.text.empty()) {
      return complaint("round verdict needs --dataset DATASET_FILE");
    }
    if (!s->workload.given() || s->workload.text.empty()) {
      return complaint("round verdict needs --workload WORKLOAD_FILE");
    }
    if (s->slices.empty()) {
      return complaint("round verdict needs --slice SLICE_FILE for each slice");
    }
    if (s->responses.empty()) return complaint("round verdict needs response files");
    return RoundVerdictArguments{.dataset = s->dataset.text,
                                 .workload = s->workload.text,
                                 .slices = s->slices,
                                 .responses = s->responses};
  };
}

int run_command(const RoundVerdictArguments& arguments) {
  return answer(round_verdict_from_files({.dataset_path = arguments.dataset,
                                          .workload_path = arguments.workload,
                                          .slice_paths = arguments.slices,
                                          .response_paths = arguments.responses}));
}

}  // namespace tilvar
