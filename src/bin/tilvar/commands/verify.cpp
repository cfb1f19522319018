#include "commands/verify.h"

#include <memory>
#include <optional>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "io/document_files.h"
#include "io/streams.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/documents/verdict.h"
#include "tilvar_core/slice/slice_input.h"

namespace tilvar {

namespace {

// A sweep answer's seal and shape; it is computed from files that verify is
// not given, so nothing is replayed.
tl::expected<std::vector<std::string>, CheckFailure> verify_sweep_answer_checks(
    const qjson::Value& document, const VerifyArguments& arguments) {
  if (arguments.replay || arguments.dataset) {
    return tl::unexpected(
        CheckFailure{kCheckSweepEnvelope,
                     "the input is a sweep answer, which --replay and --dataset do not replay"});
  }
  auto verified = verify_sweep_answer(document);
  if (!verified) return tl::unexpected(std::move(verified.error()));
  return std::move(verified->checks);
}

// A verdict and a sweep answer are told from a response by their schema. The
// names of the checks that ran.
tl::expected<std::vector<std::string>, CheckFailure> verify_document(
    const qjson::Value& document, const VerifyArguments& arguments) {
  // A listing has no schema; its check says that it cannot be verified.
  const bool listing = document.is_object() && document.find("schema") == nullptr &&
                       document.find("candidates") != nullptr;
  if (is_sweep_answer_document(document) || listing) {
    return verify_sweep_answer_checks(document, arguments);
  }
  if (is_verdict_document(document)) {
    if (arguments.replay) {
      return tl::unexpected(CheckFailure{kCheckVerdictReplay,
                                         "--replay replays a response; a verdict is computed again "
                                         "from --dataset, --workload, --slice and its response "
                                         "files"});
    }
    std::optional<VerdictReplayInputs> inputs;
    if (arguments.dataset) {
      inputs = read_verdict_inputs({.dataset_path = *arguments.dataset,
                                    .workload_path = *arguments.workload,
                                    .slice_paths = arguments.slices,
                                    .response_paths = arguments.responses});
    }
    auto verified = verify_verdict(document, inputs ? &*inputs : nullptr);
    if (!verified) return tl::unexpected(std::move(verified.error()));
    return std::move(verified->checks);
  }
  if (arguments.dataset) {
    return tl::unexpected(CheckFailure{
        kCheckVerdictEnvelope, "the input is not a verdict (schema " + std::string(kVerdictSchema) +
                                   "), so there is nothing to compute from --dataset"});
  }
  std::optional<ReplaySlice> replay;
  if (arguments.replay) {
    replay = ReplaySlice{*arguments.replay, read_file_prefix(*arguments.replay, kInputBound + 1)};
  }
  auto verified = verify_response(document, replay);
  if (!verified) return tl::unexpected(std::move(verified.error()));
  return std::move(verified->checks);
}

}  // namespace

Finisher<VerifyArguments> declare_verify(CLI::App& app) {
  struct State {
    Slot replay, dataset, workload;
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--replay", s->replay, "SLICE_FILE",
               "also evaluate this slice again and demand the same receipt");
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "with --workload, --slice and the responses: compute the verdict again");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE", "the round's training workload");
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the round's responses, for a verdict");
  return [s]() -> tl::expected<VerifyArguments, std::string> {
    const bool verdict_inputs =
        s->dataset.given() || s->workload.given() || !s->slices.empty() || !s->responses.empty();
    if (verdict_inputs && s->replay.given()) {
      return complaint(
          "--replay replays a response; a verdict is computed again from --dataset, "
          "--workload, --slice and its response files");
    }
    if (verdict_inputs && (!s->dataset.given() || !s->workload.given() || s->slices.empty() ||
                           s->responses.empty())) {
      std::string given = s->responses.empty() ? std::string("--dataset, --workload and --slice")
                                               : s->responses.front();
      return complaint(given +
                       ": a verdict is computed again from --dataset, --workload, --slice and the "
                       "round's response files together");
    }
    return VerifyArguments{.replay = s->replay.value(),
                           .dataset = s->dataset.value(),
                           .workload = s->workload.value(),
                           .slices = s->slices,
                           .responses = s->responses};
  };
}

int run_command(const VerifyArguments& arguments) {
  return answer(with_stdin_document([&](const qjson::Value& document) -> Outcome {
    auto passed = verify_document(document, arguments);
    if (!passed) return tl::unexpected(passed.error().text());
    qjson::Array checks;
    for (std::string& name : *passed) checks.emplace_back(std::move(name));
    return qjson::Object{{"checks", std::move(checks)}, {"ok", true}};
  }));
}

}  // namespace tilvar
