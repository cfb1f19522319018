#include "tilvar_report/verdict_panel.h"

#include <algorithm>
#include <cstdio>

namespace tilvar {

namespace {

const VerdictPanelGeometry& v = kVerdictPanel;

// The ranked range of one axis, widened to the ticks just outside it so that
// the extremes sit inside the frame.
struct AxisScale {
  ScoreRange range;
  std::vector<double> ticks;
  bool any_ranked = false;
};

AxisScale axis_scale(const std::vector<double>& scores, const std::vector<ScoreClass>& classes) {
  AxisScale scale;
  scale.any_ranked = std::find(classes.begin(), classes.end(), ScoreClass::Ranked) != classes.end();
  scale.range = ranked_range(scores);
  scale.ticks = nice_ticks(scale.range.lo, scale.range.hi, 6);
  if (scale.ticks.size() > 1) {
    const double step = scale.ticks[1] - scale.ticks[0];
    if (scale.ticks.front() > scale.range.lo)
      scale.ticks.insert(scale.ticks.begin(), scale.ticks.front() - step);
    if (scale.ticks.back() < scale.range.hi) scale.ticks.push_back(scale.ticks.back() + step);
    scale.range.lo = scale.ticks.front();
    scale.range.hi = scale.ticks.back();
  }
  if (!scale.any_ranked) scale.ticks.clear();
  return scale;
}

// 12870 as 12,870.
std::string count_text(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

std::string probability_text(double probability) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", probability);
  return buffer;
}

}  // namespace

tl::expected<VerdictPanelData, std::string> verdict_panel_data(const SweepData& sweep,
                                                               const VerdictView& verdict) {
  if (verdict.round_id != sweep.round_id) {
    return tl::unexpected("the verdict is of round " + std::string(verdict.round_id) +
                          ", the responses of round " + sweep.round_id);
  }
  VerdictPanelData data;
  for (const Point& point : sweep.points) {
    if (point.global_index >= verdict.holdout_scores.size()) {
      return tl::unexpected("the verdict has no holdout score for candidate " +
                            std::to_string(point.global_index));
    }
    const double holdout = verdict.holdout_scores[point.global_index];
    if (point.global_index == verdict.best_global_index) data.best = data.points.size();
    data.points.push_back(VerdictPoint{point.global_index, point.slice_index, point.score,
                                       point.score_class, holdout, classify_score(holdout)});
  }
  data.best_global_index = verdict.best_global_index;
  data.holdout_rank = verdict.holdout_rank;
  data.verdict_id = std::string(verdict.verdict_id);
  data.promotion_eligible = verdict.promotion_eligible;
  for (std::string_view rule : verdict.failed_rules) data.failed_rules.emplace_back(rule);
  data.probability = verdict.probability;
  data.overfit_splits = verdict.overfit_splits;
  data.splits = verdict.splits;
  return data;
}

void draw_verdict_panel(Svg& svg, const VerdictPanelData& data) {
  std::vector<double> training, holdout;
  std::vector<ScoreClass> training_classes, holdout_classes;
  for (const VerdictPoint& point : data.points) {
    training.push_back(point.training);
    training_classes.push_back(point.training_class);
    holdout.push_back(point.holdout);
    holdout_classes.push_back(point.holdout_class);
  }
  const AxisScale xs = axis_scale(training, training_classes);
  const AxisScale ys = axis_scale(holdout, holdout_classes);
  const double plot_top = v.top + v.plot_top_offset;
  const double bottom = plot_top + v.plot_height;
  const double right = v.plot_left + v.plot_width;
  const double left_band = v.plot_left - v.band_offset;
  const double bottom_band = bottom + v.band_offset;
  auto x_of = [&](const VerdictPoint& p) {
    return p.training_class == ScoreClass::Ranked
               ? v.plot_left + v.plot_width * xs.range.position(p.training)
               : left_band;
  };
  auto y_of = [&](const VerdictPoint& p) {
    return p.holdout_class == ScoreClass::Ranked
               ? bottom - v.plot_height * ys.range.position(p.holdout)
               : bottom_band;
  };

  svg.raw("<g id=\"verdict-panel\">\n");
  svg.line(24, v.top + 10, kGeometry.width - 24, v.top + 10, "stroke=\"#dddddd\"");
  svg.text(v.plot_left, v.top + 42, "Training against holdout quality score of every candidate",
           "class=\"panel-title\"");
  for (double tick : xs.ticks) {
    const double x = v.plot_left + v.plot_width * xs.range.position(tick);
    svg.line(x, plot_top, x, bottom, "stroke=\"#eeeeee\"");
    svg.text(x, bottom_band + 20, short_number(tick), "class=\"tick\" text-anchor=\"middle\"");
  }
  for (double tick : ys.ticks) {
    const double y = bottom - v.plot_height * ys.range.position(tick);
    svg.line(v.plot_left, y, right, y, "stroke=\"#eeeeee\"");
    svg.text(left_band - 10, y + 4, short_number(tick), "class=\"tick\" text-anchor=\"end\"");
  }
  svg.rect(v.plot_left, plot_top, v.plot_width, v.plot_height,
           "fill=\"none\" stroke=\"#555555\" stroke-width=\"0.8\"");
  // Where the holdout equals the training score, over the range both axes share.
  const double lo = std::max(xs.range.lo, ys.range.lo);
  const double hi = std::min(xs.range.hi, ys.range.hi);
  if (xs.any_ranked && ys.any_ranked && lo < hi) {
    svg.line(v.plot_left + v.plot_width * xs.range.position(lo),
             bottom - v.plot_height * ys.range.position(lo),
             v.plot_left + v.plot_width * xs.range.position(hi),
             bottom - v.plot_height * ys.range.position(hi),
             "id=\"verdict-diagonal\" stroke=\"#999999\" stroke-dasharray=\"4 3\"");
  }
  // The no-trade bands: below the plot for the holdout, left of it for training.
  auto any_without_trades = [](const std::vector<ScoreClass>& classes) {
    return std::find(classes.begin(), classes.end(), ScoreClass::NoTrades) != classes.end();
  };
  if (any_without_trades(holdout_classes)) {
    svg.text(left_band - 10, bottom_band + 4, "no trades", "class=\"tick\" text-anchor=\"end\"");
  }
  if (any_without_trades(training_classes)) {
    svg.text(left_band, plot_top - 8, "no trades", "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(v.plot_left + v.plot_width / 2, bottom_band + 40, "training quality score",
           "class=\"axis-title\" text-anchor=\"middle\"");
  const double mid = plot_top + v.plot_height / 2;
  svg.text(kGeometry.y_title_x, mid, "holdout quality score",
           "class=\"axis-title\" text-anchor=\"middle\" transform=\"rotate(-90 " +
               fixed(kGeometry.y_title_x, 1) + " " + fixed(mid, 1) + ")\"");

  for (const VerdictPoint& point : data.points) {
    if (point.training_class == ScoreClass::Unscored ||
        point.holdout_class == ScoreClass::Unscored) {
      continue;
    }
    const std::string_view colour = kSliceColours[point.slice_index % kSliceColours.size()];
    const bool both_ranked =
        point.training_class == ScoreClass::Ranked && point.holdout_class == ScoreClass::Ranked;
    svg.circle(x_of(point), y_of(point), 3.4,
               both_ranked ? attribute_fill(colour)
                           : "fill=\"none\" stroke=\"" + std::string(colour) + "\"");
  }
  std::string best_line = "Best #" + std::to_string(data.best_global_index);
  if (data.best) {
    const VerdictPoint& best = data.points[*data.best];
    const double x = x_of(best);
    const double y = y_of(best);
    svg.circle(x, y, 8,
               "id=\"verdict-best\" fill=\"none\" stroke=\"" + std::string(kBestStroke) +
                   "\" stroke-width=\"2.5\"");
    svg.text(x + (x > right - 90 ? -12 : 12), y - 10, "best #" + std::to_string(best.global_index),
             std::string("class=\"best-label\"") + (x > right - 90 ? " text-anchor=\"end\"" : ""));
    best_line += ": training " + score_text(best.training, best.training_class) + ", holdout " +
                 score_text(best.holdout, best.holdout_class);
  }
  best_line += ", holdout rank " + std::to_string(data.holdout_rank);

  double y = plot_top + 8;
  svg.text(v.text_left, y, "Verdict " + data.verdict_id, "class=\"panel-title\"");
  y += 28;
  svg.text(
      v.text_left, y,
      data.promotion_eligible ? "Eligible for promotion" : "Not eligible for promotion",
      std::string("id=\"verdict-decision\" ") +
          (data.promotion_eligible ? "class=\"title\"" : "class=\"title\" style=\"fill:#d62728\""));
  y += 26;
  if (!data.failed_rules.empty()) {
    std::string rules;
    for (const std::string& rule : data.failed_rules) rules += (rules.empty() ? "" : ", ") + rule;
    svg.text(v.text_left, y, "Fails " + rules, "class=\"subtitle\"");
    y += 22;
  }
  svg.text(v.text_left, y,
           "Probability of overfitting " + probability_text(data.probability) + " (" +
               count_text(data.overfit_splits) + " of " + count_text(data.splits) + " splits)",
           "id=\"verdict-probability\" class=\"subtitle\"");
  y += 22;
  svg.text(v.text_left, y, best_line, "class=\"subtitle\"");
  svg.raw("</g>\n");
}

}  // namespace tilvar
