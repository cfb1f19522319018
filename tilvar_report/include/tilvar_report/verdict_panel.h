// The verdict's panel of `tilvar report --verdict`: every candidate's training
// score against its holdout score, the round's best ringed, and beside the plot
// the verdict's decision, the rules that failed and the probability of
// overfitting. It sits below the sweep's two panels and follows their layers:
// the data (from the sweep's points and a verified verdict), the layout (named
// constants) and the markup (the report's element helpers).
//
//   auto panel = verdict_panel_data(sweep, verified->view);
//   draw_verdict_panel(svg, *panel);  // below the sweep's panels
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "tilvar_core/documents/verdict.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_layout.h"
#include "tilvar_report/report_markup.h"

namespace tilvar {

struct VerdictPoint {
  std::uint64_t global_index = 0;
  std::uint64_t slice_index = 0;
  double training = 0.0;
  ScoreClass training_class = ScoreClass::Unscored;
  double holdout = 0.0;
  ScoreClass holdout_class = ScoreClass::Unscored;
};

struct VerdictPanelData {
  std::vector<VerdictPoint> points;  // the sweep's candidates, in increasing global index
  std::optional<std::size_t> best;   // the verdict's best, when among the points
  std::uint64_t best_global_index = 0;
  std::uint64_t holdout_rank = 0;
  std::string verdict_id;
  bool promotion_eligible = false;
  std::vector<std::string> failed_rules;
  double probability = 0.0;
  std::uint64_t overfit_splits = 0;
  std::uint64_t splits = 0;
};

// Pairs the sweep's candidates with the verdict's holdout scores; fails when
// the verdict is of another round or has no holdout score for a candidate.
[[nodiscard]] tl::expected<VerdictPanelData, std::string> verdict_panel_data(
    const SweepData& sweep, const VerdictView& verdict);

struct VerdictPanelGeometry {
  double top = kGeometry.height;  // the panel starts below the sweep's picture
  double height = 440.0;          // what it adds to the picture
  double plot_left = kGeometry.heat_left;
  double plot_top_offset = 70.0;  // below the panel's top: the title and room
  double plot_width = 560.0;
  double plot_height = 270.0;
  double band_offset = 24.0;  // no-trade bands below and left of the plot
  double text_left = kGeometry.scatter_left;
};

inline constexpr VerdictPanelGeometry kVerdictPanel{};

// Draws the panel into the picture, whose height has grown by
// kVerdictPanel.height.
void draw_verdict_panel(Svg& svg, const VerdictPanelData& data);

}  // namespace tilvar
