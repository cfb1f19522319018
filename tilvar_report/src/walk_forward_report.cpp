#include "tilvar_report/walk_forward_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/documents/walk_forward_view.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_labels.h"
#include "tilvar_report/report_layout.h"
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

// A fold's chosen set as one line, "fast 10, slow 33".
std::string set_text(const FoldView& fold) {
  std::string text;
  for (const std::string& line : set_lines(fold)) text += (text.empty() ? "" : ", ") + line;
  return text;
}

// The distinct chosen sets in order of first choice, each with its folds.
struct ChosenSet {
  std::uint64_t candidate = 0;
  std::string set;
  std::vector<std::uint64_t> folds;
};

std::vector<ChosenSet> chosen_sets(const WalkForwardView& view) {
  std::vector<ChosenSet> sets;
  std::map<std::uint64_t, std::size_t> position;  // candidate -> its place in sets
  for (const FoldView& fold : view.folds) {
    const auto [known, added] = position.emplace(fold.best_index, sets.size());
    if (added) sets.push_back(ChosenSet{fold.best_index, set_text(fold), {}});
    sets[known->second].folds.push_back(fold.fold);
  }
  return sets;
}

// "folds 0-2, 5" for a set chosen in folds 0, 1, 2 and 5; past eight runs of
// folds, "folds 0-2, 5, ... (1,204 folds)".
std::string fold_runs(const std::vector<std::uint64_t>& folds) {
  constexpr std::size_t kRunsShown = 8;
  std::string text;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < folds.size();) {
    std::size_t j = i;
    while (j + 1 < folds.size() && folds[j + 1] == folds[j] + 1) ++j;
    if (runs == kRunsShown) {
      text += ", \u2026 (" + std::to_string(folds.size()) + " folds)";
      break;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(folds[i]);
    if (j > i) text += (j == i + 1 ? ", " : "\u2013") + std::to_string(folds[j]);
    ++runs;
    i = j + 1;
  }
  return (folds.size() == 1 ? "fold " : "folds ") + text;
}

// ---------------------------------------------------------------------------
// Layout: one geometry from named constants, and how the labels fit the
// number of folds. Value labels lie level above their bars while the widest
// fits a bar, else turned to read upwards; the fold titles take the longest
// form that fits a fold's slot ("fold 3: candidate 51", "fold 3: #51",
// "3: #51"), else a row of fold numbers (every k-th) and a row of candidate
// numbers (turned when level ones do not fit); the chosen sets go under the
// folds while each of their lines fits the slot, else to a legend of the
// distinct sets. Whatever still collides is left out by the placer.

constexpr double kWidth = 1000.0;
constexpr double kLeft = 90.0;
constexpr double kRight = 30.0;
constexpr double kBarsTop = 100.0;
constexpr double kBarsHeight = 200.0;  // the bars alone, without their labels' room
constexpr double kSetLineHeight = 13.0;
constexpr double kCurveGap = 70.0;  // above the curve panel's plot
constexpr double kCurveHeight = 200.0;
constexpr double kBottom = 50.0;
constexpr double kBarShare = 0.32;  // of a fold's slot, for each of its two bars
constexpr double kLabelGap = 5.0;   // between a bar's end and its label
constexpr double kSlotPadding = 6.0;
constexpr double kLegendLineHeight = 15.0;
constexpr std::size_t kMaxSetLines = 8;  // a longer set goes to the legend
constexpr std::size_t kLegendRows = 12;  // per column
constexpr double kLegendColumnWidth = kWidth / 2.0 - kLeft / 2.0 - kRight / 2.0;

enum class FoldAxis { Titles, Numbers };

struct Geometry {
  double plot_width = 0.0;
  double slot = 0.0;  // width per fold
  double bar = 0.0;
  bool level_values = true;
  ValueScale returns;
  double bars_bottom = 0.0;  // below the lowest value label
  FoldAxis axis = FoldAxis::Titles;
  int title_form = 0;  // with FoldAxis::Titles
  bool sets_under_folds = true;
  std::size_t number_step = 1;   // with FoldAxis::Numbers: every k-th fold numbered
  bool level_candidates = true;  // with FoldAxis::Numbers
  std::size_t candidate_step = 1;
  double axis_top = 0.0;  // the first line under the bars
  double legend_top = 0.0;
  std::size_t legend_columns = 0;  // 0: no legend
  std::size_t legend_rows = 0;
  ValueScale curve;
  double curve_extent = 1.0;  // out-of-sample bars
  double height = 0.0;
};

bool no_train_trade(const FoldView& fold) { return fold.train_trades == 0; }
bool no_test_trade(const FoldView& fold) { return fold.test_trades == 0; }

// What a bar's label says: its return, or that the window traded nothing.
std::string value_label(double value, bool no_trade) {
  return no_trade ? std::string("no trade") : percent_text(value);
}

std::string fold_title(const FoldView& fold, int form) {
  const std::string k = std::to_string(fold.fold);
  const std::string c = std::to_string(fold.best_index);
  if (form == 0) return "fold " + k + ": candidate " + c;
  if (form == 1) return "fold " + k + ": #" + c;
  return k + ": #" + c;
}

constexpr int kTitleForms = 3;

Geometry lay_out(const WalkForwardView& view, const std::vector<CurvePoint>& curve,
                 std::size_t chosen) {
  Geometry g;
  const auto folds = static_cast<double>(view.folds.size());
  g.plot_width = kWidth - kLeft - kRight;
  g.slot = g.plot_width / folds;
  g.bar = g.slot * kBarShare;
  const double room = g.slot - kSlotPadding;

  std::vector<double> returns;
  double widest_value = 0.0;
  bool any_negative = false;
  std::size_t set_lines_count = 0;
  double widest_set_line = 0.0;
  for (const FoldView& fold : view.folds) {
    returns.push_back(fold.train_return);
    returns.push_back(fold.test_return);
    widest_value = std::max(
        {widest_value, text_width(value_label(fold.train_return, no_train_trade(fold)), kValuePx),
         text_width(value_label(fold.test_return, no_test_trade(fold)), kValuePx)});
    any_negative = any_negative || fold.train_return < 0.0 || fold.test_return < 0.0;
    set_lines_count = std::max(set_lines_count, fold.params.size());
    for (const std::string& line : set_lines(fold)) {
      widest_set_line = std::max(widest_set_line, text_width(line, kValuePx));
    }
  }
  g.level_values = widest_value <= g.bar - 2.0;
  const double label_room =
      kLabelGap + (g.level_values ? line_height(kValuePx) : widest_value) + 2.0;
  const double bottom_room = any_negative ? label_room : kLabelGap;
  g.returns = value_scale(returns, kBarsTop + label_room, kBarsHeight, 0.04, true);
  g.bars_bottom = kBarsTop + label_room + kBarsHeight + bottom_room;
  g.axis_top = g.bars_bottom + 16.0;

  double below = g.axis_top;  // the foot of the fold axis
  g.axis = FoldAxis::Numbers;
  for (int form = 0; form < kTitleForms; ++form) {
    const bool fits = std::all_of(view.folds.begin(), view.folds.end(), [&](const FoldView& f) {
      return text_width(fold_title(f, form), kFoldPx, true) <= room;
    });
    if (fits) {
      g.axis = FoldAxis::Titles;
      g.title_form = form;
      break;
    }
  }
  if (g.axis == FoldAxis::Titles) {
    g.sets_under_folds = widest_set_line <= room && set_lines_count <= kMaxSetLines;
    if (g.sets_under_folds) below += static_cast<double>(set_lines_count) * kSetLineHeight;
  } else {
    g.sets_under_folds = false;
    const double widest_number =
        text_width(std::to_string(view.folds.back().fold), kFoldPx, true) + kSlotPadding;
    g.number_step = static_cast<std::size_t>(std::ceil(widest_number / g.slot));
    double widest_candidate = 0.0;
    for (const FoldView& fold : view.folds) {
      widest_candidate =
          std::max(widest_candidate, text_width("#" + std::to_string(fold.best_index), kValuePx));
    }
    g.level_candidates = widest_candidate <= room;
    const double across = g.level_candidates ? widest_candidate : line_height(kValuePx);
    g.candidate_step = static_cast<std::size_t>(std::ceil((across + 2.0) / g.slot));
    below += 8.0 + (g.level_candidates ? line_height(kValuePx) : widest_candidate);
  }
  if (!g.sets_under_folds) {
    g.legend_top = below + 40.0;
    g.legend_columns = chosen > kLegendRows ? 2 : 1;
    g.legend_rows = std::min(chosen, kLegendRows * g.legend_columns);
    if (chosen > g.legend_rows) g.legend_rows = kLegendRows * g.legend_columns;
    below = g.legend_top +
            static_cast<double>((g.legend_rows + g.legend_columns - 1) / g.legend_columns) *
                kLegendLineHeight;
  }
  const double curve_top = below + kCurveGap;
  std::vector<double> curve_values;
  for (const CurvePoint& point : curve) {
    curve_values.push_back(point.return_pct);
    g.curve_extent = std::max(g.curve_extent, point.x);
  }
  g.curve = value_scale(curve_values, curve_top, kCurveHeight, 0.08, true);
  g.height = curve_top + kCurveHeight + kBottom;
  return g;
}

// ---------------------------------------------------------------------------
// Markup.

constexpr std::string_view kTrainFill = kSeriesBlue;
constexpr std::string_view kTestFill = kSeriesOrange;
constexpr std::string_view kNoTradeStroke = "#9d9d9d";

// `text` drawn turned to read upwards from (x, y).
void upward_text(Svg& svg, double x, double y, std::string_view text, std::string_view cls) {
  svg.text(x, y, text,
           "class=\"" + std::string(cls) + "\" text-anchor=\"start\" transform=\"rotate(-90 " +
               fixed(x, 1) + " " + fixed(y, 1) + ")\"");
}

void draw_axis(Svg& svg, const ValueScale& scale, double x_end) {
  for (double value : nice_ticks(scale.lo, scale.hi, 5)) {
    const double y = scale.y(value);
    svg.line(kLeft, y, x_end, y, "stroke=\"#eeeeee\"");
    svg.text(kLeft - 8, y + 4, display_number(value) + " %", "class=\"tick\" text-anchor=\"end\"");
  }
  const double zero = scale.y(0.0);
  svg.line(kLeft, zero, x_end, zero, "stroke=\"#888888\"");
}

// One bar of a fold, and the label placed for it. A window without a trade
// has no bar: an open grey box on the zero line says so, and its label says
// "no trade".
struct BarLabel {
  double centre = 0.0;
  double end = 0.0;  // the bar's outer end: its top, or its foot below zero
  bool below = false;
  std::string text;
  std::string cls;
  double priority = 0.0;
};

void draw_returns(Svg& svg, const WalkForwardView& view, const Geometry& g) {
  svg.text(kLeft, kBarsTop - 14, "Return per fold: training window and test window",
           "class=\"panel-title\" text-anchor=\"start\"");
  draw_axis(svg, g.returns, kLeft + g.plot_width);
  const double zero = g.returns.y(0.0);
  LabelPlacer placer(1.0);
  std::vector<BarLabel> labels;
  for (std::size_t k = 0; k < view.folds.size(); ++k) {
    const FoldView& fold = view.folds[k];
    const double left = kLeft + g.slot * static_cast<double>(k);
    const double centre = left + g.slot / 2.0;
    const struct {
      double value;
      bool no_trade;
      std::string_view fill, window;
      std::uint64_t begin, end;
    } bars[] = {
        {fold.train_return, no_train_trade(fold), kTrainFill, "training", fold.train_begin,
         fold.train_end},
        {fold.test_return, no_test_trade(fold), kTestFill, "test", fold.test_begin, fold.test_end}};
    for (std::size_t b = 0; b < 2; ++b) {
      const double x = centre - g.bar + static_cast<double>(b) * g.bar;
      const std::string title = "<title>fold " + std::to_string(fold.fold) + ", " +
                                std::string(bars[b].window) + " bars [" +
                                std::to_string(bars[b].begin) + ", " + std::to_string(bars[b].end) +
                                "): " + value_label(bars[b].value, bars[b].no_trade) + "</title>";
      BarLabel label{x + g.bar / 2.0 - 1.0,
                     zero,
                     false,
                     value_label(bars[b].value, bars[b].no_trade),
                     bars[b].no_trade ? "no-trade" : "value",
                     0.0};
      if (bars[b].no_trade) {
        svg.raw("<rect class=\"no-trade-window\" x=\"" + fixed(x, 2) + "\" y=\"" +
                fixed(zero - 3.0, 2) + "\" width=\"" + fixed(g.bar - 2.0, 2) +
                "\" height=\"6.00\" fill=\"#ffffff\" stroke=\"" + std::string(kNoTradeStroke) +
                "\">" + title + "</rect>\n");
        label.end = zero - 3.0;
        label.priority = 1.0;  // before any value: it is what the window shows
        placer.block(Box{x, zero - 3.0, x + g.bar - 2.0, zero + 3.0});
      } else {
        const double y = g.returns.y(bars[b].value);
        const double top = std::min(y, zero);
        const double h = std::abs(zero - y);
        svg.raw("<rect class=\"bar\" x=\"" + fixed(x, 2) + "\" y=\"" + fixed(top, 2) +
                "\" width=\"" + fixed(g.bar - 2.0, 2) + "\" height=\"" + fixed(h, 2) +
                "\" fill=\"" + std::string(bars[b].fill) + "\">" + title + "</rect>\n");
        label.below = bars[b].value < 0.0;
        label.end = label.below ? top + h : top;
        label.priority = std::isnan(bars[b].value) ? 0.0 : std::abs(bars[b].value) / 1e6;
        placer.block(Box{x, top, x + g.bar - 2.0, top + h});
      }
      labels.push_back(std::move(label));
    }
  }
  // The most telling labels first: no-trade windows, then the largest returns.
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return labels[a].priority > labels[b].priority;
  });
  // Far fewer labels fit the panel than it has room for side by side, above
  // and below its bars, twice over: only that many of the most telling are
  // tried.
  const auto room = static_cast<std::size_t>(4.0 * g.plot_width / line_height(kValuePx)) + 1;
  if (order.size() > room) order.resize(room);
  for (std::size_t i : order) {
    const BarLabel& label = labels[i];
    const double w = text_width(label.text, kValuePx);
    if (g.level_values) {
      const double y =
          label.below ? label.end + kLabelGap + 0.93 * kValuePx : label.end - kLabelGap;
      if (placer.place(level_box(label.centre, y, label.text, kValuePx, Anchor::Middle))) {
        svg.text(label.centre, y, label.text, "class=\"" + label.cls + "\" text-anchor=\"middle\"");
      }
    } else {
      const double x = label.centre + rotated_offset(kValuePx);
      const double y = label.below ? label.end + kLabelGap + w : label.end - kLabelGap;
      if (placer.place(upward_box(x, y, label.text, kValuePx)))
        upward_text(svg, x, y, label.text, label.cls);
    }
  }
  const double legend = kLeft + g.plot_width - 300.0;
  svg.rect(legend, kBarsTop - 26, 12, 12, attribute_fill(kTrainFill));
  svg.text(legend + 16, kBarsTop - 16, "training", "class=\"tick\" text-anchor=\"start\"");
  svg.rect(legend + 90, kBarsTop - 26, 12, 12, attribute_fill(kTestFill));
  svg.text(legend + 106, kBarsTop - 16, "test", "class=\"tick\" text-anchor=\"start\"");
  svg.rect(legend + 160, kBarsTop - 23, 12, 6,
           "fill=\"#ffffff\" stroke=\"" + std::string(kNoTradeStroke) + "\"");
  svg.text(legend + 176, kBarsTop - 16, "no trade", "class=\"tick\" text-anchor=\"start\"");
}

// Under the bars: each fold's title and set, or the rows of fold and
// candidate numbers.
void draw_fold_axis(Svg& svg, const WalkForwardView& view, const Geometry& g) {
  const auto centre_of = [&](std::size_t k) {
    return kLeft + g.slot * (static_cast<double>(k) + 0.5);
  };
  if (g.axis == FoldAxis::Titles) {
    for (std::size_t k = 0; k < view.folds.size(); ++k) {
      const FoldView& fold = view.folds[k];
      svg.text(centre_of(k), g.axis_top, fold_title(fold, g.title_form),
               "class=\"fold\" text-anchor=\"middle\"");
      if (!g.sets_under_folds) continue;
      const std::vector<std::string> lines = set_lines(fold);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        svg.text(centre_of(k), g.axis_top + kSetLineHeight * static_cast<double>(i + 1), lines[i],
                 "class=\"set\" text-anchor=\"middle\"");
      }
    }
    return;
  }
  svg.text(kLeft - 8, g.axis_top, "fold", "class=\"tick\" text-anchor=\"end\"");
  const double candidates_y = g.axis_top + 8.0;
  svg.text(kLeft - 8, candidates_y + 0.93 * kValuePx, "candidate",
           "class=\"tick\" text-anchor=\"end\"");
  for (std::size_t k = 0; k < view.folds.size(); ++k) {
    const FoldView& fold = view.folds[k];
    if (k % g.number_step == 0) {
      svg.text(centre_of(k), g.axis_top, std::to_string(fold.fold),
               "class=\"fold\" text-anchor=\"middle\"");
    }
    if (k % g.candidate_step != 0) continue;
    const std::string number = "#" + std::to_string(fold.best_index);
    if (g.level_candidates) {
      svg.text(centre_of(k), candidates_y + 0.93 * kValuePx, number,
               "class=\"set\" text-anchor=\"middle\"");
    } else {
      const double x = centre_of(k) + rotated_offset(kValuePx);
      upward_text(svg, x, candidates_y + text_width(number, kValuePx), number, "set");
    }
  }
}

// The distinct chosen sets, when they do not fit under the folds: each
// candidate's set and the folds that chose it, cut to its column with the
// whole line as its title.
void draw_set_legend(Svg& svg, const std::vector<ChosenSet>& sets, const Geometry& g) {
  if (g.legend_columns == 0) return;
  svg.text(kLeft, g.legend_top - 18, "Chosen sets", "class=\"panel-title\" text-anchor=\"start\"");
  const double column_width = g.legend_columns == 1 ? g.plot_width : kLegendColumnWidth;
  const std::size_t per_column = (g.legend_rows + g.legend_columns - 1) / g.legend_columns;
  const bool cut = sets.size() > g.legend_rows;
  const std::size_t shown = cut ? g.legend_rows - 1 : sets.size();
  for (std::size_t i = 0; i <= shown && i < g.legend_rows; ++i) {
    const double x = kLeft + column_width * static_cast<double>(i / per_column);
    const double y = g.legend_top + kLegendLineHeight * static_cast<double>(i % per_column);
    std::string line;
    if (i == shown) {
      if (!cut) break;
      line = "and " + std::to_string(sets.size() - shown) +
             " more sets: see the table of folds (report --html)";
    } else {
      line = "#" + std::to_string(sets[i].candidate) + ": " + sets[i].set + " (" +
             fold_runs(sets[i].folds) + ")";
    }
    const std::string whole = line;
    line = fit_text(line, kLegendPx, column_width - 12.0);
    svg.raw("<text x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y, 1) +
            "\" class=\"legend\" text-anchor=\"start\"><title>" + escape_xml(whole) + "</title>" +
            escape_xml(line) + "</text>\n");
  }
}

void draw_curve(Svg& svg, const WalkForwardView& view, const std::vector<CurvePoint>& curve,
                const Geometry& g) {
  svg.text(kLeft, g.curve.top - 14,
           "Stitched out-of-sample equity: " + percent_text(view.compounded) + " over " +
               std::to_string(view.folds.size()) + " test windows",
           "class=\"panel-title\" text-anchor=\"start\"");
  draw_axis(svg, g.curve, kLeft + g.plot_width);
  const auto x_of = [&](double x) { return kLeft + g.plot_width * x / g.curve_extent; };
  // Each test window's start, in the bars' own time when they carry it, else
  // as its bar; those that would collide with one before are left out.
  LabelPlacer placer(6.0);
  double offset = 0.0;
  const double label_y = g.curve.top + g.curve.height + 14;
  for (const FoldView& fold : view.folds) {
    svg.line(x_of(offset), g.curve.top, x_of(offset), g.curve.top + g.curve.height,
             "stroke=\"#cccccc\" stroke-dasharray=\"4 3\"");
    const std::string label = fold.test_first_time ? time_label(*fold.test_first_time)
                                                   : "bar " + std::to_string(fold.test_begin);
    const double x = x_of(offset) + 3.0;
    const Box box = level_box(x, label_y, label, kTickPx, Anchor::Start);
    if (box.right <= kWidth - 4.0 && placer.place(box)) {
      svg.text(x, label_y, label, "class=\"tick\" text-anchor=\"start\"");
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
  svg.text(kLeft + g.plot_width / 2.0, g.curve.top + g.curve.height + 34,
           "out-of-sample bars, test windows in fold order",
           "class=\"axis-title\" text-anchor=\"middle\"");
}

std::string svg_picture(const WalkForwardView& view) {
  const std::vector<CurvePoint> curve = stitched_curve(view);
  const std::vector<ChosenSet> sets = chosen_sets(view);
  const Geometry g = lay_out(view, curve, sets.size());
  Svg svg;
  svg.open(kWidth, g.height, kPictureStyle);
  svg.text(24, 32, "Walk-forward " + view.id, "class=\"title\" text-anchor=\"start\"");
  const std::string efficiency = view.efficiency ? fixed(*view.efficiency, 3) : "n/a";
  svg.text(24, 54,
           std::to_string(view.folds.size()) + " folds, train " + std::to_string(view.train) +
               " bars, test " + std::to_string(view.test) + " bars, universe " +
               std::to_string(view.universe) + "; out of sample " + percent_text(view.compounded) +
               ", efficiency " + efficiency,
           "class=\"subtitle\" text-anchor=\"start\"");
  draw_returns(svg, view, g);
  draw_fold_axis(svg, view, g);
  draw_set_legend(svg, sets, g);
  draw_curve(svg, view, curve, g);
  svg.close();
  return svg.take();
}

std::string html_page(const WalkForwardView& view) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Walk-forward " +
      escape_xml(view.id) + "</title>\n" + std::string(kPageStyle) + "</head>\n<body>\n";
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
            "</td><td>" + score(fold.train_score) + "</td><td>" + percent_text(fold.train_return) +
            "</td><td>" + score(fold.test_score) + "</td><td>" + percent_text(fold.test_return) +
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
