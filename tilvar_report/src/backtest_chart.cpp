#include "tilvar_report/backtest_chart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvar_report/report_data.h"
#include "tilvar_report/report_layout.h"
#include "tilvar_report/report_markup.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

// ---------------------------------------------------------------------------
// Data: the run and what its loop showed.

// The equity the loop held at each visited bar (before the bar's exits and
// entries, as the drawdown is measured) and the cash after the last exit of
// each bar that closed a position.
class ChartEquity final : public tce::cpu::EquityObserver {
 public:
  void on_bar(std::size_t bar, double equity) override { bars.emplace_back(bar, equity); }
  void on_exit(std::size_t bar, double equity) override {
    if (!exits.empty() && exits.back().first == bar) {
      exits.back().second = equity;
    } else {
      exits.emplace_back(bar, equity);
    }
  }
  std::vector<std::pair<std::size_t, double>> bars;
  std::vector<std::pair<std::size_t, double>> exits;
};

struct Run {
  std::vector<tce::Bar> bars;
  tce::BacktestMetrics metrics;
  double capital = 0.0;
  bool dated = false;  // every bar carries a timestamp
  // The equity path: each visited bar's equity, except that a bar at which a
  // position closed shows the cash after it; so the path ends with the run's
  // final cash.
  std::vector<std::pair<std::size_t, double>> equity;
  std::vector<std::pair<std::size_t, double>> drawdown;  // percent below the running peak
};

tl::expected<Run, std::string> run_backtest(const Value& input) {
  auto read = read_backtest_input(input);
  if (!read) return failure(std::move(read.error()));
  BacktestInput& in = *read;
  if (in.params) in.plan = tce::apply_sweep_params_to_plan(in.plan, *in.params);
  Run run;
  run.capital = in.plan.capital;
  ChartEquity seen;
  const tce::BacktestRequest request{
      .plan = std::move(in.plan), .bars = in.bars, .fee_bps = in.fee_bps};
  auto metrics = tce::cpu::run_reference_from_entry(request, in.context ? &*in.context : nullptr,
                                                    tce::cpu::kFirstEntryBar, &seen);
  if (!metrics) return failure(metrics.error().render());
  run.metrics = std::move(*metrics);
  run.bars = std::move(in.bars);
  run.dated = std::all_of(run.bars.begin(), run.bars.end(),
                          [](const tce::Bar& b) { return b.timestamp.has_value(); });
  std::size_t next_exit = 0;
  double peak = 0.0;
  for (const auto& [bar, equity] : seen.bars) {
    peak = std::max(peak, equity);
    run.drawdown.emplace_back(bar, peak > 0.0 ? (peak - equity) / peak * 100.0 : 0.0);
    while (next_exit < seen.exits.size() && seen.exits[next_exit].first < bar) ++next_exit;
    const bool closed = next_exit < seen.exits.size() && seen.exits[next_exit].first == bar;
    run.equity.emplace_back(bar, closed ? seen.exits[next_exit].second : equity);
  }
  return run;
}

// ---------------------------------------------------------------------------
// Layout.

constexpr double kWidth = 1000.0;
constexpr double kLeft = 90.0;
constexpr double kRight = 30.0;
constexpr double kPriceTop = 100.0;
constexpr double kPriceHeight = 260.0;
constexpr double kPanelGap = 60.0;
constexpr double kEquityHeight = 180.0;
constexpr double kDrawdownHeight = 120.0;
constexpr double kBottom = 60.0;
constexpr double kMarkRadius = 4.0;

// ---------------------------------------------------------------------------
// Markup.

constexpr std::string_view kCloseStroke = kSeriesBlue;
constexpr std::string_view kEquityStroke = kSeriesOrange;
constexpr std::string_view kBenchmarkStroke = kBenchmarkGrey;
constexpr std::string_view kDrawdownFill = kLossRed;

struct Reason {
  std::string_view name;
  std::string_view label;
  std::string_view fill;
};
constexpr Reason kReasons[] = {
    {"take_profit", "take profit", "#2ca02c"},
    {"stop_loss", "stop", "#d62728"},
    {"trailing_stop", "trailing stop", "#ff7f0e"},
    {"timeout", "timeout", "#9467bd"},
    {"signal", "signal", "#1f77b4"},
    {"final_close", "final close", "#7f7f7f"},
};

const Reason& reason_of(std::string_view name) {
  for (const Reason& reason : kReasons) {
    if (reason.name == name) return reason;
  }
  return kReasons[std::size(kReasons) - 1];
}

std::string bar_label(const Run& run, std::size_t bar) {
  if (!run.dated) return std::to_string(bar);
  return time_label(*run.bars[bar].timestamp);
}

std::string trade_title(const Run& run, std::size_t k) {
  const tce::Trade& t = run.metrics.trade_log[k];
  return "trade " + std::to_string(k + 1) + " (" + t.side + "): entry " +
         bar_label(run, t.entry_index) + " at " + display_number(t.entry_price) + ", exit " +
         bar_label(run, t.exit_index) + " at " + display_number(t.exit_price) + ", " +
         std::to_string(t.exit_index - t.entry_index) + " bars, " + percent_text(t.pnl_pct) + ", " +
         std::string(reason_of(t.reason).label);
}

void draw_value_axis(Svg& svg, const ValueScale& scale, std::string_view unit) {
  for (double value : nice_ticks(scale.lo, scale.hi, 5)) {
    const double y = scale.y(value);
    svg.line(kLeft, y, kWidth - kRight, y, "stroke=\"#eeeeee\"");
    svg.text(kLeft - 8, y + 4, display_number(value) + std::string(unit),
             "class=\"tick\" text-anchor=\"end\"");
  }
}

std::string polyline(const std::vector<std::pair<double, double>>& points, std::string_view id,
                     std::string_view stroke, std::string_view extra = "",
                     std::string_view title = "") {
  std::string text;
  for (const auto& [x, y] : points) {
    if (!text.empty()) text += " ";
    text += fixed(x, 2) + "," + fixed(y, 2);
  }
  return "<polyline id=\"" + std::string(id) + "\" fill=\"none\" stroke=\"" + std::string(stroke) +
         "\" stroke-width=\"1.5\" " + std::string(extra) + " points=\"" + text + "\">" +
         (title.empty() ? "" : "<title>" + escape_xml(title) + "</title>") + "</polyline>\n";
}

std::string svg_picture(const Run& run) {
  const std::size_t n = run.bars.size();
  const double plot = kWidth - kLeft - kRight;
  const auto x_of = [&](std::size_t bar) {
    return kLeft +
           plot * static_cast<double>(bar) / static_cast<double>(std::max<std::size_t>(n - 1, 1));
  };
  std::vector<double> closes;
  for (const tce::Bar& b : run.bars) closes.push_back(b.close);
  for (const tce::Trade& t : run.metrics.trade_log) {
    closes.push_back(t.entry_price);
    closes.push_back(t.exit_price);
  }
  const ValueScale price = value_scale(closes, kPriceTop, kPriceHeight, 0.06, false);
  // The benchmark, not the strategy: the capital held in the asset from the
  // first bar the loop visits.
  const std::size_t first = run.equity.empty() ? 0 : run.equity.front().first;
  std::vector<std::pair<std::size_t, double>> hold;
  for (std::size_t bar = first; bar < n; ++bar) {
    hold.emplace_back(bar, run.capital * run.bars[bar].close / run.bars[first].close);
  }
  std::vector<double> equities;
  for (const auto& point : run.equity) equities.push_back(point.second);
  for (const auto& point : hold) equities.push_back(point.second);
  const double equity_top = kPriceTop + kPriceHeight + kPanelGap;
  const ValueScale equity = value_scale(equities, equity_top, kEquityHeight, 0.06, false);
  const double drawdown_top = equity_top + kEquityHeight + kPanelGap;
  double deepest = 0.0;
  for (const auto& point : run.drawdown) deepest = std::max(deepest, point.second);
  const ValueScale drawdown{-std::max(deepest, 0.01) * 1.06, 0.0, drawdown_top, kDrawdownHeight};
  const double height = drawdown_top + kDrawdownHeight + kBottom;

  Svg svg;
  svg.open(kWidth, height, kPictureStyle);
  const tce::BacktestMetrics& m = run.metrics;
  svg.text(24, 32, "Backtest " + m.strategy_name + " (" + m.asset + ")", "class=\"title\"");
  svg.text(24, 54,
           std::to_string(n) + " bars, " + std::to_string(m.trades) + " trades, return " +
               percent_text(m.pnl_pct) + ", final equity " + fixed(m.equity_final, 2) +
               ", max drawdown " + percent_text(m.max_drawdown_pct) + ", win rate " +
               percent_text(m.win_rate_pct),
           "class=\"subtitle\"");

  // The close, with the trades on it.
  svg.text(kLeft, kPriceTop - 14, "Close, entries and exits", "class=\"panel-title\"");
  draw_value_axis(svg, price, "");
  std::vector<std::pair<double, double>> points;
  for (std::size_t bar = 0; bar < n; ++bar) {
    points.emplace_back(x_of(bar), price.y(run.bars[bar].close));
  }
  svg.raw(polyline(points, "close", kCloseStroke));
  for (std::size_t k = 0; k < m.trade_log.size(); ++k) {
    const tce::Trade& t = m.trade_log[k];
    const std::string title = "<title>" + escape_xml(trade_title(run, k)) + "</title>";
    const double ex = x_of(t.entry_index);
    const double ey = price.y(t.entry_price);
    svg.raw("<path class=\"entry\" d=\"M" + fixed(ex, 2) + "," + fixed(ey - kMarkRadius - 1, 2) +
            " l" + fixed(kMarkRadius + 1, 2) + "," + fixed(2 * kMarkRadius + 2, 2) + " h" +
            fixed(-2 * kMarkRadius - 2, 2) + " z\" fill=\"#222222\">" + title + "</path>\n");
    const Reason& reason = reason_of(t.reason);
    svg.raw("<circle class=\"exit " + std::string(reason.name) + "\" cx=\"" +
            fixed(x_of(t.exit_index), 2) + "\" cy=\"" + fixed(price.y(t.exit_price), 2) +
            "\" r=\"" + fixed(kMarkRadius, 1) + "\" fill=\"" + std::string(reason.fill) +
            "\" stroke=\"#ffffff\" stroke-width=\"0.8\">" + title + "</circle>\n");
  }
  // The legend, right of the panel's title: the entry mark and each reason's
  // colour.
  const auto label_width = [](std::string_view label) {
    return 22.0 + 7.0 * static_cast<double>(label.size());
  };
  double legend_width = 70.0;
  for (const Reason& reason : kReasons) legend_width += label_width(reason.label);
  double legend = kWidth - kRight - legend_width;
  const double legend_y = kPriceTop - 18;
  svg.text(legend, legend_y + 4, "\u25B2 entry", "class=\"tick\"");
  legend += 70;
  for (const Reason& reason : kReasons) {
    svg.circle(legend + 4, legend_y, kMarkRadius, "fill=\"" + std::string(reason.fill) + "\"");
    svg.text(legend + 12, legend_y + 4, std::string(reason.label), "class=\"tick\"");
    legend += label_width(reason.label);
  }

  // The equity and the benchmark.
  svg.text(kLeft, equity_top - 14, "Equity, and buy-and-hold (grey)", "class=\"panel-title\"");
  draw_value_axis(svg, equity, "");
  points.clear();
  for (const auto& [bar, value] : hold) points.emplace_back(x_of(bar), equity.y(value));
  svg.raw(polyline(points, "buy-and-hold", kBenchmarkStroke, "stroke-dasharray=\"5 3\""));
  points.clear();
  for (const auto& [bar, value] : run.equity) points.emplace_back(x_of(bar), equity.y(value));
  const std::string last = run.equity.empty() ? "" : fixed(run.equity.back().second, 2);
  svg.raw(polyline(points, "equity", kEquityStroke, "", "equity at the last bar: " + last));

  // The drawdown.
  svg.text(kLeft, drawdown_top - 14, "Drawdown below the running peak", "class=\"panel-title\"");
  draw_value_axis(svg, drawdown, " %");
  points.clear();
  for (const auto& [bar, value] : run.drawdown) points.emplace_back(x_of(bar), drawdown.y(-value));
  svg.raw(polyline(points, "drawdown", kDrawdownFill));

  // The shared bar axis.
  const double axis_y = drawdown_top + kDrawdownHeight;
  constexpr std::size_t kTicks = 5;
  for (std::size_t i = 0; i <= kTicks && n > 0; ++i) {
    const std::size_t bar = (n - 1) * i / kTicks;
    const double x = x_of(bar);
    svg.line(x, kPriceTop, x, axis_y, "stroke=\"#f2f2f2\"");
    // The outer labels stay inside the picture.
    const std::string_view anchor = i == 0 ? "start" : i == kTicks ? "end" : "middle";
    svg.text(x, axis_y + 16, bar_label(run, bar),
             "class=\"tick\" text-anchor=\"" + std::string(anchor) + "\"");
  }
  svg.close();
  return svg.take();
}

std::string html_page(const Run& run) {
  const tce::BacktestMetrics& m = run.metrics;
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Backtest " +
      escape_xml(m.strategy_name) + "</title>\n" + std::string(kPageStyle) + "</head>\n<body>\n" +
      svg_picture(run) +
      "<table id=\"trades\">\n<thead><tr><th>trade</th><th>side</th><th>entry</th>"
      "<th>entry price</th><th>exit</th><th>exit price</th><th>bars held</th><th>return</th>"
      "<th>reason</th></tr></thead>\n<tbody>\n";
  for (std::size_t k = 0; k < m.trade_log.size(); ++k) {
    const tce::Trade& t = m.trade_log[k];
    page += "<tr><td>" + std::to_string(k + 1) + "</td><td>" + escape_xml(t.side) + "</td><td>" +
            escape_xml(bar_label(run, t.entry_index)) + "</td><td>" +
            display_number(t.entry_price) + "</td><td>" + escape_xml(bar_label(run, t.exit_index)) +
            "</td><td>" + display_number(t.exit_price) + "</td><td>" +
            std::to_string(t.exit_index - t.entry_index) + "</td><td>" + percent_text(t.pnl_pct) +
            "</td><td>" + std::string(reason_of(t.reason).label) + "</td></tr>\n";
  }
  page += "</tbody>\n</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace

tl::expected<RenderedReport, std::string> draw_backtest_chart(const Value& input, bool html) {
  auto run = run_backtest(input);
  if (!run) return tl::unexpected(std::move(run.error()));
  return RenderedReport{
      .text = html ? html_page(*run) : svg_picture(*run),
      .answer = {{"equityFinal", Value::from_f64(run->metrics.equity_final)},
                 {"trades", Value::unsigned_integer(run->metrics.trades)}},
  };
}

}  // namespace tilvar
