#include "sweep_merge_command.h"

#include <random>
#include <utility>
#include <vector>

#include "engine_commands.h"
#include "file_inputs.h"
#include "streams.h"
#include "sweep_answer_view.h"
#include "sweep_merge.h"

namespace tilvar_cli {

tl::expected<qjson::Value, std::string> sweep_merge_from_files(
    const SweepMergeArguments& arguments) {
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

}  // namespace tilvar_cli
