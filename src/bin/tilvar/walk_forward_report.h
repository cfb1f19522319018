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
//   auto summary = write_walk_forward_report({.document = "wf.json", .out = "wf.svg"});
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace tilvar_cli {

struct WalkForwardReportOptions {
  std::string document;  // the walk-forward document's path
  std::string out;
  bool html = false;
};

// The SVG picture (or, with html, the page) of a walk-forward document; fails
// with the first of the view's checks that the document does not pass
// ("check walk-forward-id failed: ...").
[[nodiscard]] tl::expected<std::string, std::string> render_walk_forward_report(
    const qjson::Value& document, bool html);

// Reads the document, writes the picture to options.out and returns
// {"ok": true, "out": ..., "folds": n, "walkForwardId": ...}.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_walk_forward_report(
    const WalkForwardReportOptions& options);

}  // namespace tilvar_cli
