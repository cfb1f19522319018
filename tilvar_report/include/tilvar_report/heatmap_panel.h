// The heatmap panel of a sweep's pictures (the round's and a sweep answer's):
// the best score of each pair of the two chosen parameters' values as a cell
// coloured on the one score scale, the best candidate's cell outlined
// (id="best-cell"), cells without a trade grey, the value labels of both axes
// (every k-th when the widest would touch its neighbour), and the colour bar
// with its numbers and the keys for no trades and the best. It sits where
// kGeometry puts it, on the left of the picture.
//
//   draw_heatmap(svg, heat_grid(data, axes), axes);
#pragma once

#include "tilvar_report/report_data.h"
#include "tilvar_report/report_markup.h"

namespace tilvar {

void draw_heatmap(Svg& svg, const HeatGrid& grid, const Axes& axes);

}  // namespace tilvar
