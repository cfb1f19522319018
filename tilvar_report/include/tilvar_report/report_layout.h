// The layout layer of `tilvar report`: one geometry of the picture from named
// constants, and the placement of each panel computed from the size of its
// data. Nothing here reads a receipt or writes markup.
//
//   const HeatmapLayout heat = heatmap_layout(grid.xs.size(), grid.ys.size());
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilvar {

struct ReportGeometry {
  double width = 1240.0;
  double height = 600.0;
  double panel_top = 110.0;
  double panel_height = 400.0;
  // The heatmap on the left, its colour bar beside it.
  double heat_left = 112.0;
  double y_title_x = 26.0;  // left of the widest value labels
  double heat_max_width = 470.0;
  double cell_max_width = 56.0;
  double cell_max_height = 40.0;
  double labelled_cell_width = 34.0;  // cells at least this large carry their score
  double labelled_cell_height = 15.0;
  double x_label_spacing = 30.0;  // the least room between two value labels
  double y_label_spacing = 13.0;
  double bar_gap = 22.0;
  double bar_width = 14.0;
  double bar_legend_room = 60.0;  // below the bar: the no-trade and best keys
  double bar_min_height = 160.0;
  // The scores by global index on the right.
  double scatter_left = 760.0;
  double scatter_width = 450.0;
  double scatter_band_room = 40.0;  // below the plot: the no-trade band
  double scatter_band_offset = 22.0;
};

inline constexpr ReportGeometry kGeometry{};

struct HeatmapLayout {
  double cell_w = 0.0;
  double cell_h = 0.0;
  double width = 0.0;
  double height = 0.0;
  double top = 0.0;  // the map sits on the x axis
  bool labelled = false;
  std::size_t x_step = 1;  // every value labelled when there is room, else every k-th
  std::size_t y_step = 1;
  double bar_x = 0.0;
  double bar_top = 0.0;
  double bar_h = 0.0;
};

inline HeatmapLayout heatmap_layout(std::size_t columns, std::size_t rows) {
  const ReportGeometry& g = kGeometry;
  HeatmapLayout l;
  l.cell_w = std::min(g.cell_max_width,
                      g.heat_max_width / static_cast<double>(std::max<std::size_t>(columns, 1)));
  l.cell_h = std::min(g.cell_max_height,
                      g.panel_height / static_cast<double>(std::max<std::size_t>(rows, 1)));
  l.width = l.cell_w * static_cast<double>(columns);
  l.height = l.cell_h * static_cast<double>(rows);
  l.top = g.panel_top + (g.panel_height - l.height);
  l.labelled = l.cell_w >= g.labelled_cell_width && l.cell_h >= g.labelled_cell_height;
  l.x_step = static_cast<std::size_t>(std::ceil(g.x_label_spacing / l.cell_w));
  l.y_step = static_cast<std::size_t>(std::ceil(g.y_label_spacing / l.cell_h));
  l.bar_x = g.heat_left + l.width + g.bar_gap;
  // As tall as the map where it can be, its foot leaving room for the legend.
  const double bar_bottom = g.panel_top + g.panel_height - g.bar_legend_room;
  l.bar_h = std::clamp(l.height - g.bar_legend_room, g.bar_min_height,
                       g.panel_height - g.bar_legend_room);
  l.bar_top = bar_bottom - l.bar_h;
  return l;
}

struct ScatterLayout {
  double bottom = 0.0;  // of the plot; the no-trade band lies below
  double plot_h = 0.0;
  double band = 0.0;
  double span = 1.0;  // the universe, at least 1
  double x_of(std::uint64_t index) const {
    return kGeometry.scatter_left +
           kGeometry.scatter_width * (static_cast<double>(index) + 0.5) / span;
  }
  // The left edge of global index `index`, where ticks and slice borders go.
  double edge_of(std::uint64_t index) const {
    return kGeometry.scatter_left + kGeometry.scatter_width * static_cast<double>(index) / span;
  }
};

inline ScatterLayout scatter_layout(std::uint64_t universe) {
  const ReportGeometry& g = kGeometry;
  ScatterLayout l;
  l.bottom = g.panel_top + g.panel_height - g.scatter_band_room;
  l.plot_h = l.bottom - g.panel_top;
  l.band = l.bottom + g.scatter_band_offset;
  l.span = static_cast<double>(std::max<std::uint64_t>(universe, 1));
  return l;
}

// A value axis of the pictures of an author's own work: values from hi at
// `top` down to lo at `top + height`. A non-finite value is drawn at 0.
struct ValueScale {
  double lo = 0.0, hi = 1.0;
  double top = 0.0, height = 1.0;
  double y(double value) const {
    if (!std::isfinite(value)) value = 0.0;
    return top + height * (hi - value) / (hi - lo);
  }
};

// The range of the finite values (and 0 with `with_zero`), widened on each
// side by `room` of its span, or by 1 when it is a single value.
inline ValueScale value_scale(const std::vector<double>& values, double top, double height,
                              double room, bool with_zero) {
  bool any = with_zero;
  double lo = 0.0;
  double hi = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
  const double widen = hi > lo ? (hi - lo) * room : 1.0;
  return ValueScale{lo - widen, hi + widen, top, height};
}

}  // namespace tilvar
