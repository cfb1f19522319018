// `tilvar report --walk-forward`: a picture of one walk-forward document. On top,
// per fold, the training and test returns side by side (a window that closed no
// trade has no bar but an open box on the zero line, labelled "no trade"), with
// the chosen set written under the fold; below, the stitched out-of-sample
// equity curve, the test windows' curves chained in fold order, each starting
// where the last one ended, its axis marking each window's start (the bars' time
// when they carry one). The picture stays readable from 2 folds to 60 and more:
// value labels turn upwards when they do not fit their bar, fold titles shorten
// and then become rows of fold and candidate numbers, the chosen sets move to a
// legend of the distinct sets when their lines do not fit a fold, and a label
// that would still overlap another is left out (every bar's figure stays in its
// title). As HTML the picture comes with a table of the folds.
//
// Built in three layers: the data (a checked view of the document, whose
// fingerprint must match its content and whose identifier must be the
// fingerprint's), the layout (one geometry from named constants) and the markup.
//
//   auto drawn = draw_walk_forward_report(document, "wf.json", false);  // drawn->text
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_report/rendered_report.h"

namespace tilvar {

// The SVG picture (or, with html, the page) of a walk-forward document; fails
// with the first of the view's checks that the document does not pass
// ("check walk-forward-id failed: ...").
[[nodiscard]] tl::expected<std::string, std::string> render_walk_forward_report(
    const qjson::Value& document, bool html);

// The picture (or page) of a walk-forward document and its answer's members
// {"folds": n, "walkForwardId": ...}; failures name the document by `label`.
[[nodiscard]] tl::expected<RenderedReport, std::string> draw_walk_forward_report(
    const qjson::Value& document, std::string_view label, bool html);

}  // namespace tilvar
