// `tilvar report --walk-forward`: a picture of one walk-forward document. On top,
// per fold, the training and test returns side by side with the chosen set
// written under the fold; below, the stitched out-of-sample equity curve, the
// test windows' curves chained in fold order, each starting where the last one
// ended. As HTML the picture comes with a table of the folds.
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
