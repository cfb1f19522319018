#include "tilvar_report/sweep_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tilvar_report/heatmap_panel.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_layout.h"
#include "tilvar_report/report_markup.h"
#include "tilvar_report/report_table.h"
#include "tilvar_report/verdict_panel.h"

namespace tilvar {

using qjson::Value;

namespace {

const ReportGeometry& g = kGeometry;

std::string score_text(const Point& point) { return score_text(point.score, point.score_class); }

void draw_scores_by_index(Svg& svg, const SweepData& data) {
  std::vector<double> scores;
  for (const Point& point : data.points) scores.push_back(point.score);
  ScoreRange range = ranked_range(scores);
  std::vector<double> ticks = nice_ticks(range.lo, range.hi, 8);
  if (ticks.size() > 1) {
    // Widen the range to the ticks just outside it, so that the extremes sit
    // inside the frame.
    const double step = ticks[1] - ticks[0];
    if (ticks.front() > range.lo) ticks.insert(ticks.begin(), ticks.front() - step);
    if (ticks.back() < range.hi) ticks.push_back(ticks.back() + step);
    range.lo = ticks.front();
    range.hi = ticks.back();
  }
  const bool any_without_trades =
      std::any_of(data.points.begin(), data.points.end(),
                  [](const Point& p) { return p.score_class == ScoreClass::NoTrades; });
  const ScatterLayout l = scatter_layout(data.universe);
  auto y_of = [&](double score) { return l.bottom - l.plot_h * range.position(score); };
  const double right = g.scatter_left + g.scatter_width;

  svg.raw("<g id=\"scores-by-index\">\n");
  svg.text(g.scatter_left, g.panel_top - 28, "Quality score of every candidate by global index",
           "class=\"panel-title\"");
  for (double tick : ticks) {
    const double y = y_of(tick);
    svg.line(g.scatter_left, y, right, y, "stroke=\"#e6e6e6\"");
    svg.text(g.scatter_left - 6, y + 4, short_number(tick), "class=\"tick\" text-anchor=\"end\"");
  }
  svg.line(g.scatter_left, l.bottom, right, l.bottom, "stroke=\"#555555\"");
  if (any_without_trades) {
    svg.text(g.scatter_left - 6, l.band + 4, "no trades", "class=\"tick\" text-anchor=\"end\"");
  }
  for (std::uint64_t i : index_ticks(data.universe)) {
    const double x = l.edge_of(i);
    svg.line(x, l.band + 10, x, l.band + 14, "stroke=\"#555555\"");
    svg.text(x, l.band + 27, std::to_string(i), "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(g.scatter_left + g.scatter_width / 2, l.band + 46, "global index",
           "class=\"axis-title\" text-anchor=\"middle\"");
  for (std::size_t s = 1; s < data.slice_starts.size(); ++s) {
    const double x = l.edge_of(data.slice_starts[s]);
    svg.line(x, g.panel_top, x, l.band + 8, "stroke=\"#999999\" stroke-dasharray=\"4 3\"");
  }
  for (const Point& point : data.points) {
    const std::string_view colour = kSliceColours[point.slice_index % kSliceColours.size()];
    const double x = l.x_of(point.global_index);
    if (point.score_class == ScoreClass::Ranked) {
      svg.circle(x, y_of(point.score), 3.6, attribute_fill(colour));
    } else if (point.score_class == ScoreClass::NoTrades) {
      svg.circle(x, l.band, 3.2, "fill=\"none\" stroke=\"" + std::string(colour) + "\"");
    }
  }
  // Each slice's own best, ringed in its slice's colour.
  for (std::size_t position : data.slice_bests) {
    const Point& point = data.points[position];
    const std::string_view colour = kSliceColours[point.slice_index % kSliceColours.size()];
    svg.circle(l.x_of(point.global_index),
               point.score_class == ScoreClass::Ranked ? y_of(point.score) : l.band, 6,
               "class=\"slice-best\" fill=\"none\" stroke=\"" + std::string(colour) +
                   "\" stroke-width=\"1.8\"");
  }
  if (data.best) {
    const Point& best = data.points[*data.best];
    const double x = l.x_of(best.global_index);
    const double y = best.score_class == ScoreClass::Ranked ? y_of(best.score) : l.band;
    const bool near_right = x > right - 90;
    svg.circle(x, y, 8,
               "id=\"best-point\" fill=\"none\" stroke=\"" + std::string(kBestStroke) +
                   "\" stroke-width=\"2.5\"");
    svg.text(x + (near_right ? -12 : 12), y - 10, "best #" + std::to_string(best.global_index),
             std::string("class=\"best-label\"") + (near_right ? " text-anchor=\"end\"" : ""));
  }
  // Legend of the slices present.
  double legend_x = g.scatter_left;
  std::vector<std::uint64_t> seen;
  for (const Point& point : data.points) {
    if (std::find(seen.begin(), seen.end(), point.slice_index) != seen.end()) continue;
    seen.push_back(point.slice_index);
    svg.circle(legend_x + 5, g.panel_top - 12, 4.5,
               attribute_fill(kSliceColours[point.slice_index % kSliceColours.size()]));
    svg.text(legend_x + 13, g.panel_top - 8, "slice " + std::to_string(point.slice_index),
             "class=\"tick\"");
    legend_x += 70;
  }
  svg.raw("</g>\n");
}

std::string param_summary(const CandidateView& candidate) {
  std::string text;
  for (const Value& pair : *candidate.params) {
    if (!text.empty()) text += ", ";
    const Value& value = pair.as_array()[1];
    text += std::string(pair.as_array()[0].as_string()) + " " +
            (value.is_number() ? display_number(value.number_as_f64()) : std::string("n/a"));
  }
  return text;
}

std::string svg_picture(const SweepData& data, const Axes& axes,
                        const VerdictPanelData* verdict = nullptr) {
  Svg svg;
  const double height = g.height + (verdict != nullptr ? kVerdictPanel.height : 0.0);
  svg.open(g.width, height, kSvgStyle);
  std::uint64_t slices_shown = data.slice_starts.size();
  svg.text(24, 32,
           "Parameter sweep " + data.round_id + ": " + std::to_string(data.points.size()) +
               " candidates from " + std::to_string(slices_shown) +
               (slices_shown == 1 ? " slice" : " slices"),
           "class=\"title\"");
  if (data.best) {
    const Point& best = data.points[*data.best];
    svg.text(24, 54,
             "Best: candidate " + std::to_string(best.global_index) + " (slice " +
                 std::to_string(best.slice_index) + "), score " + score_text(best) + "; " +
                 param_summary(*best.candidate),
             "class=\"subtitle\"");
  }
  draw_heatmap(svg, heat_grid(data, axes), axes);
  draw_scores_by_index(svg, data);
  if (verdict != nullptr) draw_verdict_panel(svg, *verdict);
  svg.close();
  return svg.take();
}

std::string html_page(const SweepData& data, const Axes& axes,
                      const VerdictPanelData* verdict = nullptr) {
  namespace keys = receipt_keys;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Parameter "
      "sweep " +
      escape_xml(data.round_id) + "</title>\n" + std::string(kHtmlStyle) + "</head>\n<body>\n";
  page += svg_picture(data, axes, verdict);
  page +=
      "<p>Click a column heading to sort (numbers from the highest); the best candidate's row is "
      "in red, each slice's own best in blue.</p>\n";
  page += "<table class=\"sortable\" id=\"candidates\">\n<thead><tr>";
  page += "<th data-type=\"number\">global index</th><th data-type=\"number\">slice</th>";
  for (const std::string& name : data.names) {
    page += "<th data-type=\"number\">" + escape_xml(name) + "</th>";
  }
  page += "<th data-type=\"number\">quality score</th>";
  for (const auto& [key, title] : kMetricColumns) {
    page += "<th data-type=\"number\">" + std::string(title) + "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    const Point& point = data.points[i];
    const CandidateView& candidate = *point.candidate;
    std::string classes;
    if (std::find(data.slice_bests.begin(), data.slice_bests.end(), i) != data.slice_bests.end()) {
      classes = "slice-best";
    }
    if (data.best && *data.best == i) classes += classes.empty() ? "best" : " best";
    page += classes.empty() ? "<tr>" : "<tr class=\"" + classes + "\">";
    page += html_cell(Value::unsigned_integer(point.global_index));
    page += html_cell(Value::unsigned_integer(point.slice_index));
    for (const std::string& name : data.names) {
      const auto value = candidate.param(name);
      page += html_cell(value ? Value::from_f64(*value) : Value());
    }
    page += html_cell(*candidate.record->find(keys::kQualityScore));
    for (const auto& [key, title] : kMetricColumns) {
      page += html_cell(*candidate.training_metrics->find(key));
    }
    page += "</tr>\n";
  }
  page +=
      "</tbody>\n</table>\n<script>" + std::string(kSortScript) + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

tl::expected<SweepPicture, std::string> plan_sweep_report(const std::vector<VerifiedSlice>& slices,
                                                          const std::optional<std::string>& x,
                                                          const std::optional<std::string>& y) {
  SweepData data = collect_sweep(slices);
  auto axes = choose_axes(data, x, y);
  if (!axes) return tl::unexpected(std::move(axes.error()));
  return SweepPicture{.data = std::move(data), .axes = std::move(*axes)};
}

tl::expected<RenderedReport, std::string> draw_sweep_report(const SweepPicture& picture,
                                                            const VerdictView* verdict,
                                                            std::string_view verdict_label,
                                                            bool html) {
  const SweepData& data = picture.data;
  std::optional<VerdictPanelData> panel;
  if (verdict != nullptr) {
    auto drawn = verdict_panel_data(data, *verdict);
    if (!drawn) return tl::unexpected(std::string(verdict_label) + ": " + drawn.error());
    panel = std::move(*drawn);
  }
  const VerdictPanelData* shown = panel ? &*panel : nullptr;
  RenderedReport report{
      .text = html ? html_page(data, picture.axes, shown) : svg_picture(data, picture.axes, shown),
      .answer =
          {
              {"bestGlobalIndex",
               data.best ? Value::unsigned_integer(data.points[*data.best].global_index) : Value()},
              {"candidates", Value::unsigned_integer(data.points.size())},
              {"x", picture.axes.x},
              {"y", picture.axes.y ? Value(*picture.axes.y) : Value()},
          },
  };
  if (panel) report.answer.emplace("verdictId", panel->verdict_id);
  return report;
}

}  // namespace tilvar
