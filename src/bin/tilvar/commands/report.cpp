#include "commands/report.h"

#include <span>
#include <utility>

#include "io/atomic_file.h"
#include "io/document_files.h"
#include "io/streams.h"
#include "tilvar_core/evaluation/round_verdict.h"
#include "tilvar_report/backtest_chart.h"
#include "tilvar_report/sweep_picture.h"
#include "tilvar_report/sweep_report.h"
#include "tilvar_report/walk_forward_report.h"

namespace tilvar {

namespace {

using qjson::Value;

// The drawn report written to `out`, and its answer.
tl::expected<Value, std::string> written(RenderedReport report, const std::string& out,
                                         std::span<const std::string> inputs) {
  if (auto done = write_file_atomically(out, report.text, inputs); !done) {
    return tl::unexpected(std::move(done.error()));
  }
  report.answer.emplace("ok", true);
  report.answer.emplace("out", out);
  return Value(std::move(report.answer));
}

// The verdict at options.verdict, checked on its own, against the round result
// that `slices` (the whole round) merge to and, with the dataset and workload,
// by computing it again.
tl::expected<VerifiedVerdict, std::string> verified_verdict_file(
    const ReportOptions& options, const std::vector<std::string>& response_paths,
    const std::vector<VerifiedSlice>& slices, Value& document) {
  const std::string& path = *options.verdict;
  auto read = read_file_document(path);
  if (!read) return tl::unexpected(std::move(read.error()));
  document = std::move(*read);
  auto verified = verify_verdict(document, nullptr);
  if (!verified) return tl::unexpected(path + ": " + verified.error().text());
  auto result = round_result(slices);
  if (!result) return tl::unexpected(std::move(result.error()));
  if (auto same = check_verdict_result(verified->view, *result); !same) {
    return tl::unexpected(path + ": " + same.error().text());
  }
  if (options.dataset && options.workload) {
    VerdictReplayInputs inputs = read_verdict_inputs({.dataset_path = *options.dataset,
                                                      .workload_path = *options.workload,
                                                      .slice_paths = options.slices,
                                                      .response_paths = response_paths});
    verified = verify_verdict(document, &inputs);
    if (!verified) return tl::unexpected(path + ": " + verified.error().text());
  }
  return std::move(*verified);
}

}  // namespace

tl::expected<Value, std::string> write_report(const ReportOptions& options,
                                              const std::vector<std::string>& paths) {
  // Refused before any work: the picture never replaces one of its inputs.
  std::vector<std::string> inputs = paths;
  for (const std::optional<std::string>* input :
       {&options.verdict, &options.dataset, &options.workload}) {
    if (*input) inputs.push_back(**input);
  }
  inputs.insert(inputs.end(), options.slices.begin(), options.slices.end());
  if (auto replaceable = check_replaceable(options.out, inputs); !replaceable) {
    return tl::unexpected(std::move(replaceable.error()));
  }
  auto responses = read_responses(paths);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  // A verdict is of a whole round: its result is merged from all three.
  auto slices = verify_round_members(*responses, options.verdict.has_value());
  if (!slices) {
    if (!options.verdict) return tl::unexpected(std::move(slices.error()));
    return tl::unexpected(slices.error() + " (--verdict needs the round's three responses)");
  }
  auto picture = plan_sweep_report(*slices, options.x, options.y);
  if (!picture) return tl::unexpected(std::move(picture.error()));
  Value verdict_document;
  std::optional<VerifiedVerdict> verdict;
  if (options.verdict) {
    auto verified = verified_verdict_file(options, paths, *slices, verdict_document);
    if (!verified) return tl::unexpected(std::move(verified.error()));
    verdict = std::move(*verified);
  }
  auto report = draw_sweep_report(*picture, verdict ? &verdict->view : nullptr,
                                  options.verdict.value_or(""), options.html);
  if (!report) return tl::unexpected(std::move(report.error()));
  return written(std::move(*report), options.out, inputs);
}

tl::expected<Value, std::string> write_walk_forward_report(
    const WalkForwardReportOptions& options) {
  auto document = read_file_document(options.document);
  if (!document) return tl::unexpected(std::move(document.error()));
  auto report = draw_walk_forward_report(*document, options.document, options.html);
  if (!report) return tl::unexpected(std::move(report.error()));
  const std::string inputs[] = {options.document};
  return written(std::move(*report), options.out, inputs);
}

tl::expected<Value, std::string> write_sweep_picture(const SweepPictureOptions& options) {
  const std::string inputs[] = {options.answer};
  if (auto replaceable = check_replaceable(options.out, inputs); !replaceable) {
    return tl::unexpected(std::move(replaceable.error()));
  }
  auto document = read_file_document(options.answer);
  if (!document) return tl::unexpected(std::move(document.error()));
  auto report = draw_sweep_picture(*document, options.answer, options.x, options.y, options.html);
  if (!report) return tl::unexpected(std::move(report.error()));
  return written(std::move(*report), options.out, inputs);
}

tl::expected<Value, std::string> write_backtest_chart(const Value& input,
                                                      const BacktestChartOptions& options) {
  auto report = draw_backtest_chart(input, options.html);
  if (!report) return tl::unexpected(std::move(report.error()));
  return written(std::move(*report), options.out, options.inputs);
}

}  // namespace tilvar
