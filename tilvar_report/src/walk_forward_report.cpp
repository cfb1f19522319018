#include "tilvar_report/walk_forward_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/documents/walk_forward_view.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_markup.h"

namespace tilvar {

using qjson::Value;

namespace {

// ---------------------------------------------------------------------------
// Data: the stitched curve and the set lines, from the view.

// A point of the stitched curve: the position among the out-of-sample bars and
// the return so far in percent.
struct CurvePoint {
  double x = 0.0;
  double return_pct = 0.0;
};

// The chosen set, one "name value" line per parameter.
std::vector<std::string> set_lines(const FoldView& fold) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : fold.params) {
    lines.push_back(name + " " + (std::isnan(value) ? std::string("n/a") : display_number(value)));
  }
  return lines;
}

// The test windows' curves chained: each fold's curve scaled so that it starts
// where the previous one ended, on an axis of out-of-sample bars.
std::vector<CurvePoint> stitched_curve(const WalkForwardView& view) {
  std::vector<CurvePoint> points;
  double growth = 1.0;
  double offset = 0.0;
  for (const FoldView& fold : view.folds) {
    const double base = fold.curve.front().second;
    double last = base;
    for (const auto& [bar, equity] : fold.curve) {
      const double x = offset + static_cast<double>(bar - fold.test_begin);
      points.push_back(CurvePoint{x, (growth * equity / base - 1.0) * 100.0});
      last = equity;
    }
    if (base > 0.0 && std::isfinite(last / base)) growth = growth * last / base;
    offset += static_cast<double>(fold.test_end - fold.test_begin);
  }
  return points;
}

// ---------------------------------------------------------------------------
// Layout: one geometry from named constants.

constexpr double kWidth = 1000.0;
constexpr double kLeft = 90.0;
constexpr double kRight = 30.0;
constexpr double kBarsTop = 100.0;
constexpr double kBarsHeight = 220.0;
constexpr double kSetLineHeight = 13.0;
constexpr double kCurveGap = 70.0;  // between the last set line and the curve panel
constexpr double kCurveHeight = 200.0;
constexpr double kBottom = 50.0;
constexpr double kBarShare = 0.32;  // of a fold's slot, for each of its two bars

struct Scale {
  double lo = 0.0, hi = 1.0;       // values
  double top = 0.0, height = 1.0;  // pixels
  double y(double value) const {
    if (!std::isfinite(value)) value = 0.0;
    return top + height * (hi - value) / (hi - lo);
  }
};

// A value range holding 0 and every finite value, with a little room.
Scale value_scale(const std::vector<double>& values, double top, double height) {
  double lo = 0.0;
  double hi = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double room = hi > lo ? (hi - lo) * 0.08 : 1.0;
  return Scale{lo - room, hi + room, top, height};
}

struct Geometry {
  double plot_width = 0.0;
  double slot = 0.0;  // width per fold
  Scale returns;
  double sets_top = 0.0;
  Scale curve;
  double curve_extent = 1.0;  // out-of-sample bars
  double height = 0.0;
};

Geometry lay_out(const WalkForwardView& view, const std::vector<CurvePoint>& curve) {
  Geometry g;
  g.plot_width = kWidth - kLeft - kRight;
  g.slot = g.plot_width / static_cast<double>(view.folds.size());
  std::vector<double> returns;
  std::size_t set_lines = 0;
  for (const FoldView& fold : view.folds) {
    returns.push_back(fold.train_return);
    returns.push_back(fold.test_return);
    set_lines = std::max(set_lines, fold.params.size());
  }
  g.returns = value_scale(returns, kBarsTop, kBarsHeight);
  g.sets_top = kBarsTop + kBarsHeight + 22.0;
  const double curve_top =
      g.sets_top + static_cast<double>(set_lines + 1) * kSetLineHeight + kCurveGap;
  std::vector<double> curve_values;
  for (const CurvePoint& point : curve) {
    curve_values.push_back(point.return_pct);
    g.curve_extent = std::max(g.curve_extent, point.x);
  }
  g.curve = value_scale(curve_values, curve_top, kCurveHeight);
  g.height = curve_top + kCurveHeight + kBottom;
  return g;
}

// ---------------------------------------------------------------------------
// Markup.

constexpr std::string_view kTrainFill = "#4c78a8";
constexpr std::string_view kTestFill = "#f58518";

std::string percent(double value) {
  return std::isnan(value) ? std::string("n/a") : fixed(value, 2) + " %";
}

void draw_axis(Svg& svg, const Scale& scale, double x_end) {
  for (double value : nice_ticks(scale.lo, scale.hi, 5)) {
    const double y = scale.y(value);
    svg.line(kLeft, y, x_end, y, "stroke=\"#eeeeee\"");
    svg.text(kLeft - 8, y + 4, display_number(value) + " %", "class=\"tick\" text-anchor=\"end\"");
  }
  const double zero = scale.y(0.0);
  svg.line(kLeft, zero, x_end, zero, "stroke=\"#888888\"");
}

void draw_returns(Svg& svg, const WalkForwardView& view, const Geometry& g) {
  svg.text(kLeft, kBarsTop - 14, "Return per fold: training window and test window",
           "class=\"panel-title\"");
  draw_axis(svg, g.returns, kLeft + g.plot_width);
  const double zero = g.returns.y(0.0);
  for (std::size_t k = 0; k < view.folds.size(); ++k) {
    const FoldView& fold = view.folds[k];
    const double left = kLeft + g.slot * static_cast<double>(k);
    const double bar = g.slot * kBarShare;
    const double centre = left + g.slot / 2.0;
    const std::pair<double, std::string_view> bars[] = {{fold.train_return, kTrainFill},
                                                        {fold.test_return, kTestFill}};
    for (std::size_t b = 0; b < 2; ++b) {
      const double x = centre - bar + static_cast<double>(b) * bar;
      const double y = g.returns.y(bars[b].first);
      svg.rect(x, std::min(y, zero), bar - 2.0, std::abs(zero - y),
               "fill=\"" + std::string(bars[b].second) + "\"");
      svg.text(x + bar / 2.0 - 1.0, std::min(y, zero) - 4.0, percent(bars[b].first),
               "class=\"value\"");
    }
    svg.text(centre, g.sets_top - 4.0,
             "fold " + std::to_string(fold.fold) + ": candidate " + std::to_string(fold.best_index),
             "class=\"fold\"");
    const std::vector<std::string> lines = set_lines(fold);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      svg.text(centre, g.sets_top + kSetLineHeight * static_cast<double>(i + 1), lines[i],
               "class=\"set\"");
    }
  }
  const double legend = kLeft + g.plot_width - 220.0;
  svg.rect(legend, kBarsTop - 26, 12, 12, "fill=\"" + std::string(kTrainFill) + "\"");
  svg.text(legend + 16, kBarsTop - 16, "training", "class=\"tick\"");
  svg.rect(legend + 90, kBarsTop - 26, 12, 12, "fill=\"" + std::string(kTestFill) + "\"");
  svg.text(legend + 106, kBarsTop - 16, "test", "class=\"tick\"");
}

void draw_curve(Svg& svg, const WalkForwardView& view, const std::vector<CurvePoint>& curve,
                const Geometry& g) {
  svg.text(kLeft, g.curve.top - 14,
           "Stitched out-of-sample equity: " + percent(view.compounded) + " over " +
               std::to_string(view.folds.size()) + " test windows",
           "class=\"panel-title\"");
  draw_axis(svg, g.curve, kLeft + g.plot_width);
  const auto x_of = [&](double x) { return kLeft + g.plot_width * x / g.curve_extent; };
  double offset = 0.0;
  for (const FoldView& fold : view.folds) {
    svg.line(x_of(offset), g.curve.top, x_of(offset), g.curve.top + g.curve.height,
             "stroke=\"#cccccc\" stroke-dasharray=\"4 3\"");
    // The bars' own time of each test window's start, as date and minute.
    if (fold.test_first_time) {
      svg.text(x_of(offset) + 3.0, g.curve.top + g.curve.height + 14,
               fold.test_first_time->substr(0, 16), "class=\"tick\"");
    }
    offset += static_cast<double>(fold.test_end - fold.test_begin);
  }
  std::string points;
  for (const CurvePoint& point : curve) {
    if (!points.empty()) points += " ";
    points += fixed(x_of(point.x), 2) + "," + fixed(g.curve.y(point.return_pct), 2);
  }
  svg.raw("<polyline id=\"equity\" fill=\"none\" stroke=\"" + std::string(kTestFill) +
          "\" stroke-width=\"2\" points=\"" + points + "\"/>\n");
  svg.text(kLeft + g.plot_width / 2.0, g.curve.top + g.curve.height + 32,
           "out-of-sample bars, test windows in fold order", "class=\"axis-title\"");
}

std::string svg_picture(const WalkForwardView& view) {
  const std::vector<CurvePoint> curve = stitched_curve(view);
  const Geometry g = lay_out(view, curve);
  Svg svg;
  svg.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
          fixed(g.height, 0) + "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(g.height, 0) +
          "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n");
  svg.raw(kWalkForwardSvgStyle);
  svg.rect(0, 0, kWidth, g.height, "fill=\"#ffffff\"");
  svg.text(24, 32, "Walk-forward " + view.id, "class=\"title\"");
  const std::string efficiency = view.efficiency ? fixed(*view.efficiency, 3) : "n/a";
  svg.text(24, 54,
           std::to_string(view.folds.size()) + " folds, train " + std::to_string(view.train) +
               " bars, test " + std::to_string(view.test) + " bars, universe " +
               std::to_string(view.universe) + "; out of sample " + percent(view.compounded) +
               ", efficiency " + efficiency,
           "class=\"subtitle\"");
  draw_returns(svg, view, g);
  draw_curve(svg, view, curve, g);
  svg.raw("</svg>\n");
  return svg.take();
}

std::string html_page(const WalkForwardView& view) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Walk-forward " +
      escape_xml(view.id) + "</title>\n" + std::string(kWalkForwardHtmlStyle) + "</head>\n<body>\n";
  page += svg_picture(view);
  page +=
      "<table id=\"folds\">\n<thead><tr><th>fold</th><th>training bars</th><th>test bars</th>"
      "<th>candidate</th><th>set</th><th>training score</th><th>training return</th>"
      "<th>test score</th><th>test return</th><th>test trades</th></tr></thead>\n<tbody>\n";
  const auto score = [](double s) {
    if (std::isnan(s)) return std::string("n/a");
    if (classify_score(s) == ScoreClass::NoTrades) return std::string("no trades");
    return display_number(s);
  };
  for (const FoldView& fold : view.folds) {
    std::string set;
    for (const std::string& line : set_lines(fold)) set += (set.empty() ? "" : ", ") + line;
    page += "<tr><td>" + std::to_string(fold.fold) + "</td><td>[" +
            std::to_string(fold.train_begin) + ", " + std::to_string(fold.train_end) +
            ")</td><td>[" + std::to_string(fold.test_begin) + ", " + std::to_string(fold.test_end) +
            ")</td><td>" + std::to_string(fold.best_index) + "</td><td>" + escape_xml(set) +
            "</td><td>" + score(fold.train_score) + "</td><td>" + percent(fold.train_return) +
            "</td><td>" + score(fold.test_score) + "</td><td>" + percent(fold.test_return) +
            "</td><td>" + std::to_string(fold.test_trades) + "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace

tl::expected<std::string, std::string> render_walk_forward_report(const Value& document,
                                                                  bool html) {
  auto verified = verify_walk_forward(document);
  if (!verified) return tl::unexpected(verified.error().text());
  return html ? html_page(verified->view) : svg_picture(verified->view);
}

tl::expected<RenderedReport, std::string> draw_walk_forward_report(const Value& document,
                                                                   std::string_view label,
                                                                   bool html) {
  auto verified = verify_walk_forward(document);
  if (!verified) return tl::unexpected(std::string(label) + ": " + verified.error().text());
  const WalkForwardView& view = verified->view;
  return RenderedReport{
      .text = html ? html_page(view) : svg_picture(view),
      .answer = {{"folds", Value::unsigned_integer(view.folds.size())},
                 {walk_forward_keys::kWalkForwardId, view.id}},
  };
}

}  // namespace tilvar
