// `tilvar report --sweep`: a picture of one evaluated `tilvar sweep` answer
// (with or without --top). On the left the heatmap of two parameters (by
// default the two with the most distinct values among the listed candidates),
// each cell the best score among the listed candidates in it, on the round
// report's colour scale, the best outlined; on the right the distribution of
// the listed scores, titled with what was listed ("the 10 best of 19,635"),
// the best's score marked and the runs without a trade counted apart. As HTML
// the picture comes with the sortable table of the listed candidates.
//
// The answer is read for its shape alone: an object with "ok" true, listed
// candidates that each carry a global index, a set, a quality score and the
// metric summary, and the count of those evaluated. A worker response, a
// walk-forward document, a verdict or a listing without scores is refused by
// name. The seal of a sealed answer is checked (check_sweep_answer_seal).
//
//   auto drawn = draw_sweep_picture(answer, "sweep.json", std::nullopt, std::nullopt, false);
//   // drawn->text; drawn->answer: {"bestGlobalIndex":16159,"candidates":10,...}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_report/rendered_report.h"

namespace tilvar {

// The check of a sealed answer's seal (an answer of the sweep answer's
// schema): sweep-envelope, sweep-fingerprint and sweep-id, as verify runs
// them (documents/sweep_answer_view.h); an answer without the schema, of the
// form before the seal, passes.
[[nodiscard]] tl::expected<void, std::string> check_sweep_answer_seal(const qjson::Value& answer);

// Whether `document` has the look of a sweep answer (an object of no other
// kind's schema with a candidates list), so that a command handed one in the
// place of another document can say how to draw it.
bool looks_like_sweep_answer(const qjson::Value& document);

// The SVG picture (or, with html, the page) of an answer, with --x and --y
// both or neither, and its command answer's members {"bestGlobalIndex",
// "candidates" (listed), "candidatesEvaluated", "x", "y"}; or why the
// document is not an evaluated sweep answer, named by `label` ("sweep.json:
// not an evaluated tilvar sweep answer: it is a worker response; ...").
[[nodiscard]] tl::expected<RenderedReport, std::string> draw_sweep_picture(
    const qjson::Value& answer, std::string_view label, const std::optional<std::string>& x,
    const std::optional<std::string>& y, bool html);

}  // namespace tilvar
