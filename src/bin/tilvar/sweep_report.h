// `tilvar report`: a picture of a sweep from the worker's responses, drawn as
// plain SVG. On the left a heatmap of quality scores over two sweep parameters
// (by default the two with the most distinct values), each cell the best score
// among the candidates at that pair of values, the best candidate's cell marked,
// with a colour scale and its numbers; on the right every candidate's score by
// global index, coloured by slice; with a round verdict, below them every
// candidate's training score against its holdout score. As HTML the same picture comes with a table
// of the candidates that sorts by any column.
//
// The report is built in three layers: the data (report_data.h: points with
// their score class, the heatmap grid, axes and ticks, from the verified
// receipts' views), the layout (report_layout.h: one geometry from named
// constants) and the markup (report_markup.h: element helpers and the style
// sheets); this file composes them into the two panels and the page.
//
//   auto summary = write_report(ReportOptions{.out = "round.svg"}, paths);
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "round_merge.h"

namespace tilvar_cli {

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

// The SVG picture of verified slices (ordered by slice index).
[[nodiscard]] tl::expected<std::string, std::string> render_report_svg(
    const std::vector<VerifiedSlice>& slices, const ReportOptions& options);

// The HTML page: the picture and the sortable candidate table.
[[nodiscard]] tl::expected<std::string, std::string> render_report_html(
    const std::vector<VerifiedSlice>& slices, const ReportOptions& options);

// Reads and verifies the responses (distinct slices of one round, not
// necessarily all three), writes the picture to options.out and returns
// {"ok": true, "out": ..., "x": ..., "y": ..., "bestGlobalIndex": ...}. With a
// verdict the responses must be the round's three; the verdict must pass
// verify_verdict's checks, be of the round result they merge to
// (verdict-result) and, with the dataset and workload, be what computing it
// again gives (verdict-replay). The picture then gains its panel
// (verdict_panel.h) and the answer its "verdictId". Nothing is written when a
// check fails.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_report(
    const ReportOptions& options, const std::vector<std::string>& paths);

}  // namespace tilvar_cli
