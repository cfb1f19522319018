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
//   auto picture = plan_sweep_report(slices, std::nullopt, std::nullopt);
//   auto drawn = draw_sweep_report(*picture, nullptr, "", false);  // drawn->text
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/verdict.h"
#include "tilvar_report/rendered_report.h"
#include "tilvar_report/report_data.h"

namespace tilvar {

// The data and the axes of a round's picture, from verified slices (ordered
// by slice index); it borrows from them. The axes are the two parameters with
// the most distinct values unless `x` and `y` (both or neither) are given.
struct SweepPicture {
  SweepData data;
  Axes axes;
};
[[nodiscard]] tl::expected<SweepPicture, std::string> plan_sweep_report(
    const std::vector<VerifiedSlice>& slices, const std::optional<std::string>& x,
    const std::optional<std::string>& y);

// The SVG picture (or, with html, the page with the sortable candidate table)
// and the answer's members {"bestGlobalIndex", "candidates", "x", "y"}. With a
// verdict (verified by the caller against the round its slices merge to), the
// picture gains its panel (verdict_panel.h) and the answer its "verdictId";
// `verdict_label` names it in the messages.
[[nodiscard]] tl::expected<RenderedReport, std::string> draw_sweep_report(
    const SweepPicture& picture, const VerdictView* verdict, std::string_view verdict_label,
    bool html);

}  // namespace tilvar
