#include "commands/report.h"

#include <memory>
#include <span>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "commands/file_inputs.h"
#include "io/atomic_file.h"
#include "io/document_files.h"
#include "io/streams.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/documents/verdict.h"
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

// A sweep answer handed in as a response is named as one, with the command
// that draws it: "; sweep.json is a tilvar sweep answer: draw it with tilvar
// report --sweep sweep.json --out FILE". Only the file the refusal names is
// read again, and only when it is an object without the response's schema.
std::string sweep_answer_hint(const std::string& refusal, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!refusal.starts_with(path + ": check response-envelope failed: the response schema")) {
      continue;
    }
    auto document = read_file_document(path);
    if (document && looks_like_sweep_answer(*document)) {
      return "; " + path + " is a tilvar sweep answer: draw it with tilvar report --sweep " + path +
             " --out FILE";
    }
    break;
  }
  return "";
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
  if (!responses)
    return tl::unexpected(responses.error() + sweep_answer_hint(responses.error(), paths));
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

// `report --sweep ANSWER_FILE`: the answer alone, with --x and --y as for
// responses.
template <typename State>
tl::expected<ReportArguments, std::string> report_sweep_arguments(const State& s) {
  if (!s.responses.empty() || s.walk_forward.given() || s.verdict.given() || s.dataset.given() ||
      s.workload.given() || !s.slices.empty()) {
    return complaint(
        "report --sweep FILE takes no response files, --walk-forward, --verdict, --dataset, "
        "--workload or --slice");
  }
  if (s.x.given() != s.y.given()) return complaint("--x and --y go together");
  if (s.x.given() && s.x.text == s.y.text) return complaint("--x and --y must differ");
  return ReportArguments{
      .out = s.out.text, .html = s.html, .x = s.x.value(), .y = s.y.value(), .sweep = s.sweep.text};
}

Finisher<ReportArguments> declare_report(CLI::App& app) {
  struct State {
    Slot out, x, y, walk_forward, verdict, dataset, workload, backtest, sweep;
    bool html = false;
    std::vector<std::string> slices, responses;
    BacktestFileSlots f;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--out", s->out, "FILE", "the picture to write");
  value_option(app, "--backtest", s->backtest, "CONTRACT_FILE",
               "draw this contract's backtest instead of responses (with --bars and the other "
               "options of backtest)");
  declare_backtest_file_options(app, s->f);
  flag_option(app, "--html", s->html, "an HTML page with a table of the candidates or folds");
  value_option(app, "--x", s->x, "NAME", "the heatmap's horizontal parameter");
  value_option(app, "--y", s->y, "NAME", "the heatmap's vertical parameter");
  value_option(app, "--walk-forward", s->walk_forward, "FILE",
               "draw this walk-forward document instead of responses");
  value_option(app, "--sweep", s->sweep, "ANSWER_FILE",
               "draw this evaluated tilvar sweep answer instead of responses");
  value_option(app, "--verdict", s->verdict, "VERDICT_FILE",
               "add the round verdict's panel: training against holdout scores (the responses "
               "must then be the round's three, and the verdict of their round result)");
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "with --verdict and --workload: compute the verdict again, as verify does");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE",
               "with --verdict and --dataset: the round's training workload");
  repeated_option(app, "--slice", s->slices, "SLICE_FILE",
                  "with --verdict and --dataset: a slice document of the round (once per slice)");
  operands(app, "RESPONSE_FILE", s->responses, "verified responses of distinct slices");
  return [s]() -> tl::expected<ReportArguments, std::string> {
    if (!s->out.given() || s->out.text.empty()) return complaint("report needs --out FILE");
    if (s->backtest.given()) {
      if (!s->responses.empty() || s->x.given() || s->y.given() || s->verdict.given() ||
          s->dataset.given() || s->workload.given() || !s->slices.empty() ||
          s->walk_forward.given() || s->sweep.given()) {
        return complaint(
            "report --backtest FILE takes no response files, --x, --y, --walk-forward, --sweep, "
            "--verdict, --dataset, --workload or --slice");
      }
      auto backtest = read_backtest_file_options(s->f, s->backtest.text, "report --backtest");
      if (!backtest) return tl::unexpected(std::move(backtest.error()));
      return ReportArguments{.out = s->out.text, .html = s->html, .backtest = *backtest};
    }
    if (s->f.form.first_given() || s->f.lenient) {
      return complaint("the options of backtest go with report --backtest CONTRACT_FILE");
    }
    if (s->sweep.given()) return report_sweep_arguments(*s);
    if (s->walk_forward.given()) {
      if (!s->responses.empty() || s->x.given() || s->y.given() || s->verdict.given() ||
          s->dataset.given() || s->workload.given() || !s->slices.empty()) {
        return complaint(
            "report --walk-forward FILE takes no response files, --x, --y, --verdict, --dataset, "
            "--workload or --slice");
      }
      return ReportArguments{
          .out = s->out.text, .html = s->html, .walk_forward = s->walk_forward.text};
    }
    if (s->x.given() != s->y.given()) return complaint("--x and --y go together");
    if (s->x.given() && s->x.text == s->y.text) return complaint("--x and --y must differ");
    if (s->dataset.given() != s->workload.given()) {
      return complaint("--dataset and --workload go together");
    }
    if (s->dataset.given() && !s->verdict.given()) {
      return complaint("--dataset and --workload compute a verdict again: they need --verdict");
    }
    if (s->dataset.given() != !s->slices.empty()) {
      return complaint(
          "a verdict is computed again from --dataset, --workload and --slice together");
    }
    if (s->responses.empty()) return complaint("report needs response files");
    return ReportArguments{.out = s->out.text,
                           .html = s->html,
                           .x = s->x.value(),
                           .y = s->y.value(),
                           .responses = s->responses,
                           .verdict = s->verdict.value(),
                           .dataset = s->dataset.value(),
                           .workload = s->workload.value(),
                           .slices = s->slices};
  };
}

namespace {

Outcome run_report(const ReportArguments& arguments) {
  if (arguments.sweep) {
    return write_sweep_picture({.answer = *arguments.sweep,
                                .out = arguments.out,
                                .html = arguments.html,
                                .x = arguments.x,
                                .y = arguments.y});
  }
  if (arguments.walk_forward) {
    return write_walk_forward_report(
        {.document = *arguments.walk_forward, .out = arguments.out, .html = arguments.html});
  }
  ReportOptions options{.out = arguments.out,
                        .html = arguments.html,
                        .x = arguments.x,
                        .y = arguments.y,
                        .verdict = arguments.verdict,
                        .dataset = arguments.dataset,
                        .workload = arguments.workload,
                        .slices = arguments.slices};
  return write_report(options, arguments.responses);
}

// The chart of the run `tilvar backtest` makes of the same options, refused
// as backtest refuses its contract.
int run_backtest_chart(const ReportArguments& arguments) {
  const BacktestArguments& backtest = *arguments.backtest;
  BacktestChartOptions options{.out = arguments.out, .html = arguments.html};
  options.inputs.push_back(*backtest.contract_file);
  options.inputs.push_back(*backtest.bars_file);
  if (backtest.external_file) options.inputs.push_back(*backtest.external_file);
  const auto chart = [&](const qjson::Value& input) {
    return write_backtest_chart(input, options);
  };
  return run_author_command(backtest_input_from_files(backtest), backtest.contract_file,
                            backtest.lenient, ContractUse::Backtest, chart);
}

}  // namespace

int run_command(const ReportArguments& arguments) {
  if (arguments.backtest) return run_backtest_chart(arguments);
  return answer(run_report(arguments));
}

}  // namespace tilvar
