// The markup layer of `tilvar report`: small SVG element helpers, the number
// texts the picture and the table use, the colour scale, and the one style sheet
// of each document. Coordinates are written with fixed decimals so that a
// picture is the same bytes on every machine.
//
//   Svg svg;
//   svg.rect(0, 0, 10, 10, attribute_fill("#ffffff"));
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "qjson/value.h"
#include "tilvar_report/report_data.h"

namespace tilvar {

inline constexpr std::string_view kSvgStyle =
    "<style>.title{font-size:20px;font-weight:bold;fill:#222}"
    ".subtitle{font-size:13px;fill:#444}.panel-title{font-size:14px;font-weight:bold;fill:#333}"
    ".tick{font-size:11px;fill:#444}.axis-title{font-size:13px;fill:#222}"
    ".cell-label{font-size:10px;fill:#111;text-anchor:middle}.cell-label.light{fill:#fff}"
    ".best-label{font-size:12px;font-weight:bold;fill:#d62728}</style>\n";

inline constexpr std::string_view kHtmlStyle =
    "<style>\nbody{font-family:DejaVu Sans,Helvetica,Arial,sans-serif;margin:24px;"
    "color:#222}\ntable{border-collapse:collapse;font-size:13px;margin-top:16px}\n"
    "th,td{padding:3px 9px;border-bottom:1px solid #ddd;text-align:right}\n"
    "th{cursor:pointer;background:#f2f2f2;position:sticky;top:0}\n"
    "th[aria-sort=ascending]::after{content:' \\25B2'}th[aria-sort=descending]::after{content:' "
    "\\25BC'}\ntr.slice-best td{background:#e3eefa}\ntr.best "
    "td{background:#fde0dd;font-weight:bold}\n"
    "</style>\n";

// The one style sheet of the pictures of an author's own work (the backtest
// chart, the walk-forward picture and the sweep answer's picture), and of
// their pages. No class sets text-anchor: every label gives its own, so that a
// label's box can be worked out where it is drawn (report_labels.h).
inline constexpr std::string_view kPictureStyle =
    "<style>.title{font-size:20px;font-weight:bold;fill:#222}"
    ".subtitle{font-size:13px;fill:#444}.panel-title{font-size:14px;font-weight:bold;fill:#333}"
    ".tick{font-size:11px;fill:#444}.axis-title{font-size:13px;fill:#222}"
    ".value{font-size:10px;fill:#222}.no-trade{font-size:10px;font-style:italic;fill:#777}"
    ".fold{font-size:11px;font-weight:bold;fill:#222}"
    ".set{font-size:10px;fill:#444}.legend{font-size:11px;fill:#333}</style>\n";

inline constexpr std::string_view kPageStyle =
    "<style>\nbody{font-family:DejaVu Sans,Helvetica,Arial,sans-serif;margin:24px;"
    "color:#222}\ntable{border-collapse:collapse;font-size:13px;margin-top:16px}\n"
    "th,td{padding:3px 9px;border-bottom:1px solid #ddd;text-align:right}\n"
    "th{background:#f2f2f2}\ntable.sortable th{cursor:pointer;position:sticky;top:0}\n"
    "th[aria-sort=ascending]::after{content:' \\25B2'}th[aria-sort=descending]::after{content:' "
    "\\25BC'}\ntr.best td{background:#fde0dd;font-weight:bold}\n"
    "</style>\n";

// Font sizes of the classes above, for working out a label's box.
inline constexpr double kTickPx = 11.0;
inline constexpr double kValuePx = 10.0;
inline constexpr double kFoldPx = 11.0;
inline constexpr double kLegendPx = 11.0;

// Colours.
inline constexpr std::string_view kEmptyCellFill = "#f4f4f4";
inline constexpr std::string_view kNoTradeFill = "#bdbdbd";
inline constexpr std::string_view kUnscoredFill = "#ffffff";
inline constexpr std::string_view kBestStroke = "#d62728";
// The series of the pictures of an author's own work: one blue, one orange and
// the benchmark's grey wherever they appear.
inline constexpr std::string_view kSeriesBlue = "#4c78a8";
inline constexpr std::string_view kSeriesOrange = "#f58518";
inline constexpr std::string_view kBenchmarkGrey = "#9d9d9d";
inline constexpr std::string_view kLossRed = "#e45756";
// Perceptually ordered stops from low to high scores.
inline constexpr std::array<std::array<int, 3>, 5> kScaleStops = {
    {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}}};
inline constexpr std::array<std::string_view, 3> kSliceColours = {"#1b9e77", "#d95f02", "#7570b3"};

// Text for XML 1.0 text and attribute values.
std::string escape_xml(std::string_view text);

// `value` with `decimals` decimals; a non-finite coordinate is written as 0.
std::string fixed(double value, int decimals);

// A value as a person writes it: 12, 2.5, 67.333.
std::string short_number(double value);

// A score in a caption: "n/a" unscored, "no trades" for the no-trade score,
// otherwise short_number.
std::string score_text(double score, ScoreClass score_class);

// A value as a person reads it: an integral value as an integer (12, not
// 12.0), any other to at most four decimals (63.3333, 2.5).
std::string display_number(double value);

// The canonical text of a JSON number, or "null".
std::string exact_number(const qjson::Value& value);

// The colour at position t in [0, 1] of the scale (NaN at the bottom).
std::string colour_for(double t);

std::string attribute_fill(std::string_view colour);

// A bar's ISO 8601 time as an axis label: the date and the minute, "2026-06-22
// 00:00" (bars are often closer together than a day).
std::string time_label(std::string_view iso_time);

// `value` as a percentage with two decimals, "-3.65 %"; "n/a" for NaN.
std::string percent_text(double value);

// An SVG document built element by element.
class Svg {
 public:
  // The opening tag of a picture `width` by `height`, its style sheet and its
  // white ground.
  void open(double width, double height, std::string_view style);
  void close() { out_ += "</svg>\n"; }
  void raw(std::string_view text) { out_ += text; }
  void text(double x, double y, std::string_view content, std::string_view attributes = "");
  void rect(double x, double y, double w, double h, std::string_view attributes);
  void line(double x1, double y1, double x2, double y2, std::string_view attributes);
  void circle(double cx, double cy, double r, std::string_view attributes);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace tilvar
