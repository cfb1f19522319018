// `tilvar report`: the files a picture is drawn from read and checked, the
// picture drawn by tilvar_report, and the file written atomically, never over
// one of the command's inputs. Nothing is written when a check fails.
//
//   auto answer = write_report(ReportOptions{.out = "round.svg"}, paths);
//   // {"bestGlobalIndex":...,"candidates":...,"ok":true,"out":"round.svg",...}
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "cli/command.h"
#include "commands/backtest.h"
#include "qjson/value.h"

namespace tilvar {

struct ReportOptions {
  std::string out;
  bool html = false;
  std::optional<std::string> x;  // parameter names; both or neither
  std::optional<std::string> y;
  std::optional<std::string> verdict;  // a round verdict's file: its panel below the sweep's
  // With the verdict only, both or neither: the verdict is computed again from
  // them and the responses and must be the same document.
  std::optional<std::string> dataset;
  std::optional<std::string> workload;
  std::vector<std::string> slices;  // the round's slice documents, for that replay
};

// Reads and verifies the responses (distinct slices of one round, not
// necessarily all three), writes the picture to options.out and returns
// {"ok": true, "out": ..., "x": ..., "y": ..., "bestGlobalIndex": ...}. With a
// verdict the responses must be the round's three; the verdict must pass
// verify_verdict's checks, be of the round result they merge to
// (verdict-result) and, with the dataset and workload, be what computing it
// again gives (verdict-replay). The picture then gains its panel and the
// answer its "verdictId".
[[nodiscard]] tl::expected<qjson::Value, std::string> write_report(
    const ReportOptions& options, const std::vector<std::string>& paths);

struct WalkForwardReportOptions {
  std::string document;  // the walk-forward document's path
  std::string out;
  bool html = false;
};

// Reads the document, writes the picture to options.out and returns
// {"ok": true, "out": ..., "folds": n, "walkForwardId": ...}.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_walk_forward_report(
    const WalkForwardReportOptions& options);

struct BacktestChartOptions {
  std::string out;
  bool html = false;
  std::vector<std::string> inputs{};  // files the picture must not overwrite
};

// The chart of the run of `input`, a `tilvar backtest` input document, written
// to options.out: {"equityFinal": ..., "ok": true, "out": ..., "trades": n}.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_backtest_chart(
    const qjson::Value& input, const BacktestChartOptions& options);

struct SweepPictureOptions {
  std::string answer;  // the sweep answer's path
  std::string out;
  bool html = false;
  std::optional<std::string> x{};  // parameter names; both or neither
  std::optional<std::string> y{};
};

// Reads an evaluated sweep answer, writes its picture to options.out and
// returns {"bestGlobalIndex", "candidates", "candidatesEvaluated", "ok": true,
// "out", "x", "y"}; a document that is not an evaluated answer is refused.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_sweep_picture(
    const SweepPictureOptions& options);

struct ReportArguments {
  std::string out{};
  bool html = false;
  std::optional<std::string> x{};
  std::optional<std::string> y{};
  std::vector<std::string> responses{};
  std::optional<std::string> walk_forward{};  // a walk-forward document instead of responses
  std::optional<std::string> verdict{};       // a round verdict, drawn below the responses
  std::optional<std::string> dataset{};       // with the verdict and the workload: replay it
  std::optional<std::string> workload{};
  std::vector<std::string> slices{};            // the slice documents of that replay
  std::optional<BacktestArguments> backtest{};  // the backtest to chart instead of responses
  std::optional<std::string> sweep{};           // an evaluated sweep answer instead of responses
  friend bool operator==(const ReportArguments&, const ReportArguments&) = default;
};

Finisher<ReportArguments> declare_report(CLI::App& app);
int run_command(const ReportArguments& arguments);

}  // namespace tilvar
