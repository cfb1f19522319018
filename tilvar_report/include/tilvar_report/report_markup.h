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

// The walk-forward picture's and page's style sheets.
inline constexpr std::string_view kWalkForwardSvgStyle =
    "<style>.title{font-size:20px;font-weight:bold;fill:#222}"
    ".subtitle{font-size:13px;fill:#444}.panel-title{font-size:14px;font-weight:bold;fill:#333}"
    ".tick{font-size:11px;fill:#444}.axis-title{font-size:13px;fill:#222;text-anchor:middle}"
    ".value{font-size:10px;fill:#222;text-anchor:middle}"
    ".fold{font-size:11px;font-weight:bold;fill:#222;text-anchor:middle}"
    ".set{font-size:10px;fill:#444;text-anchor:middle}</style>\n";

inline constexpr std::string_view kWalkForwardHtmlStyle =
    "<style>\nbody{font-family:DejaVu Sans,Helvetica,Arial,sans-serif;margin:24px;"
    "color:#222}\ntable{border-collapse:collapse;font-size:13px;margin-top:16px}\n"
    "th,td{padding:3px 9px;border-bottom:1px solid #ddd;text-align:right}\n"
    "th{background:#f2f2f2}\n</style>\n";

// Colours.
inline constexpr std::string_view kEmptyCellFill = "#f4f4f4";
inline constexpr std::string_view kNoTradeFill = "#bdbdbd";
inline constexpr std::string_view kUnscoredFill = "#ffffff";
inline constexpr std::string_view kBestStroke = "#d62728";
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

// An SVG document built element by element.
class Svg {
 public:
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
