#include "commands/round_merge.h"

#include <memory>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "io/document_files.h"
#include "tilvar_core/documents/round_merge.h"

namespace tilvar {

Finisher<RoundMergeArguments> declare_round_merge(CLI::App& app) {
  struct State {
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the worker's responses for the round's slices");
  return [s]() -> tl::expected<RoundMergeArguments, std::string> {
    if (s->slices.empty()) return complaint("round merge needs --slice SLICE_FILE for each slice");
    if (s->responses.empty()) return complaint("round merge needs response files");
    return RoundMergeArguments{.slices = s->slices, .responses = s->responses};
  };
}

int run_command(const RoundMergeArguments& arguments) {
  auto slices = read_round_slices(arguments.slices);
  if (!slices) return answer(tl::unexpected(std::move(slices.error())));
  auto responses = read_responses(arguments.responses);
  if (!responses) return answer(tl::unexpected(std::move(responses.error())));
  return answer(merge_round(*responses, *slices));
}

}  // namespace tilvar
