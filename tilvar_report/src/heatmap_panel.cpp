#include "tilvar_report/heatmap_panel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tilvar_report/report_labels.h"
#include "tilvar_report/report_layout.h"

namespace tilvar {

void draw_heatmap(Svg& svg, const HeatGrid& grid, const Axes& axes) {
  const ReportGeometry& g = kGeometry;
  const HeatmapLayout l = heatmap_layout(grid.xs.size(), grid.ys.size());
  const ScoreRange& range = grid.range;
  // Value labels every k-th column where the widest would touch the next, and
  // scores in the cells only where every one fits its cell.
  double widest_x = 0.0;
  for (double x : grid.xs) widest_x = std::max(widest_x, text_width(display_number(x), kTickPx));
  const std::size_t x_step = std::max(
      l.x_step, static_cast<std::size_t>(std::ceil((widest_x + 6.0) / std::max(l.cell_w, 1.0))));
  bool labelled = l.labelled;
  for (const auto& [key, cell] : grid.cells) {
    if (cell.score_class == ScoreClass::Ranked &&
        text_width(fixed(cell.score, 1), kValuePx) > l.cell_w - 4.0) {
      labelled = false;
    }
  }

  svg.raw("<g id=\"heatmap\">\n");
  svg.text(g.heat_left, g.panel_top - 28,
           "Best quality score per (" + axes.x + (axes.y ? ", " + *axes.y : std::string()) + ")",
           "class=\"panel-title\"");
  // Pairs without a candidate show the background.
  svg.rect(g.heat_left, l.top, l.width, l.height, attribute_fill(kEmptyCellFill));
  for (const auto& [key, cell] : grid.cells) {
    const auto [xi, yi] = key;
    const double cx = g.heat_left + l.cell_w * static_cast<double>(xi);
    const double cy = l.top + l.height - l.cell_h * static_cast<double>(yi + 1);
    const bool ranked = cell.score_class == ScoreClass::Ranked;
    std::string fill = ranked ? colour_for(range.position(cell.score))
                       : cell.score_class == ScoreClass::Unscored ? std::string(kUnscoredFill)
                                                                  : std::string(kNoTradeFill);
    std::string attributes = attribute_fill(fill) + " stroke=\"#ffffff\"";
    if (cell.score_class == ScoreClass::NoTrades) attributes += " class=\"no-trades\"";
    svg.rect(cx, cy, l.cell_w, l.cell_h, attributes);
    if (labelled) {
      const bool dark = ranked && range.position(cell.score) < 0.55;
      svg.text(
          cx + l.cell_w / 2, cy + l.cell_h / 2 + 4,
          ranked ? fixed(cell.score, 1) : (cell.score_class == ScoreClass::Unscored ? "n/a" : "–"),
          dark ? "class=\"cell-label light\"" : "class=\"cell-label\"");
    }
    if (grid.best && *grid.best == key) {
      svg.rect(cx + 1.5, cy + 1.5, l.cell_w - 3, l.cell_h - 3,
               "id=\"best-cell\" fill=\"none\" stroke=\"" + std::string(kBestStroke) +
                   "\" stroke-width=\"3\"");
    }
  }
  for (std::size_t xi = 0; xi < grid.xs.size(); xi += x_step) {
    svg.text(g.heat_left + l.cell_w * (static_cast<double>(xi) + 0.5), l.top + l.height + 16,
             display_number(grid.xs[xi]), "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(g.heat_left + l.width / 2, l.top + l.height + 38, axes.x,
           "class=\"axis-title\" text-anchor=\"middle\"");
  if (axes.y) {
    for (std::size_t yi = 0; yi < grid.ys.size(); yi += l.y_step) {
      svg.text(g.heat_left - 6, l.top + l.height - l.cell_h * (static_cast<double>(yi) + 0.5) + 4,
               display_number(grid.ys[yi]), "class=\"tick\" text-anchor=\"end\"");
    }
    const double mid = l.top + l.height / 2;
    svg.text(g.y_title_x, mid, *axes.y,
             "class=\"axis-title\" text-anchor=\"middle\" transform=\"rotate(-90 " +
                 fixed(g.y_title_x, 1) + " " + fixed(mid, 1) + ")\"");
  }

  // The colour scale, low at the bottom.
  svg.raw("<defs><linearGradient id=\"score-scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">");
  for (std::size_t k = 0; k < kScaleStops.size(); ++k) {
    const double t = static_cast<double>(k) / static_cast<double>(kScaleStops.size() - 1);
    svg.raw("<stop offset=\"" + fixed(t, 2) + "\" stop-color=\"" + colour_for(t) + "\"/>");
  }
  svg.raw("</linearGradient></defs>\n");
  svg.rect(l.bar_x, l.bar_top, g.bar_width, l.bar_h,
           "fill=\"url(#score-scale)\" stroke=\"#555555\" stroke-width=\"0.5\"");
  for (double tick : nice_ticks(range.lo, range.hi, 5)) {
    const double y = l.bar_top + l.bar_h * (1.0 - range.position(tick));
    svg.line(l.bar_x + g.bar_width, y, l.bar_x + 18, y, "stroke=\"#555555\"");
    svg.text(l.bar_x + 21, y + 4, short_number(tick), "class=\"tick\"");
  }
  svg.text(l.bar_x, l.bar_top - 8, "score", "class=\"tick\"");
  svg.rect(l.bar_x, l.bar_top + l.bar_h + 14, 14, 14, attribute_fill(kNoTradeFill));
  svg.text(l.bar_x + 20, l.bar_top + l.bar_h + 25, "no trades", "class=\"tick\"");
  svg.rect(l.bar_x, l.bar_top + l.bar_h + 34, 14, 14,
           "fill=\"none\" stroke=\"" + std::string(kBestStroke) + "\" stroke-width=\"3\"");
  svg.text(l.bar_x + 20, l.bar_top + l.bar_h + 45, "best", "class=\"tick\"");
  svg.raw("</g>\n");
}

}  // namespace tilvar
