#include "sweep_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "atomic_file.h"
#include "qjson/canonical_json.h"
#include "streams.h"

namespace tilvar_cli {

using qjson::Value;

namespace {

__extension__ typedef unsigned __int128 u128;

// The sentinel score of a run that closed no trade.
constexpr double kNoTradeScore = -10000.0;

constexpr double kWidth = 1240.0;
constexpr double kHeight = 600.0;
constexpr double kPanelTop = 110.0;
constexpr double kPanelHeight = 400.0;
constexpr double kHeatLeft = 112.0;
constexpr double kYTitleX = 26.0;  // left of the widest value labels
constexpr double kHeatMaxWidth = 470.0;
constexpr double kScatterLeft = 760.0;
constexpr double kScatterWidth = 450.0;

constexpr std::string_view kEmptyCellFill = "#f4f4f4";
constexpr std::string_view kNoTradeFill = "#bdbdbd";
// Perceptually ordered stops from low to high scores.
constexpr std::array<std::array<int, 3>, 5> kScaleStops = {
    {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}}};
constexpr std::array<std::string_view, 3> kSliceColours = {"#1b9e77", "#d95f02", "#7570b3"};

struct Point {
  std::uint64_t global_index = 0;
  std::uint64_t slice_index = 0;
  double score = 0.0;  // NaN for a null score
  const Value* record = nullptr;
};

struct SweepData {
  std::vector<Point> points;             // in increasing global index
  std::vector<std::string> names;        // parameter names of the first candidate
  std::optional<std::size_t> best;       // position in points
  std::vector<std::size_t> slice_bests;  // each slice's own best, positions in points
  std::uint64_t universe = 0;
  std::vector<std::uint64_t> slice_starts;
  std::string round_id;
};

double score_of(const Value& record) {
  const Value* score = record.find("qualityScore");
  return score != nullptr && score->is_number() ? score->number_as_f64()
                                                : std::numeric_limits<double>::quiet_NaN();
}

std::optional<double> param_of(const Value& record, std::string_view name) {
  for (const Value& pair : record.find("params")->as_array()) {
    if (pair.as_array()[0].as_string() == name && pair.as_array()[1].is_number()) {
      return pair.as_array()[1].number_as_f64();
    }
  }
  return std::nullopt;
}

bool is_rankable(double score) { return std::isfinite(score) && score != kNoTradeScore; }

SweepData collect(const std::vector<VerifiedSlice>& slices) {
  SweepData data;
  for (const VerifiedSlice& slice : slices) {
    data.slice_starts.push_back(
        slice.receipt->find("candidateRange")->find("startInclusive")->as_unsigned());
    data.universe =
        slice.receipt->find("candidateRange")->find("candidateUniverseSize")->as_unsigned();
    if (const Value* id = slice.receipt->find("roundId"); id != nullptr && id->is_string()) {
      data.round_id = id->as_string();
    }
    for (const Value& record : slice.candidates()) {
      data.points.push_back(Point{record.find("globalIndex")->as_unsigned(), slice.slice_index(),
                                  score_of(record), &record});
    }
  }
  if (!data.points.empty()) {
    for (const Value& pair : data.points.front().record->find("params")->as_array()) {
      data.names.emplace_back(pair.as_array()[0].as_string());
    }
  }
  for (const VerifiedSlice& slice : slices) {
    const Value* best = slice.receipt->find("bestCandidate");
    const Value* index = best != nullptr ? best->find("globalIndex") : nullptr;
    if (index == nullptr || index->kind() != qjson::Kind::Unsigned) continue;
    for (std::size_t i = 0; i < data.points.size(); ++i) {
      if (data.points[i].global_index == index->as_unsigned() &&
          data.points[i].slice_index == slice.slice_index()) {
        data.slice_bests.push_back(i);
      }
    }
  }
  if (const std::optional<RoundPick> pick = select_round_best(slices)) {
    const Value* winner = &slices[pick->slice].candidates()[pick->candidate];
    for (std::size_t i = 0; i < data.points.size(); ++i) {
      if (data.points[i].record == winner) data.best = i;
    }
  }
  return data;
}

std::vector<double> distinct_values(const SweepData& data, std::string_view name) {
  std::vector<double> values;
  for (const Point& point : data.points) {
    if (auto value = param_of(*point.record, name)) values.push_back(*value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

struct Axes {
  std::string x;
  std::optional<std::string> y;  // absent with a single parameter
};

tl::expected<Axes, std::string> choose_axes(const SweepData& data, const ReportOptions& options) {
  if (data.names.empty()) return tl::unexpected(std::string("the candidates have no parameters"));
  auto known = [&](const std::string& name) {
    return std::find(data.names.begin(), data.names.end(), name) != data.names.end();
  };
  if (options.x && options.y) {
    for (const std::string* name : {&*options.x, &*options.y}) {
      if (!known(*name)) {
        std::string list;
        for (const std::string& n : data.names) list += (list.empty() ? "" : ", ") + n;
        return tl::unexpected("no sweep parameter is named " + *name + " (there are " + list + ")");
      }
    }
    if (*options.x == *options.y) return tl::unexpected(std::string("--x and --y must differ"));
    return Axes{*options.x, *options.y};
  }
  std::vector<std::pair<std::size_t, std::size_t>> counts;  // (distinct values, position)
  for (std::size_t i = 0; i < data.names.size(); ++i) {
    counts.emplace_back(distinct_values(data, data.names[i]).size(), i);
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (counts.size() == 1) return Axes{data.names[counts[0].second], std::nullopt};
  // The earlier of the two in sweep order goes across.
  const std::size_t first = std::min(counts[0].second, counts[1].second);
  const std::size_t second = std::max(counts[0].second, counts[1].second);
  return Axes{data.names[first], data.names[second]};
}

// Text for XML 1.0 text and attribute values. The five markup characters become
// entities; every character XML 1.0 forbids (the C0 controls other than tab,
// line feed and carriage return, U+FFFE and U+FFFF) becomes U+FFFD, a visible
// replacement, because no reference can stand for them either. The text is
// well-formed UTF-8 (the reader checks every document), so the two forbidden
// non-characters are the only three-byte sequences to look for.
std::string escape_xml(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
      continue;
    }
    if (byte == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += kReplacement;
      i += 2;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0.0;  // a coordinate of a degenerate scale
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A parameter value as a person writes it: 12, 2.5, 67.333.
std::string short_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// A value as a person reads it: an integral value as an integer (12, not
// 12.0), any other to at most four decimals (63.3333, 2.5).
std::string display_number(double value) {
  if (!std::isfinite(value)) return short_number(value);
  char buffer[400];
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
  }
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text == "-0" ? std::string("0") : text;
}

std::string exact_number(const Value& value) {
  return value.is_null() ? std::string("null") : qjson::canonical_json::write(value);
}

std::string score_text(double score) {
  if (std::isnan(score)) return "n/a";
  if (score == kNoTradeScore) return "no trades";
  return short_number(score);
}

std::string colour_for(double t) {
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  const double scaled = t * static_cast<double>(kScaleStops.size() - 1);
  const std::size_t low = std::min(static_cast<std::size_t>(scaled), kScaleStops.size() - 2);
  const double f = scaled - static_cast<double>(low);
  char buffer[8];
  int rgb[3];
  for (int k = 0; k < 3; ++k) {
    const double a = kScaleStops[low][k];
    const double b = kScaleStops[low + 1][k];
    rgb[k] = static_cast<int>(std::lround(a + (b - a) * f));
  }
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return buffer;
}

// Round tick values covering [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int wanted) {
  const double raw = (hi - lo) / wanted;
  if (!(hi > lo) || !std::isfinite(raw) || raw <= 0.0) return {lo};
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  const double first = std::ceil(lo / step) * step;
  // Bounded, so that a scale whose step vanishes against its values still ends.
  for (int n = 0; n <= 4 * wanted; ++n) {
    double v = first + step * n;
    if (!(v <= hi + step * 1e-9)) break;
    if (std::abs(v) < step * 1e-9) v = 0.0;
    if (ticks.empty() || v != ticks.back()) ticks.push_back(v);
  }
  if (ticks.empty()) ticks.push_back(lo);
  return ticks;
}

class Svg {
 public:
  void raw(std::string_view text) { out_ += text; }
  void text(double x, double y, std::string_view content, std::string_view attributes = "") {
    out_ += "<text x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y, 1) + "\"";
    if (!attributes.empty()) out_ += " " + std::string(attributes);
    out_ += ">" + escape_xml(content) + "</text>\n";
  }
  void rect(double x, double y, double w, double h, std::string_view attributes) {
    out_ += "<rect x=\"" + fixed(x, 2) + "\" y=\"" + fixed(y, 2) + "\" width=\"" + fixed(w, 2) +
            "\" height=\"" + fixed(h, 2) + "\" " + std::string(attributes) + "/>\n";
  }
  void line(double x1, double y1, double x2, double y2, std::string_view attributes) {
    out_ += "<line x1=\"" + fixed(x1, 2) + "\" y1=\"" + fixed(y1, 2) + "\" x2=\"" + fixed(x2, 2) +
            "\" y2=\"" + fixed(y2, 2) + "\" " + std::string(attributes) + "/>\n";
  }
  void circle(double cx, double cy, double r, std::string_view attributes) {
    out_ += "<circle cx=\"" + fixed(cx, 2) + "\" cy=\"" + fixed(cy, 2) + "\" r=\"" + fixed(r, 2) +
            "\" " + std::string(attributes) + "/>\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

struct ScoreRange {
  double lo = 0.0;
  double hi = 1.0;
  double position(double score) const { return hi > lo ? (score - lo) / (hi - lo) : 0.5; }
};

ScoreRange rankable_range(const std::vector<double>& scores) {
  ScoreRange range{std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
  for (double s : scores) {
    if (!is_rankable(s)) continue;
    range.lo = std::min(range.lo, s);
    range.hi = std::max(range.hi, s);
  }
  if (range.lo > range.hi) return ScoreRange{0.0, 1.0};
  return range;
}

std::string attribute_fill(std::string_view colour) {
  return "fill=\"" + std::string(colour) + "\"";
}

// The heatmap with its colour bar; the best candidate's cell carries id="best-cell".
void draw_heatmap(Svg& svg, const SweepData& data, const Axes& axes) {
  const std::vector<double> xs = distinct_values(data, axes.x);
  const std::vector<double> ys = axes.y ? distinct_values(data, *axes.y) : std::vector<double>{0.0};
  const double cell_w =
      std::min(56.0, kHeatMaxWidth / static_cast<double>(std::max<std::size_t>(xs.size(), 1)));
  const double cell_h =
      std::min(40.0, kPanelHeight / static_cast<double>(std::max<std::size_t>(ys.size(), 1)));
  const double width = cell_w * static_cast<double>(xs.size());
  const double height = cell_h * static_cast<double>(ys.size());
  const double top = kPanelTop + (kPanelHeight - height);  // the map sits on the x axis

  // (x position, y position) -> (best score there, its point)
  std::map<std::pair<std::size_t, std::size_t>, std::pair<double, std::size_t>> cells;
  std::vector<double> cell_scores;
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    const Point& point = data.points[i];
    const auto x = param_of(*point.record, axes.x);
    const auto y = axes.y ? param_of(*point.record, *axes.y) : std::optional<double>(0.0);
    if (!x || !y) continue;
    const auto key = std::make_pair(
        static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), *x) - xs.begin()),
        static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), *y) - ys.begin()));
    auto found = cells.find(key);
    if (found == cells.end()) {
      cells.emplace(key, std::make_pair(point.score, i));
    } else if (point.score > found->second.first || std::isnan(found->second.first)) {
      found->second = std::make_pair(point.score, i);
    }
  }
  std::optional<std::pair<std::size_t, std::size_t>> best_key;
  if (data.best) {
    const Value& record = *data.points[*data.best].record;
    const auto x = param_of(record, axes.x);
    const auto y = axes.y ? param_of(record, *axes.y) : std::optional<double>(0.0);
    if (x && y) {
      best_key = std::make_pair(
          static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), *x) - xs.begin()),
          static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), *y) - ys.begin()));
    }
  }
  for (const auto& [key, cell] : cells) cell_scores.push_back(cell.first);
  const ScoreRange range = rankable_range(cell_scores);

  svg.raw("<g id=\"heatmap\">\n");
  svg.text(kHeatLeft, kPanelTop - 28,
           "Best quality score per (" + axes.x + (axes.y ? ", " + *axes.y : std::string()) + ")",
           "class=\"panel-title\"");
  // Pairs without a candidate show the background.
  svg.rect(kHeatLeft, top, width, height, attribute_fill(kEmptyCellFill));
  for (const auto& [key, cell] : cells) {
    const auto [xi, yi] = key;
    const double cx = kHeatLeft + cell_w * static_cast<double>(xi);
    const double cy = top + height - cell_h * static_cast<double>(yi + 1);
    const double score = cell.first;
    const bool best_here = best_key && *best_key == key;
    std::string fill = is_rankable(score)  ? colour_for(range.position(score))
                       : std::isnan(score) ? std::string("#ffffff")
                                           : std::string(kNoTradeFill);
    std::string attributes = attribute_fill(fill) + " stroke=\"#ffffff\"";
    if (!is_rankable(score) && !std::isnan(score)) attributes += " class=\"no-trades\"";
    svg.rect(cx, cy, cell_w, cell_h, attributes);
    if (cell_w >= 34.0 && cell_h >= 15.0) {
      const bool dark = is_rankable(score) && range.position(score) < 0.55;
      svg.text(cx + cell_w / 2, cy + cell_h / 2 + 4,
               is_rankable(score) ? fixed(score, 1) : (std::isnan(score) ? "n/a" : "–"),
               dark ? "class=\"cell-label light\"" : "class=\"cell-label\"");
    }
    if (best_here) {
      svg.rect(cx + 1.5, cy + 1.5, cell_w - 3, cell_h - 3,
               "id=\"best-cell\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"3\"");
    }
  }
  // Axes: every value when there is room, else every k-th.
  const std::size_t x_step = static_cast<std::size_t>(std::ceil(30.0 / cell_w));
  for (std::size_t xi = 0; xi < xs.size(); xi += x_step) {
    svg.text(kHeatLeft + cell_w * (static_cast<double>(xi) + 0.5), top + height + 16,
             display_number(xs[xi]), "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(kHeatLeft + width / 2, top + height + 38, axes.x,
           "class=\"axis-title\" text-anchor=\"middle\"");
  if (axes.y) {
    const std::size_t y_step = static_cast<std::size_t>(std::ceil(13.0 / cell_h));
    for (std::size_t yi = 0; yi < ys.size(); yi += y_step) {
      svg.text(kHeatLeft - 6, top + height - cell_h * (static_cast<double>(yi) + 0.5) + 4,
               display_number(ys[yi]), "class=\"tick\" text-anchor=\"end\"");
    }
    const double mid = top + height / 2;
    svg.text(kYTitleX, mid, *axes.y,
             "class=\"axis-title\" text-anchor=\"middle\" transform=\"rotate(-90 " +
                 fixed(kYTitleX, 1) + " " + fixed(mid, 1) + ")\"");
  }

  // The colour scale, low at the bottom.
  const double bar_x = kHeatLeft + width + 22;
  // As tall as the map where it can be, its foot leaving room for the legend.
  const double bar_bottom = kPanelTop + kPanelHeight - 60;
  const double bar_h = std::clamp(height - 60, 160.0, kPanelHeight - 60);
  const double bar_top = bar_bottom - bar_h;
  svg.raw("<defs><linearGradient id=\"score-scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">");
  for (std::size_t k = 0; k < kScaleStops.size(); ++k) {
    const double t = static_cast<double>(k) / static_cast<double>(kScaleStops.size() - 1);
    svg.raw("<stop offset=\"" + fixed(t, 2) + "\" stop-color=\"" + colour_for(t) + "\"/>");
  }
  svg.raw("</linearGradient></defs>\n");
  svg.rect(bar_x, bar_top, 14, bar_h,
           "fill=\"url(#score-scale)\" stroke=\"#555555\" stroke-width=\"0.5\"");
  for (double tick : nice_ticks(range.lo, range.hi, 5)) {
    const double y = bar_top + bar_h * (1.0 - range.position(tick));
    svg.line(bar_x + 14, y, bar_x + 18, y, "stroke=\"#555555\"");
    svg.text(bar_x + 21, y + 4, short_number(tick), "class=\"tick\"");
  }
  svg.text(bar_x, bar_top - 8, "score", "class=\"tick\"");
  svg.rect(bar_x, bar_top + bar_h + 14, 14, 14, attribute_fill(kNoTradeFill));
  svg.text(bar_x + 20, bar_top + bar_h + 25, "no trades", "class=\"tick\"");
  svg.rect(bar_x, bar_top + bar_h + 34, 14, 14,
           "fill=\"none\" stroke=\"#d62728\" stroke-width=\"3\"");
  svg.text(bar_x + 20, bar_top + bar_h + 45, "best", "class=\"tick\"");
  svg.raw("</g>\n");
}

void draw_scores_by_index(Svg& svg, const SweepData& data) {
  std::vector<double> scores;
  for (const Point& point : data.points) scores.push_back(point.score);
  ScoreRange range = rankable_range(scores);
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
  const bool any_without_trades = std::any_of(scores.begin(), scores.end(), [](double s) {
    return std::isfinite(s) && s == kNoTradeScore;
  });
  const double bottom = kPanelTop + kPanelHeight - 40;  // room below for the no-trade band
  const double plot_h = bottom - kPanelTop;
  const double span = static_cast<double>(std::max<std::uint64_t>(data.universe, 1));
  auto x_of = [&](std::uint64_t index) {
    return kScatterLeft + kScatterWidth * (static_cast<double>(index) + 0.5) / span;
  };
  auto y_of = [&](double score) { return bottom - plot_h * range.position(score); };

  svg.raw("<g id=\"scores-by-index\">\n");
  svg.text(kScatterLeft, kPanelTop - 28, "Quality score of every candidate by global index",
           "class=\"panel-title\"");
  for (double tick : ticks) {
    const double y = y_of(tick);
    svg.line(kScatterLeft, y, kScatterLeft + kScatterWidth, y, "stroke=\"#e6e6e6\"");
    svg.text(kScatterLeft - 6, y + 4, short_number(tick), "class=\"tick\" text-anchor=\"end\"");
  }
  svg.line(kScatterLeft, bottom, kScatterLeft + kScatterWidth, bottom, "stroke=\"#555555\"");
  const double band = bottom + 22;
  if (any_without_trades) {
    svg.text(kScatterLeft - 6, band + 4, "no trades", "class=\"tick\" text-anchor=\"end\"");
  }
  // Ticks every 10 indices, or at tenths of a larger universe.
  const std::uint64_t tick_count = data.universe > 200 ? 10 : data.universe / 10;
  for (std::uint64_t k = 0; k <= tick_count; ++k) {
    const std::uint64_t i =
        data.universe > 200 ? static_cast<std::uint64_t>(static_cast<u128>(data.universe) * k / 10)
                            : k * 10;
    const double x = kScatterLeft + kScatterWidth * static_cast<double>(i) / span;
    svg.line(x, band + 10, x, band + 14, "stroke=\"#555555\"");
    svg.text(x, band + 27, std::to_string(i), "class=\"tick\" text-anchor=\"middle\"");
  }
  svg.text(kScatterLeft + kScatterWidth / 2, band + 46, "global index",
           "class=\"axis-title\" text-anchor=\"middle\"");
  for (std::size_t s = 1; s < data.slice_starts.size(); ++s) {
    const double x =
        kScatterLeft + kScatterWidth * static_cast<double>(data.slice_starts[s]) / span;
    svg.line(x, kPanelTop, x, band + 8, "stroke=\"#999999\" stroke-dasharray=\"4 3\"");
  }
  for (const Point& point : data.points) {
    const std::string_view colour = kSliceColours[point.slice_index % kSliceColours.size()];
    const double x = x_of(point.global_index);
    if (is_rankable(point.score)) {
      svg.circle(x, y_of(point.score), 3.6, attribute_fill(colour));
    } else if (!std::isnan(point.score)) {
      svg.circle(x, band, 3.2, "fill=\"none\" stroke=\"" + std::string(colour) + "\"");
    }
  }
  // Each slice's own best, ringed in its slice's colour.
  for (std::size_t position : data.slice_bests) {
    const Point& point = data.points[position];
    const std::string_view colour = kSliceColours[point.slice_index % kSliceColours.size()];
    svg.circle(x_of(point.global_index), is_rankable(point.score) ? y_of(point.score) : band, 6,
               "class=\"slice-best\" fill=\"none\" stroke=\"" + std::string(colour) +
                   "\" stroke-width=\"1.8\"");
  }
  if (data.best) {
    const Point& best = data.points[*data.best];
    const double x = x_of(best.global_index);
    const double y = is_rankable(best.score) ? y_of(best.score) : band;
    svg.circle(x, y, 8, "id=\"best-point\" fill=\"none\" stroke=\"#d62728\" stroke-width=\"2.5\"");
    svg.text(x + (x > kScatterLeft + kScatterWidth - 90 ? -12 : 12), y - 10,
             "best #" + std::to_string(best.global_index),
             std::string("class=\"best-label\"") +
                 (x > kScatterLeft + kScatterWidth - 90 ? " text-anchor=\"end\"" : ""));
  }
  // Legend of the slices present.
  double legend_x = kScatterLeft;
  std::vector<std::uint64_t> seen;
  for (const Point& point : data.points) {
    if (std::find(seen.begin(), seen.end(), point.slice_index) != seen.end()) continue;
    seen.push_back(point.slice_index);
    svg.circle(legend_x + 5, kPanelTop - 12, 4.5,
               attribute_fill(kSliceColours[point.slice_index % kSliceColours.size()]));
    svg.text(legend_x + 13, kPanelTop - 8, "slice " + std::to_string(point.slice_index),
             "class=\"tick\"");
    legend_x += 70;
  }
  svg.raw("</g>\n");
}

std::string param_summary(const Value& record) {
  std::string text;
  for (const Value& pair : record.find("params")->as_array()) {
    if (!text.empty()) text += ", ";
    const Value& value = pair.as_array()[1];
    text += std::string(pair.as_array()[0].as_string()) + " " +
            (value.is_number() ? display_number(value.number_as_f64()) : std::string("n/a"));
  }
  return text;
}

std::string svg_picture(const SweepData& data, const Axes& axes) {
  Svg svg;
  svg.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth, 0) + "\" height=\"" +
          fixed(kHeight, 0) + "\" viewBox=\"0 0 " + fixed(kWidth, 0) + " " + fixed(kHeight, 0) +
          "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n");
  svg.raw(
      "<style>.title{font-size:20px;font-weight:bold;fill:#222}"
      ".subtitle{font-size:13px;fill:#444}.panel-title{font-size:14px;font-weight:bold;fill:#333}"
      ".tick{font-size:11px;fill:#444}.axis-title{font-size:13px;fill:#222}"
      ".cell-label{font-size:10px;fill:#111;text-anchor:middle}.cell-label.light{fill:#fff}"
      ".best-label{font-size:12px;font-weight:bold;fill:#d62728}</style>\n");
  svg.rect(0, 0, kWidth, kHeight, "fill=\"#ffffff\"");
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
                 std::to_string(best.slice_index) + "), score " + score_text(best.score) + "; " +
                 param_summary(*best.record),
             "class=\"subtitle\"");
  }
  draw_heatmap(svg, data, axes);
  draw_scores_by_index(svg, data);
  svg.raw("</svg>\n");
  return svg.take();
}

// Sorts the table by the data-value attributes that html_cell writes. The position of a heading in
// the query result serves as the cell index, which holds because the page has one sortable table
// with a single header row. An empty value becomes NaN, and the comparison puts NaN last in both
// directions, so missing numbers never rise to the top. Appending a row that is already in the
// body moves it, so no row is copied.
constexpr std::string_view kSortScript = R"JS(
document.querySelectorAll('table.sortable th').forEach(function (th, column) {
  th.addEventListener('click', function () {
    var table = th.closest('table'), body = table.tBodies[0];
    // Numbers sort from the highest first, so one click on the score puts the
    // best candidate on top; a second click turns the order.
    var numeric = th.dataset.type === 'number';
    var current = th.getAttribute('aria-sort');
    var ascending = numeric ? current === 'descending' : current !== 'ascending';
    table.querySelectorAll('th').forEach(function (h) { h.removeAttribute('aria-sort'); });
    th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = a.cells[column].dataset.value, y = b.cells[column].dataset.value;
      if (numeric) {
        var p = x === '' ? NaN : parseFloat(x), q = y === '' ? NaN : parseFloat(y);
        if (isNaN(p) || isNaN(q)) return isNaN(p) - isNaN(q);
        return ascending ? p - q : q - p;
      }
      return ascending ? x.localeCompare(y) : y.localeCompare(x);
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
)JS";

// The cell shows the value as a person reads it and keeps the exact value for
// sorting, and as its title when it is not a whole number.
std::string html_cell(const Value& value) {
  const std::string exact = exact_number(value);
  // Only floats are shortened for display; integers are shown in full.
  const std::string shown =
      value.kind() == qjson::Kind::Float ? display_number(value.as_float()) : exact;
  std::string cell =
      "<td data-value=\"" + (value.is_null() ? std::string() : escape_xml(exact)) + "\"";
  // A value such as 12.5 gets its exact text as a tooltip, while 12.0 does not, since truncation
  // leaves it unchanged.
  if (value.kind() == qjson::Kind::Float && value.as_float() != std::trunc(value.as_float())) {
    cell += " title=\"" + escape_xml(exact) + "\"";
  }
  return cell + ">" + escape_xml(shown) + "</td>";
}

std::string html_page(const SweepData& data, const Axes& axes) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMetrics = {{
      {"closedTrades", "trades"},
      {"totalReturnPct", "return %"},
      {"maxDrawdownPct", "max drawdown %"},
      {"winRatePct", "win rate %"},
      {"equityFinal", "final equity"},
      {"barsProcessed", "bars"},
  }};
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Parameter "
      "sweep " +
      escape_xml(data.round_id) +
      "</title>\n<style>\nbody{font-family:DejaVu Sans,Helvetica,Arial,sans-serif;margin:24px;"
      "color:#222}\ntable{border-collapse:collapse;font-size:13px;margin-top:16px}\n"
      "th,td{padding:3px 9px;border-bottom:1px solid #ddd;text-align:right}\n"
      "th{cursor:pointer;background:#f2f2f2;position:sticky;top:0}\n"
      "th[aria-sort=ascending]::after{content:' \\25B2'}th[aria-sort=descending]::after{content:' "
      "\\25BC'}\ntr.slice-best td{background:#e3eefa}\ntr.best "
      "td{background:#fde0dd;font-weight:bold}\n"
      "</style>\n</head>\n<body>\n";
  page += svg_picture(data, axes);
  page +=
      "<p>Click a column heading to sort (numbers from the highest); the best candidate's row is "
      "in red, each slice's own best in blue.</p>\n";
  page += "<table class=\"sortable\" id=\"candidates\">\n<thead><tr>";
  page += "<th data-type=\"number\">global index</th><th data-type=\"number\">slice</th>";
  for (const std::string& name : data.names) {
    page += "<th data-type=\"number\">" + escape_xml(name) + "</th>";
  }
  page += "<th data-type=\"number\">quality score</th>";
  for (const auto& [key, title] : kMetrics) {
    page += "<th data-type=\"number\">" + std::string(title) + "</th>";
  }
  page += "</tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    const Point& point = data.points[i];
    const Value& record = *point.record;
    std::string classes;
    if (std::find(data.slice_bests.begin(), data.slice_bests.end(), i) != data.slice_bests.end()) {
      classes = "slice-best";
    }
    if (data.best && *data.best == i) classes += classes.empty() ? "best" : " best";
    page += classes.empty() ? "<tr>" : "<tr class=\"" + classes + "\">";
    page += html_cell(Value::unsigned_integer(point.global_index));
    page += html_cell(Value::unsigned_integer(point.slice_index));
    for (const std::string& name : data.names) {
      const auto value = param_of(record, name);
      page += html_cell(value ? Value::from_f64(*value) : Value());
    }
    page += html_cell(*record.find("qualityScore"));
    const Value& metrics = *record.find("trainingMetrics");
    for (const auto& [key, title] : kMetrics) page += html_cell(*metrics.find(key));
    page += "</tr>\n";
  }
  page +=
      "</tbody>\n</table>\n<script>" + std::string(kSortScript) + "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

tl::expected<std::string, std::string> render_report_svg(const std::vector<VerifiedSlice>& slices,
                                                         const ReportOptions& options) {
  const SweepData data = collect(slices);
  auto axes = choose_axes(data, options);
  if (!axes) return tl::unexpected(std::move(axes.error()));
  return svg_picture(data, *axes);
}

tl::expected<std::string, std::string> render_report_html(const std::vector<VerifiedSlice>& slices,
                                                          const ReportOptions& options) {
  const SweepData data = collect(slices);
  auto axes = choose_axes(data, options);
  if (!axes) return tl::unexpected(std::move(axes.error()));
  return html_page(data, *axes);
}

tl::expected<Value, std::string> write_report(const ReportOptions& options,
                                              const std::vector<std::string>& paths) {
  // Refused before any work: the picture never replaces one of its inputs.
  if (auto replaceable = check_replaceable(options.out, paths); !replaceable) {
    return tl::unexpected(std::move(replaceable.error()));
  }
  auto responses = read_responses(paths);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  auto slices = verify_round_members(*responses, false);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  const SweepData data = collect(*slices);
  auto axes = choose_axes(data, options);
  if (!axes) return tl::unexpected(std::move(axes.error()));
  const std::string document = options.html ? html_page(data, *axes) : svg_picture(data, *axes);
  if (auto written = write_file_atomically(options.out, document, paths); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return qjson::Object{
      {"bestGlobalIndex",
       data.best ? Value::unsigned_integer(data.points[*data.best].global_index) : Value()},
      {"candidates", Value::unsigned_integer(data.points.size())},
      {"ok", true},
      {"out", options.out},
      {"x", axes->x},
      {"y", axes->y ? Value(*axes->y) : Value()},
  };
}

}  // namespace tilvar_cli
